// SettingsFile: reads the export file on every call and replaces it through a temporary file
// in the same folder (write, flush to disk, rename), so a crash never leaves half a file.
#include "core/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/RegFile.h"

namespace kelt {
namespace {

// Turns an errno value into its text from the generic category, so the same wording appears for
// every system call here.
std::string ErrnoText(int error) {
    return std::generic_category().message(error);
}

// Reads the whole file; false with errno's text when it cannot be read.
bool ReadAll(const std::filesystem::path& path, std::string& content, std::string& error) {
    // O_CLOEXEC keeps the descriptor out of any child process started while the file is open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = ErrnoText(errno);
        return false;
    }
    content.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal has read nothing, so it is simply tried again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = ErrnoText(errno);
            ::close(fd);
            return false;
        }
        // A read of zero bytes is end of file; the content then holds every byte, and an empty
        // file gives an empty content.
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}

// write may take fewer bytes than asked, so the loop advances past what it took until nothing is
// left; false leaves errno as the failing write set it.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

SettingsFile::SettingsFile(std::filesystem::path file) : file_(std::move(file)) {}

// Without an observer the steps pass unseen.
void SettingsFile::Step_(Step step) const {
    if (on_step_) {
        on_step_(step);
    }
}

// The exchange returns the pending notice and leaves an empty one, so a second call gives an empty
// text until new damage is found.
std::string SettingsFile::TakeNotice() {
    return std::exchange(notice_, {});
}

// Missing only when status says not_found; a status error or a read error is Failed with its text;
// content that parses with damage is Damaged, with `into` holding whatever Parse returned.
SettingsFile::Load SettingsFile::LoadFile(RegFile& into, std::string& error) {
    std::error_code ec;
    const auto status = std::filesystem::status(file_, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
        return Load::Missing;
    }
    std::string content;
    // When status failed, the short-circuit skips ReadAll and the error text comes from ec.
    if (ec || !ReadAll(file_, content, error)) {
        if (ec) {
            error = ec.message();
        }
        return Load::Failed;
    }
    std::optional<RegFile::Damage> damage;
    into = RegFile::Parse(content, damage);
    if (!damage) {
        return Load::Loaded;
    }
    // Each damaged content is reported once, not at every read.
    const std::size_t hash = std::hash<std::string>{}(content) | 1;
    if (hash != reported_damage_) {
        reported_damage_ = hash;
        notice_ = "The settings file '" + file_.string() + "' is damaged";
        // A line of 0 means the damage is not tied to a line, so only the reason is shown.
        if (damage->line > 0) {
            notice_ += " (line " + std::to_string(damage->line) + ": " + damage->reason + ")";
        } else {
            notice_ += " (" + damage->reason + ")";
        }
        notice_ += "; the default settings are used, and the file is kept as '" + file_.string() +
                   ".damaged' when a setting is next saved";
    }
    return Load::Damaged;
}

SettingsBackend::ReadResult SettingsFile::Read(std::string_view key, std::string_view name) {
    ReadResult result;
    RegFile file;
    // Damaged content is treated like a missing file, so the reader falls back to its defaults.
    switch (LoadFile(file, result.description)) {
        case Load::Missing:
        case Load::Damaged:
            result.status = ReadResult::Status::KeyMissing;
            return result;
        case Load::Failed:
            result.status = ReadResult::Status::OpenFailed;
            return result;
        case Load::Loaded:
            break;
    }
    // Asking for the key first separates KeyMissing from ValueMissing for a key that exists.
    if (!file.HasKey(key)) {
        result.status = ReadResult::Status::KeyMissing;
        return result;
    }
    std::optional<RegValue> value = file.Find(key, name);
    if (!value) {
        result.status = ReadResult::Status::ValueMissing;
        return result;
    }
    result.status = ReadResult::Status::Found;
    result.value = std::move(*value);
    return result;
}

SettingsBackend::WriteResult SettingsFile::Write(std::string_view key, std::string_view name,
                                                 const RegValue& value) {
    WriteResult result;
    std::error_code ec;
    // create_directories leaves ec clear when the folder already exists.
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec) {
        result.status = WriteResult::Status::OpenFailed;
        result.description = ec.message();
        return result;
    }
    RegFile file;
    // A loaded file is updated in place, so every other key and value is written back unchanged.
    switch (LoadFile(file, result.description)) {
        case Load::Failed:
            result.status = WriteResult::Status::OpenFailed;
            return result;
        case Load::Damaged: {
            // Keep what was there for whoever wants to look at it, and start a new file.
            std::filesystem::path kept = file_;
            kept += ".damaged";
            // The damaged file is moved aside before anything new is written; if that fails,
            // nothing is written at all.
            std::filesystem::rename(file_, kept, ec);
            if (ec) {
                result.status = WriteResult::Status::OpenFailed;
                result.description = ec.message();
                return result;
            }
            // Parse may have filled `file` partly, so it is reset and none of the damaged content
            // reaches the new file.
            file = RegFile();
            break;
        }
        case Load::Missing:
        case Load::Loaded:
            break;
    }
    file.Set(key, name, value);
    // Replace has already put its errno text into the description.
    if (!Replace(file.Serialize(), result.description)) {
        result.status = WriteResult::Status::SetFailed;
    }
    return result;
}

bool SettingsFile::Replace(const std::string& content, std::string& error) {
    const std::filesystem::path folder = file_.parent_path();
    // The temporary file sits in the same folder, so the final rename stays on one file system;
    // its name starts with a dot, and mkstemp replaces the six X with a unique suffix.
    std::string pattern = (folder / ("." + file_.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        error = ErrnoText(errno);
        return false;
    }
    // The name as mkstemp filled it in, kept for unlink and rename.
    const std::string temp = pattern;
    const auto fail = [&](int code) {
        error = ErrnoText(code);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    };
    // The new file keeps the old one's permissions (mkstemp makes it private).
    struct stat old {};
    // With no old file, stat fails and the temporary file keeps the mode mkstemp gave it.
    if (::stat(file_.c_str(), &old) == 0) {
        (void)::fchmod(fd, old.st_mode & 07777);
    }
    Step_(Step::TempCreated);
    // The content is written in two halves so that the HalfWritten step falls in the middle; for
    // 10 bytes that is 5 and 5, for 7 it is 3 and 4.
    const std::size_t half = content.size() / 2;
    if (!WriteAll(fd, content.data(), half)) {
        return fail(errno);
    }
    Step_(Step::HalfWritten);
    if (!WriteAll(fd, content.data() + half, content.size() - half)) {
        return fail(errno);
    }
    // The data must be on disk before the rename makes this file the settings file.
    if (::fsync(fd) != 0) {
        return fail(errno);
    }
    // The descriptor is gone after close, even when it fails, so this path unlinks without the
    // lambda, which would close it again.
    if (::close(fd) != 0) {
        error = ErrnoText(errno);
        ::unlink(temp.c_str());
        return false;
    }
    Step_(Step::TempWritten);
    // rename replaces the old file in one step; until it succeeds, the old file stays in place.
    if (::rename(temp.c_str(), file_.c_str()) != 0) {
        error = ErrnoText(errno);
        ::unlink(temp.c_str());
        return false;
    }
    Step_(Step::Renamed);
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    // Temporary files of a write that never finished are of no use to anyone.
    const std::string prefix = "." + file_.filename().string() + ".";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string leaf = entry.path().filename().string();
        // A dot, the file name, a dot and six characters match mkstemp's names; this write's own
        // file was renamed, so only leftovers of earlier writes go, and removal errors are
        // ignored.
        if (leaf.size() == prefix.size() + 6 && leaf.compare(0, prefix.size(), prefix) == 0) {
            std::filesystem::remove(entry.path(), ec);
        }
    }
    return true;
}

}  // namespace kelt
