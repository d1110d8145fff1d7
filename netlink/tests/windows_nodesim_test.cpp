// VORNNI32.dll on Windows (run under Wine) against vorn-nodesim on the Linux side, listening on
// 127.0.0.2:17236: a long run of commands over Winsock, none of whose replies may be lost.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using TextFn = std::int32_t(__stdcall*)(char*, std::int32_t);
using VoidFn = std::int32_t(__stdcall*)();
using PortFn = std::int32_t(__stdcall*)(std::int32_t);
using CommandFn = std::int32_t(__stdcall*)(std::uint8_t*, std::int32_t*);

// The address as one 32-bit number, first octet in the top byte: 127 << 24 is 0x7F000000, plus 2
// gives 0x7F000002.
constexpr std::int32_t Node_Address = (127 << 24) | 2;  // 127.0.0.2
constexpr int Rounds = 300;

// Loads VORNNI32.dll from the test executable's own folder, once: the executable's path is cut
// after its last backslash or slash. LOAD_WITH_ALTERED_SEARCH_PATH makes Windows look for the
// DLL's own dependencies in that folder; a failed load stays nullptr for every later call.
HMODULE Library() {
    static const HMODULE module = [] {
        std::wstring path(MAX_PATH, L'\0');
        path.resize(GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
        path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"VORNNI32.dll";
        return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }();
    return module;
}

// Looks the export up again on each call.
template <class Fn>
Fn Export(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(Library(), name)));
}

std::string Last_Error() {
    char text[256] = {};
    // A negative result counts as no text.
    const std::int32_t n = Export<TextFn>("VNI_LastError")(text, sizeof text);
    return std::string(text, static_cast<std::size_t>(n > 0 ? n : 0));
}

TEST(netlink_Windows, EveryCommandIsAnsweredByTheSimulator) {
    ASSERT_NE(Library(), nullptr) << "VORNNI32.dll did not load: error " << GetLastError();
    char version[16] = {};
    // The version call returns the text's length, 8 for "0.00.007".
    EXPECT_EQ(Export<TextFn>("VNI_Version")(version, sizeof version), 8);
    EXPECT_STREQ(version, "0.00.007");
    ASSERT_EQ(Export<PortFn>("VNI_OpenPort")(Node_Address), 1) << Last_Error();

    // Identity requests in turn, each with the reply the simulator gives by default.
    struct Request {
        Bytes command;
        std::string data;  // the reply's data; empty: any
    };
    const std::vector<Request> requests{
        {{0x03, 0x01}, "400217"},
        {{0x00, 0x00}, ""},
        {{0x02, 0x01}, ""},
    };
    int lost = 0;
    std::string first_failure;
    for (int i = 0; i < Rounds; ++i) {
        // Cycles through the three requests, so with 300 rounds each is sent 100 times.
        const Request& r = requests[static_cast<std::size_t>(i) % requests.size()];
        Bytes buffer = r.command;
        // The reply comes back in this same buffer, with length carrying the command's size in and
        // the reply's size out; the buffer is grown to 529 bytes, zero-filled after the command.
        buffer.resize(529);
        auto length = static_cast<std::int32_t>(r.command.size());
        const std::int32_t status = Export<CommandFn>("VNI_Command")(buffer.data(), &length);
        // A negative length gives empty data instead of a range running backwards.
        const std::string data(buffer.begin(), buffer.begin() + std::max(0, length));
        // A round is lost on a nonzero status, or when an expected reply does not start with its
        // data (rfind at 0 tests for a prefix); only the first failure's details are kept.
        if (status != 0 || (!r.data.empty() && data.rfind(r.data, 0) != 0)) {
            ++lost;
            if (first_failure.empty()) {
                first_failure = "command " + std::to_string(i) + ": result " +
                                std::to_string(status) + " " + Last_Error();
            }
        }
    }
    EXPECT_EQ(lost, 0) << lost << " of " << Rounds << " lost; first: " << first_failure;
    EXPECT_EQ(Export<VoidFn>("VNI_FreePort")(), 0);
}

}  // namespace
