// FILE_Search: the program's open-file dialog (filters, options, title, folder, chosen names)
// over a dialog runner that the Qt layer provides and tests script; and the path helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelt {

// The platform's path separator: a backslash on Windows, a slash elsewhere.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Option bits of the dialog (the low 24 bits are its flags, bits 24 to 31 its extra flags).
namespace file_option {
inline constexpr std::uint32_t kOverwritePrompt = 0x2;
inline constexpr std::uint32_t kHideReadOnly = 0x4;
inline constexpr std::uint32_t kAllowMultiSelect = 0x200;
inline constexpr std::uint32_t kExplorer = 0x80000;
inline constexpr std::uint32_t kNoDereferenceLinks = 0x100000;
inline constexpr std::uint32_t kLongNames = 0x200000;
inline constexpr std::uint32_t kNoPlacesBar = 0x1000000;  // extra flag 1
}  // namespace file_option

// One filter as the dialog shows it: its description and its pattern ("*" + extension).
struct FileFilter {
    std::string description;
    std::string pattern;
    bool operator==(const FileFilter&) const = default;
};

// What the dialog is asked to show. Texts are UTF-8.
struct FileDialogRequest {
    std::string title;
    std::string folder;               // initial folder
    std::vector<FileFilter> filters;  // in order; the first is preselected
    std::uint32_t flags = 0;          // the option word's low 24 bits
    std::uint32_t extra_flags = 0;    // its bits 24 to 31, shifted down
    void* owner = nullptr;            // the owner window (a QWidget in the Qt layer)
    bool centre_on_screen = true;     // else on the owner
};

// What the user chose: nothing when cancelled (or when the dialog failed).
struct FileDialogResult {
    bool accepted = false;
    std::string folder;              // as the dialog gives it
    std::vector<std::string> names;  // in the dialog's order
};

// Shows the dialog. The Qt layer installs the real one; tests install scripted ones.
class FileDialogRunner {
public:
    virtual ~FileDialogRunner() = default;
    virtual FileDialogResult Run(const FileDialogRequest& request) = 0;

protected:
    FileDialogRunner() = default;
    FileDialogRunner(const FileDialogRunner&) = default;
    FileDialogRunner& operator=(const FileDialogRunner&) = default;
};

// Installs the runner for the whole program and returns the one it replaced (none at first:
// the dialog then reports a cancel). User-interface thread only.
std::unique_ptr<FileDialogRunner> InstallFileDialogRunner(std::unique_ptr<FileDialogRunner> runner);
[[nodiscard]] bool FileDialogRunnerInstalled();

class FILE_Search {
public:
    // Extensions of 0 to 3 characters are kept as "." + extension; a longer one is refused with
    // a message box and the list stays as it was.
    void AddFilter(std::string_view description, std::string_view extension);
    void AddOption(std::uint32_t value) { options_ |= value; }
    void Caption(std::string caption) { caption_ = std::move(caption); }
    void FilePath(std::string path) { file_path_ = std::move(path); }
    [[nodiscard]] const std::string& FilePath() const { return file_path_; }

    // Shows the dialog owned by `owner`, centred on the screen or on the owner. Afterwards
    // FilePath is the chosen folder and the names are the chosen files; after a cancel
    // FilePath is empty and there are no names.
    void Search(void* owner, bool centre_on_screen);

    [[nodiscard]] std::int32_t FileCount() const {
        return static_cast<std::int32_t>(names_.size());
    }
    // The n-th chosen name (from 1); empty when there is none.
    [[nodiscard]] std::string FileName(std::int32_t n) const;

    // The request Search hands to the runner.
    [[nodiscard]] FileDialogRequest Request(void* owner, bool centre_on_screen) const;
    [[nodiscard]] std::uint32_t Options() const { return options_; }

private:
    struct Filter {
        std::string description;
        std::string extension;  // with its leading point
    };
    std::vector<Filter> filters_;
    std::uint32_t options_ = 0;
    std::string caption_;
    std::string file_path_;
    std::vector<std::string> names_;
};

// The full path of `name` in `folder`: a separator is put between them unless the folder
// already ends in one.
[[nodiscard]] std::string FullPath(std::string folder, std::string_view name);

// Breaks a path into lines of at most `width` characters, only at separators; a piece longer
// than `width` stays whole on its own line. A path shorter than `width` comes back unchanged.
[[nodiscard]] std::string WrapPath(std::string_view text, std::size_t width,
                                   char separator = kPathSeparator);

}  // namespace kelt
