// FILE_Search: the open-file dialog's filters, options and result, and the path helpers.
#include "FILE_Search.h"

#include <utility>

#include "core/Text.h"
#include "core/platform.h"

namespace kelt {
namespace {

// Holds the one program-wide runner as a function-local static; it starts empty, so Search treats
// every call as a cancel until a runner is installed.
std::unique_ptr<FileDialogRunner>& Runner() {
    static std::unique_ptr<FileDialogRunner> runner;
    return runner;
}

}  // namespace

std::unique_ptr<FileDialogRunner> InstallFileDialogRunner(
    std::unique_ptr<FileDialogRunner> runner) {
    // Swapping hands ownership of the previous runner (possibly null) back to the caller, who may
    // keep it and reinstall it later.
    std::swap(Runner(), runner);
    return runner;
}

bool FileDialogRunnerInstalled() {
    return Runner() != nullptr;
}

void FILE_Search::AddFilter(std::string_view description, std::string_view extension) {
    // The check counts bytes; an empty extension passes and becomes the filter "." with the
    // pattern "*.".
    if (extension.size() > 3) {
        (void)ShowMessage("1 to 3 characters allowed for a file extension", Icon::Critical,
                          Buttons::OK, "FILE_Search.AddFilter");
        return;
    }
    filters_.push_back(Filter{std::string(description), "." + std::string(extension)});
}

FileDialogRequest FILE_Search::Request(void* owner, bool centre_on_screen) const {
    FileDialogRequest request;
    request.title = caption_;
    request.folder = file_path_;
    for (const Filter& filter : filters_) {
        request.filters.push_back(FileFilter{filter.description, "*" + filter.extension});
    }
    // The option word is split at bit 24, so kNoPlacesBar (0x1000000) gives flags 0 and
    // extra_flags 1.
    request.flags = options_ & 0xFFFFFFu;
    request.extra_flags = options_ >> 24;
    request.owner = owner;
    request.centre_on_screen = centre_on_screen;
    return request;
}

void FILE_Search::Search(void* owner, bool centre_on_screen) {
    FileDialogResult result;
    if (Runner()) {
        result = Runner()->Run(Request(owner, centre_on_screen));
    }
    names_.clear();
    // An accepted dialog with no names counts as a cancel too, so FilePath and FileCount never
    // disagree.
    if (!result.accepted || result.names.empty()) {
        file_path_.clear();
        return;
    }
    file_path_ = std::string(TrimBlanks(result.folder));
    for (const std::string& name : result.names) {
        names_.emplace_back(TrimBlanks(name));
    }
}

std::string FILE_Search::FileName(std::int32_t n) const {
    // Names are counted from 1: with two names, n = 2 reads names_[1], while n = 0 or 3 gives an
    // empty string.
    if (n < 1 || n > FileCount()) {
        return {};
    }
    return names_[static_cast<std::size_t>(n - 1)];
}

std::string FullPath(std::string folder, std::string_view name) {
    // An empty folder still gets a separator, so FullPath("", "a") gives "/a" where the separator
    // is a slash.
    if (folder.empty() || folder.back() != kPathSeparator) {
        folder += kPathSeparator;
    }
    folder += name;
    return folder;
}

std::string WrapPath(std::string_view text, std::size_t width, char separator) {
    if (text.size() < width) {
        return std::string(text);
    }
    std::vector<std::string_view> pieces;
    // Empty pieces are kept, so "/a//b" splits into "", "a", "", "b" and joining them restores the
    // text.
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    std::string result;
    std::string line(pieces.front());
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (line.size() + pieces[i].size() + 1 > width) {
            if (!result.empty()) {
                result += '\n';
            }
            // A flushed line keeps its separator at its end, so the next line starts with a bare
            // piece.
            result += line;
            result += separator;
            line.assign(pieces[i]);
        } else {
            line += separator;
            line += pieces[i];
        }
    }
    // The last line is empty only when the text ends in a separator that was flushed with the line
    // before it.
    if (line.empty()) {
        return result;
    }
    if (result.empty()) {
        return line;
    }
    return result + "\n" + line;
}

}  // namespace kelt
