// Mqtt: the MQTT options checked into settings before anything is opened, in every build; a
// build without libmosquitto refuses them.
#include "cli/Mqtt.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "cli/CliSupport.h"

#ifdef KELT_WITH_MQTT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#endif

namespace kelt::cli {
namespace {

// The cast to unsigned char keeps bytes above 127 from reaching isalnum as negative values, which
// it does not accept.
bool IsNameCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

// An empty text is never a name.
bool IsName(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), IsNameCharacter);
}

// Topic levels of names, "kelt" or "building/kelt".
void CheckPrefix(const char* option, const std::string& prefix) {
    // Splits on '/' and checks each level. "building/kelt" passes as "building" and "kelt". An
    // empty prefix, "a//b", or a leading or trailing '/' yields an empty level and is refused.
    std::size_t at = 0;
    while (true) {
        const std::size_t slash = prefix.find('/', at);
        const std::string_view level =
            std::string_view(prefix).substr(at, slash == std::string::npos ? slash : slash - at);
        if (!IsName(level)) {
            throw UsageError(std::string(option) +
                             " takes topic levels of letters, digits, '_' and '-' between '/': \"" +
                             prefix + "\"");
        }
        if (slash == std::string::npos) {
            return;
        }
        at = slash + 1;
    }
}

// Fills host, port and tls from the broker URL. Any form it does not accept throws the usage
// message built by `bad`.
void ParseUrl(const std::string& url, MqttSettings& settings) {
    const auto bad = [&url]() {
        return UsageError("--mqtt takes mqtt://HOST[:PORT] or mqtts://HOST[:PORT]: \"" + url +
                          "\"");
    };
    std::string_view rest = url;
    if (rest.rfind("mqtt://", 0) == 0) {
        rest.remove_prefix(7);
        settings.port = 1883;
    } else if (rest.rfind("mqtts://", 0) == 0) {
        rest.remove_prefix(8);
        settings.tls = true;
        settings.port = 8883;
    } else {
        throw bad();
    }
    // The URL is said in messages: a login in it would be said too.
    if (rest.find('@') != std::string_view::npos) {
        throw UsageError(
            "--mqtt: the user and password go into the file of --mqtt-credentials, never into "
            "the URL");
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    std::string_view port;
    // A bracketed host is an IPv6 literal: "[::1]:1884" gives host "::1" and port "1884". Its
    // characters are limited to hex digits, ':' and '.'.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            throw bad();
        }
        settings.host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                throw bad();
            }
            port = rest.substr(1);
        }
        if (settings.host.empty() ||
            settings.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
            throw bad();
        }
    } else {
        // Otherwise the host runs up to the first ':' and may contain only name characters and
        // dots.
        const std::size_t colon = rest.find(':');
        settings.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = rest.substr(colon + 1);
        }
        if (settings.host.empty() ||
            !std::all_of(settings.host.begin(), settings.host.end(),
                         [](char c) { return IsNameCharacter(c) || c == '.'; })) {
            throw bad();
        }
    }
    // A null data pointer means no ':' came at all, so the default port stays. "broker:" yields an
    // empty but non-null view and is refused.
    if (port.data() != nullptr) {
        int number = 0;
        // Allowing at most five digits keeps the sum below 100000, within int, before the range
        // check.
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            throw bad();
        }
        for (const char c : port) {
            number = number * 10 + (c - '0');
        }
        if (number < 1 || number > 65535) {
            throw bad();
        }
        settings.port = number;
    }
}

#ifdef KELT_WITH_MQTT

// The user and password of the credentials file, which must be the owner's alone.
void ReadCredentials(const std::string& path, MqttSettings& settings) {
    // The file is opened once and checked through its descriptor, so the checks and the read
    // concern the same file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw UsageError("--mqtt-credentials: cannot read " + path);
    }
    struct stat info {};
    const bool statted = ::fstat(fd, &info) == 0;
    std::string text;
    // The content is read only from a regular file that neither group nor others can access.
    // Reading stops once 64 KiB have arrived.
    if (statted && S_ISREG(info.st_mode) && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
        char chunk[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0 && text.size() < 65536) {
            text.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (!statted || !S_ISREG(info.st_mode)) {
        throw UsageError("--mqtt-credentials: " + path + " is not a file");
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        char mode[8];
        // Shows the permission bits in octal, for example "0644" for a file readable by everyone.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        throw UsageError("--mqtt-credentials: " + path + " is open to group or others (mode " +
                         mode + "); make it the owner's alone: chmod 600 " + path);
    }
    // Returns the line starting at `at` without its "\n" or trailing "\r", and moves `at` past
    // that line. Past the end of the text it returns an empty string.
    const auto line = [&text](std::size_t& at) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string l = text.substr(std::min(at, text.size()), end - std::min(at, text.size()));
        at = end + 1;
        if (!l.empty() && l.back() == '\r') {
            l.pop_back();
        }
        return l;
    };
    std::size_t at = 0;
    // The first line is the user and the second the password; a missing second line leaves the
    // password empty.
    settings.user = line(at);
    settings.password = line(at);
    if (settings.user.empty()) {
        throw UsageError("--mqtt-credentials: " + path + " has no user on its first line");
    }
}

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte is held back so the zero-filled buffer stays terminated even if the name is cut
    // short.
    if (::gethostname(name, sizeof name - 1) != 0) {
        // On failure the empty name makes SiteOfHostName fall back to "kelt".
        return {};
    }
    return name;
}

#endif

}  // namespace

std::string MqttSettings::Broker() const {
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(tls ? "mqtts://" : "mqtt://") + (v6 ? "[" : "") + host + (v6 ? "]" : "") +
           ":" + std::to_string(port);
}

std::string SiteOfHostName(std::string_view host_name) {
    // Keeps the first label of the host name and turns every other character into '-': "lab
    // pc.example" gives "lab-pc".
    std::string site(host_name.substr(0, host_name.find('.')));
    for (char& c : site) {
        if (!IsNameCharacter(c)) {
            c = '-';
        }
    }
    return site.empty() ? "kelt" : site;
}

bool MqttInThisBuild() {
#ifdef KELT_WITH_MQTT
    return true;
#else
    return false;
#endif
}

std::optional<MqttSettings> CheckMqtt(const MqttOptions& options) {
    // No URL means MQTT is off, which is not an error.
    if (options.url.empty()) {
        return std::nullopt;
    }
    // This is refused before the URL is parsed, so a build without the library rejects any --mqtt
    // value.
    if (!MqttInThisBuild()) {
        throw UsageError("--mqtt: MQTT is not in this build (it was built without libmosquitto)");
    }
    MqttSettings settings;
    ParseUrl(options.url, settings);
    // TLS and --mqtt-ca go together; each one without the other is refused.
    if (settings.tls && options.ca_file.empty()) {
        throw UsageError(
            "--mqtt: mqtts:// needs --mqtt-ca FILE, the CA certificates that vouch "
            "for the broker");
    }
    if (!settings.tls && !options.ca_file.empty()) {
        throw UsageError("--mqtt-ca takes an mqtts:// broker");
    }
    if (!options.site.empty() && !IsName(options.site)) {
        throw UsageError("--mqtt-site takes letters, digits, '_' and '-': \"" + options.site +
                         "\"");
    }
    CheckPrefix("--mqtt-prefix", options.prefix);
    CheckPrefix("--mqtt-discovery-prefix", options.discovery_prefix);
    // The queue length must lie between 1 and kMaxMqttQueue, both included.
    if (options.queue < 1 || options.queue > kMaxMqttQueue) {
        throw UsageError("--mqtt-queue takes 1 to " + std::to_string(kMaxMqttQueue) + " messages");
    }
    settings.ca_file = options.ca_file;
    settings.prefix = options.prefix;
    settings.discovery_prefix = options.discovery_prefix;
    settings.commands = options.commands;
    settings.queue = options.queue;
#ifdef KELT_WITH_MQTT
    // Only checks that the CA file can be opened; its content is left to the connection.
    if (!settings.ca_file.empty() && !std::ifstream(settings.ca_file)) {
        throw UsageError("--mqtt-ca: cannot read " + settings.ca_file);
    }
    if (!options.credentials_file.empty()) {
        ReadCredentials(options.credentials_file, settings);
    }
    // Without --mqtt-site, the site name is derived from this machine's host name.
    settings.site = options.site.empty() ? SiteOfHostName(HostName()) : options.site;
#endif
    return settings;
}

#ifndef KELT_WITH_MQTT
std::unique_ptr<MqttLink> AttachMqtt(RigLogger&, const MqttSettings&) {
    return nullptr;  // CheckMqtt refused every broker
}

// Without the library, publishing alerts does nothing.
void PublishAlerts(AlertListener*, MqttLink&) {}
#endif

}  // namespace kelt::cli
