// Test support: loads the built VORNNI32 library and records the message boxes it shows.
#include "vornni32_client.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace netlink::testing {
namespace {

// Guards boxes: the exported handler at the end appends to it, Shown_Boxes copies it and
// Clear_Boxes empties it.
std::mutex boxes_mutex;
std::vector<Box> boxes;

// Looks the export up by name and casts it to the member's own function-pointer type, so each Bind
// call below takes its type from the member it fills; a missing export aborts before any test can
// call through a null pointer.
template <class F>
void Bind(void* handle, const char* name, F& function) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "VORNNI32 does not export %s\n", name);
        std::abort();
    }
    function = reinterpret_cast<F>(symbol);
}

Vornni32 Load() {
    // RTLD_NOW resolves every undefined symbol of the library at this point, so one that cannot be
    // resolved fails the load here instead of at its first call during a test.
    void* handle = dlopen(VORNNI32_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", VORNNI32_PATH, dlerror());
        std::abort();
    }
    Vornni32 v{};
    Bind(handle, "VNI_Command", v.Command);
    Bind(handle, "VNI_FreePort", v.FreePort);
    Bind(handle, "VNI_LastError", v.LastError);
    Bind(handle, "VNI_OpenPort", v.OpenPort);
    Bind(handle, "VNI_PortCount", v.PortCount);
    Bind(handle, "VNI_PortName", v.PortName);
    Bind(handle, "VNI_ProgState", v.ProgState);
    Bind(handle, "VNI_Reprogram", v.Reprogram);
    Bind(handle, "VNI_Reset", v.Reset);
    Bind(handle, "VNI_Version", v.Version);
    return v;  // stays loaded until the process ends
}

}  // namespace

std::string Vornni32::Last_Error() const {
    // The library writes at most size bytes and returns the text's length, or a negative number on
    // failure, which gives a marker string instead of an empty message.
    std::array<char, 512> buffer{};
    const std::int32_t n = LastError(buffer.data(), static_cast<std::int32_t>(buffer.size()));
    return n < 0 ? std::string("<LastError failed>") : std::string(buffer.data(), n);
}

const Vornni32& Library() {
    // A function-local static is initialized once, on the first call, even with several threads,
    // so Load and any abort it makes happen in the first test that needs the library.
    static const Vornni32 library = Load();
    return library;
}

std::vector<Box> Shown_Boxes() {
    std::lock_guard lock(boxes_mutex);
    // Returned by copy so the caller can look at the boxes without holding the lock while the
    // handler keeps adding.
    return boxes;
}

void Clear_Boxes() {
    std::lock_guard lock(boxes_mutex);
    boxes.clear();
}

std::string Record_Line(std::uint16_t number, std::uint8_t fill, std::uint16_t revision,
                        std::uint16_t last) {
    // Every byte starts as fill; put then writes 16-bit values low byte first, so number 0x0102
    // with fill 0xAA gives a line starting "0201AAAA", 136 digits in all, then CRLF.
    std::array<std::uint8_t, 68> r{};
    r.fill(fill);
    auto put = [&r](std::size_t at, std::uint16_t v) {
        r[at] = static_cast<std::uint8_t>(v & 0xFF);
        r[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    put(0, number);
    // Only record 0 carries last, twice, and revision at these offsets; other records hold just
    // their number over the fill.
    if (number == 0) {
        put(8, last);
        put(12, last);
        put(18, revision);
    }
    std::string line;
    for (std::uint8_t b : r) {
        std::array<char, 3> hex{};
        // A buffer of three holds the two digits and the terminating zero that snprintf always
        // writes.
        std::snprintf(hex.data(), hex.size(), "%02X", b);
        line += hex.data();
    }
    return line + "\r\n";
}

Temp_Folder::Temp_Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "netlink-XXXXXX").string();
    // mkdtemp replaces the six X's in place with a unique name and creates the folder, so pattern
    // then holds its path.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    path_ = pattern;
}

Temp_Folder::~Temp_Folder() {
    // The error_code overload reports a failure there instead of throwing from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string Temp_Folder::Write(const std::string& name, const std::string& text) {
    const std::string path = path_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when its path is returned; binary mode writes the text without newline translation.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

}  // namespace netlink::testing

// The host program's message handler, found by the library in the running process: the test
// records each box instead of showing it.
extern "C" __attribute__((visibility("default"))) void kelt_show_link_message(const char* text,
                                                                              const char* caption) {
    // Same lock as Shown_Boxes and Clear_Boxes.
    std::lock_guard lock(netlink::testing::boxes_mutex);
    netlink::testing::boxes.push_back({text, caption});
}
