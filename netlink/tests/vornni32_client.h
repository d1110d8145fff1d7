// Test support: the built VORNNI32 library loaded by name, and a record of its message boxes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace netlink::testing {

// The ten exports, bound from the shared library that the build made (loaded once a process).
struct Vornni32 {
    std::int32_t (*Command)(std::uint8_t* buffer, std::int32_t* length);
    std::int32_t (*FreePort)();
    std::int32_t (*LastError)(char* buffer, std::int32_t size);
    std::int32_t (*OpenPort)(std::int32_t address);
    std::int32_t (*PortCount)();
    std::int32_t (*PortName)(std::int32_t port, char* buffer, std::int32_t size);
    std::int32_t (*ProgState)();
    std::int32_t (*Reprogram)(const char* path);
    std::int32_t (*Reset)();
    std::int32_t (*Version)(char* buffer, std::int32_t size);

    [[nodiscard]] std::string Last_Error() const;
};

// Loads the library (path from the build) and binds its exports; aborts the test on failure.
const Vornni32& Library();

struct Box {
    std::string text;
    std::string caption;
    bool operator==(const Box&) const = default;
};

// Message boxes that the library showed through the host program's handler, oldest first.
std::vector<Box> Shown_Boxes();
void Clear_Boxes();

inline constexpr std::int32_t Ipv4(int a, int b, int c, int d) {
    return static_cast<std::int32_t>(
        (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
        (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d));
}

// One firmware data file line: a 68-byte record as 136 hexadecimal digits.
std::string Record_Line(std::uint16_t number, std::uint8_t fill, std::uint16_t revision = 0,
                        std::uint16_t last = 0);

// A fresh temporary folder for the test's files; removed with its files when the test ends.
class Temp_Folder {
public:
    Temp_Folder();
    ~Temp_Folder();
    Temp_Folder(const Temp_Folder&) = delete;
    Temp_Folder& operator=(const Temp_Folder&) = delete;
    // Writes a file into the folder and returns its path.
    std::string Write(const std::string& name, const std::string& text);

private:
    std::string path_;
};

}  // namespace netlink::testing
