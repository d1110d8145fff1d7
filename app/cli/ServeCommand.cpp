// ServeCommand: `serve`: the rig logged as `log` logs it, shown and steered over HTTP.
#include "cli/ServeCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "cli/AlertListener.h"
#include "cli/Console.h"
#include "cli/LogShared.h"
#include "cli/RigLogger.h"
#include "cli/ServeHttp.h"
#include "cli/ServeState.h"
#include "core/DataFolder.h"

namespace kelt::cli {

namespace fs = std::filesystem;

void ParseListen(const std::string& text, std::string& host, int& port) {
    std::string port_text;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) {
            throw UsageError("--listen takes HOST:PORT, not \"" + text + "\"");
        }
        // Takes only what lies between the brackets, so "[]" leaves an empty host that the last
        // check refuses.
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') {
                throw UsageError("--listen takes HOST:PORT, not \"" + text + "\"");
            }
            // "[::1]:" leaves an empty port text, and the number check below refuses it.
            port_text = text.substr(close + 2);
        }
    } else {
        // The last colon splits host from port, so "host:9000" gives "host" and "9000". With no
        // colon, colon is npos and substr keeps the whole text as the host.
        const auto colon = text.rfind(':');
        host = text.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = text.substr(colon + 1);
        }
    }
    // The default stays only when the text holds no colon at all. A bracketed address such as
    // "[::1]" always holds one, so it must carry a port, or the empty port text fails the check.
    port = kDefaultServePort;
    if (!port_text.empty() || text.find(':') != std::string::npos) {
        const auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // The whole port text must be digits within 0 to 65535. Port 0 is allowed and lets the
        // service bind any free port.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
            port > 65535) {
            throw UsageError("--listen takes a port from 0 to 65535, not \"" + port_text + "\"");
        }
    }
    // This catches a text like ":8736", whose host part is empty.
    if (host.empty()) {
        throw UsageError("--listen takes HOST:PORT, not \"" + text + "\"");
    }
}

std::string ReadTokenFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw UsageError("cannot read the token file " + path);
    }
    // Any group or other permission bit refuses the file, even a lone execute bit.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw UsageError("the token file " + path +
                         " can be read by other users: make it the owner's alone (chmod 600)");
    }
    std::ifstream in(path);
    std::string token;
    // Only the first line is read. The rest of the file is ignored.
    if (!in || !std::getline(in, token)) {
        throw UsageError("cannot read the token file " + path);
    }
    const auto first = token.find_first_not_of(" \t\r");
    const auto last = token.find_last_not_of(" \t\r");
    // Spaces, tabs and carriage returns are trimmed from both ends. A line of blanks becomes empty
    // and fails the length check below.
    token = first == std::string::npos ? std::string() : token.substr(first, last - first + 1);
    if (token.size() < 16) {
        throw UsageError("the token in " + path + " is shorter than 16 characters");
    }
    return token;
}

namespace {

// A new random token in a file only its owner can read: XDG_RUNTIME_DIR when there is one (a
// tmpfs of the user's own), otherwise the data folder. Returns the token; `path` says where.
std::string MakeToken(int port, std::string& path) {
    // Each of the 32 characters takes the low four bits of one random_device draw, so the token is
    // 32 lowercase hex digits.
    std::random_device random;
    std::string token;
    constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        token += kHex[random() & 15];
    }
    // An empty XDG_RUNTIME_DIR counts as unset.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const fs::path folder = (runtime && *runtime ? fs::path(runtime) / "kelt" : UserDataFolder());
    std::error_code ec;
    // Errors are ignored here: a folder that cannot be made shows up as the open failure below.
    fs::create_directories(folder, ec);
    // The port is part of the file name, so services on different ports keep separate token files.
    path = (folder / ("serve-" + std::to_string(port) + ".token")).string();
    ::unlink(path.c_str());
    // The file from an earlier run is unlinked first. Then O_CREAT with O_EXCL fails on any name
    // that still exists, symlinks included, so the file opened is a new one made with mode 0600.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw NodeFailure("cannot write the service's token into " + path);
    }
    const std::string line = token + "\n";
    // A short write counts as a failure. The descriptor is closed in either case before the throw.
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written) {
        throw NodeFailure("cannot write the service's token into " + path);
    }
    return token;
}

// A folder of this run only for the files of upload jobs; removed at the end.
class UploadFolder {
public:
    UploadFolder() {
        std::string pattern = (fs::temp_directory_path() / "kelt-serve-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in pattern in place and makes the folder. pattern then holds
        // the real path.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw NodeFailure("cannot make a folder for firmware uploads in " +
                              fs::temp_directory_path().string());
        }
        path_ = pattern;
    }
    ~UploadFolder() {
        std::error_code ec;
        // The error_code form keeps the destructor from throwing when removal fails.
        fs::remove_all(path_, ec);
    }
    [[nodiscard]] const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

int ServeRig(const ServeRequest& request) {
    HttpOptions http;
    ParseListen(request.listen, http.host, http.port);
    // Only a loopback host may serve without a token file. Any other host is refused here, before
    // anything is opened.
    const bool loopback = IsLoopback(http.host);
    if (!loopback && request.token_file.empty()) {
        throw UsageError("listening on " + http.host +
                         " needs --token-file FILE: every write, and every read unless "
                         "--public-read, then needs its token");
    }
    // This is written as !(x > 0) so that NaN is refused along with zero and negative sizes.
    if (!(request.max_upload_mib > 0)) {
        throw UsageError("--max-upload takes a size in MiB above 0");
    }
    // The size goes from MiB to bytes: the default 16 gives 16777216.
    http.max_upload = static_cast<std::size_t>(request.max_upload_mib * 1024 * 1024);
    http.public_read = request.public_read;
    std::string token_path = request.token_file;
    if (!request.token_file.empty()) {
        http.token = ReadTokenFile(request.token_file);
    }

    // A rule file that cannot be used is refused before the log is made.
    (void)AlertRulesOf(request.alerts);
    std::unique_ptr<RigLogger> logger;
    try {
        // A LogError from opening the log becomes LogFailure's exit status. A UsageError from
        // choosing the nodes passes on to the caller.
        logger = std::make_unique<RigLogger>(request);
    } catch (const LogError& e) {
        return LogFailure(e);
    }
    http.log_path = logger->Path();
    if (http.token.empty()) {
        // A token is generated only when no token file was given. token_path then names the
        // generated file for the banner.
        http.token = MakeToken(http.port, token_path);
    }
    // Declared after the logger, so the upload folder is removed before the logger is destroyed
    // and after the HTTP service stops.
    const UploadFolder uploads;
    http.upload_folder = uploads.Path();

    ServeState state(*logger);
    // Recover runs before the state is added as a listener, so no rig event reaches it before
    // that.
    state.Recover();
    logger->AddListener(state);
    // alerts is declared after state, so it is destroyed first, and the observer's reference to
    // state never outlives it.
    const std::unique_ptr<AlertListener> alerts = AttachAlerts(*logger, request.alerts);
    if (alerts) {
        state.SetAlerts(alerts.get());
        alerts->AddObserver([&state](const AlertChange& change) { state.OnAlert(change); });
    }
    HttpService service(state, http);
    std::string why;
    // An address that cannot be bound ends the command with the usage exit status.
    if (!service.Start(why)) {
        Err("kelt-cli: %s\n", why.c_str());
        return kExitUsage;
    }
    // An IPv6 host is put in brackets, which a URL needs.
    const std::string shown_host =
        http.host.find(':') != std::string::npos ? "[" + http.host + "]" : http.host;
    // service.Port() is the bound port, which tells the real number when --listen asked for port
    // 0.
    RigLogger::Say("serving http://" + shown_host + ":" + std::to_string(service.Port()) +
                   "/ (writes need the token in " + token_path + ")");
    // Run blocks until SIGINT or SIGTERM. The HTTP service is stopped only after that, so it
    // answers for the whole run.
    const int code = logger->Run();
    service.Stop();
    return code;
}

}  // namespace kelt::cli
