// VORNDI32.dll on Windows, bound with LoadLibrary from the test program's folder, over the
// ftd2xx.dll test double beside it: the driver calls and the results at the exports.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "d2xx.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using TextFn = std::int32_t(__stdcall*)(char*, std::int32_t);
using VoidFn = std::int32_t(__stdcall*)();
using NameFn = std::int32_t(__stdcall*)(std::int32_t, char*, std::int32_t);
using PortFn = std::int32_t(__stdcall*)(std::int32_t);
using CommandFn = std::int32_t(__stdcall*)(std::uint8_t*, std::int32_t*);

// The library and the double, loaded once for the whole program as the real program would.
class Vdi {
public:
    Vdi() {
        // An absolute path with LOAD_WITH_ALTERED_SEARCH_PATH makes Windows look for VORNDI32's
        // own dependencies in its folder first, so the ftd2xx.dll double beside the program is the
        // one bound.
        module_ = LoadLibraryExW(Beside_Program(L"VORNDI32.dll").c_str(), nullptr,
                                 LOAD_WITH_ALTERED_SEARCH_PATH);
        // The driver library that VORNDI32 bound when it loaded.
        driver_ = GetModuleHandleW(L"ftd2xx.dll");
    }
    // Both handles must be set, since the tests call exports of the library and hooks of the
    // double.
    [[nodiscard]] bool Loaded() const { return module_ != nullptr && driver_ != nullptr; }

    template <class Fn>
    Fn Export(const char* name) const {
        // GetProcAddress returns FARPROC, so the pointer passes through void* before becoming the
        // requested function type; an absent name gives null.
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }
    template <class Fn>
    Fn Driver(const char* name) const {
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(driver_, name)));
    }
    [[nodiscard]] std::wstring Driver_Path() const {
        std::wstring path(MAX_PATH, L'\0');
        // GetModuleFileNameW returns the character count without the terminator, so the resize
        // trims the padding.
        path.resize(GetModuleFileNameW(driver_, path.data(), MAX_PATH));
        return path;
    }
    static std::wstring Beside_Program(const wchar_t* file) {
        std::wstring path(MAX_PATH, L'\0');
        path.resize(GetModuleFileNameW(nullptr, path.data(), MAX_PATH));
        // With no separator, find_last_of gives npos, npos + 1 wraps to 0, and the result is the
        // bare file name.
        return path.substr(0, path.find_last_of(L"\\/") + 1) + file;
    }

private:
    HMODULE module_ = nullptr;
    HMODULE driver_ = nullptr;
};

// The function-local static is built on first use and shared by every test, so the DLL is loaded
// once.
const Vdi& Library() {
    static const Vdi vdi;
    return vdi;
}

class usblink_Windows : public ::testing::Test {
protected:
    void SetUp() override {
        // Freeing the port and resetting the double first keeps an open handle, script or log from
        // an earlier test out of this one.
        ASSERT_TRUE(Library().Loaded()) << "VORNDI32.dll or ftd2xx.dll did not load";
        (void)Library().Export<VoidFn>("VDI_FreePort")();
        Library().Driver<void (*)()>("Fake_Reset")();
    }
    void TearDown() override { (void)Library().Export<VoidFn>("VDI_FreePort")(); }

    // The vector is held by value until the call returns, so its data pointer is valid while the
    // double copies it.
    static void Script(const char* function, std::vector<FT_STATUS> statuses) {
        Library().Driver<void (*)(const char*, const FT_STATUS*, int)>("Fake_Script")(
            function, statuses.data(), static_cast<int>(statuses.size()));
    }
    // The node's reply frame to the next command: echo, status and data.
    static void Reply(std::uint8_t command, std::uint8_t status, const std::string& data) {
        // For command 0x03, status 0x00 and "400217", the payload is 8 bytes, written low byte
        // first as 0x08, 0x00, giving a 13-byte frame.
        Bytes payload{command, status};
        payload.insert(payload.end(), data.begin(), data.end());
        Bytes frame{0x7E, 0x58, static_cast<std::uint8_t>(payload.size()),
                    static_cast<std::uint8_t>(payload.size() >> 8)};
        frame.insert(frame.end(), payload.begin(), payload.end());
        frame.push_back(0xE7);
        Library().Driver<void (*)(const std::uint8_t*, int)>("Fake_Reply")(
            frame.data(), static_cast<int>(frame.size()));
    }
    static std::string Log() {
        std::string text(8192, '\0');
        const int n = Library().Driver<int (*)(char*, int)>("Fake_Log")(
            text.data(), static_cast<int>(text.size()));
        // Clamping keeps a count larger than the buffer from growing the string past what the
        // double wrote.
        text.resize(static_cast<std::size_t>(std::min<int>(n, 8191)));
        return text;
    }
    static std::string Last_Error() {
        char text[256] = {};
        const std::int32_t n = Library().Export<TextFn>("VDI_LastError")(text, sizeof text);
        // A zero or negative count yields an empty string.
        return std::string(text, static_cast<std::size_t>(n > 0 ? n : 0));
    }
    // The request is copied into a 529-byte buffer that VDI_Command overwrites with the reply, and
    // the length passed in and out is the request size going in and the reply size coming back.
    static std::int32_t Command(Bytes request, Bytes& reply) {
        reply = request;
        reply.resize(529);
        auto length = static_cast<std::int32_t>(request.size());
        const std::int32_t result =
            Library().Export<CommandFn>("VDI_Command")(reply.data(), &length);
        reply.resize(static_cast<std::size_t>(length));
        return result;
    }
};

TEST_F(usblink_Windows, BindsTheDriverBesideTheProgram) {
    std::wstring expected = Vdi::Beside_Program(L"ftd2xx.dll");
    std::wstring bound = Library().Driver_Path();
    // Windows paths compare without case, so both sides are lowered before the check.
    CharLowerW(expected.data());
    CharLowerW(bound.data());
    EXPECT_EQ(bound, expected);

    char version[16] = {};
    // 8 is the length of "0.02.005".
    EXPECT_EQ(Library().Export<TextFn>("VDI_Version")(version, sizeof version), 8);
    EXPECT_STREQ(version, "0.02.005");
}

TEST_F(usblink_Windows, ListsOpensAndExchangesAFrame) {
    EXPECT_EQ(Library().Export<VoidFn>("VDI_PortCount")(), 2);
    char name[64] = {};
    // Index 2 names the second device, and 11 is the length of "Second Node".
    EXPECT_EQ(Library().Export<NameFn>("VDI_PortName")(2, name, sizeof name), 11);
    EXPECT_STREQ(name, "Second Node");
    ASSERT_EQ(Library().Export<PortFn>("VDI_OpenPort")(1), 1);

    // The reply is queued before the command, so the double answers the read that the command
    // makes.
    Reply(0x03, 0x00, "400217");
    Bytes reply;
    EXPECT_EQ(Command({0x03, 0x01}, reply), 0);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "400217");

    const std::string log = Log();
    EXPECT_NE(log.find("FT_ListDevices(count)\nFT_ListDevices(1,desc,0x40000002)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("FT_Open(0)\n"), std::string::npos) << log;
    // 7 matches a two-byte request wrapped as Reply wraps data: four leading bytes, the two bytes,
    // then one trailing byte.
    EXPECT_NE(log.find("FT_Write(h1,7)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("FT_SetTimeouts(h1,0,1000)\nFT_Read(h1,1)\n"), std::string::npos) << log;
}

// Driver statuses as they reach the exports: the result, the error text and the calls made.
TEST_F(usblink_Windows, DriverStatusesBecomeResults) {
    struct Case {
        const char* name;
        const char* function;
        std::vector<FT_STATUS> statuses;
        std::int32_t open_result;
        const char* error;
        int open_calls;
    };
    // Status 1 is FT_INVALID_HANDLE; three failures leave the fourth FT_Open to succeed, while a
    // fourth failure ends with -100 after four tries.
    const std::vector<Case> cases{
        {"three invalid handles, then open", "FT_Open", {1, 1, 1}, 1, "", 4},
        {"four invalid handles", "FT_Open", {1, 1, 1, 1}, -100, "USB_IO.ERROR_PORTHANDLE", 4},
        {"device not found", "FT_Open", {FT_DEVICE_NOT_FOUND}, -2, "USB_IO.ERROR_PORTSEARCH", 1},
        {"listing fails", "FT_ListDevices", {FT_OTHER_ERROR}, -100, "USB_IO.ERROR_PORTUNDEF", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The double's log and scripts are reset for each case so the FT_Open count covers only
        // this case.
        Library().Driver<void (*)()>("Fake_Reset")();
        Script(c.function, c.statuses);
        EXPECT_EQ(Library().Export<PortFn>("VDI_OpenPort")(1), c.open_result);
        // An empty error marks a success case, where no error text is checked.
        if (*c.error != '\0') {
            EXPECT_EQ(Last_Error(), std::string(c.error) + "\n\rOpenPort");
        }
        const std::string log = Log();
        int opens = 0;
        for (std::size_t at = log.find("FT_Open("); at != std::string::npos;
             at = log.find("FT_Open(", at + 1)) {
            ++opens;
        }
        EXPECT_EQ(opens, c.open_calls) << log;
        (void)Library().Export<VoidFn>("VDI_FreePort")();
    }
}

TEST_F(usblink_Windows, AnIoErrorLocksThePortAndTheNextCallRecoversIt) {
    ASSERT_EQ(Library().Export<PortFn>("VDI_OpenPort")(1), 1);
    Script("FT_Write", {FT_IO_ERROR});
    Bytes reply;
    // A failed write returns -1 and leaves the reply empty.
    EXPECT_EQ(Command({0x03, 0x01}, reply), -1);
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(Last_Error(), "USB_IO.ERROR_PORTDATAIO\n\rVDI_Command");

    Reply(0x03, 0x00, "7");
    EXPECT_EQ(Command({0x03, 0x01}, reply), 0);
    const std::string log = Log();
    // The next command closes the handle, calls FT_Reload and reopens device 0 before it sends.
    EXPECT_NE(log.find("FT_Close(h1)\nFT_Reload(0x0403,0x6001)\nFT_Open(0)\n"), std::string::npos)
        << log;
}

TEST_F(usblink_Windows, SilenceIsATimeOut) {
    ASSERT_EQ(Library().Export<PortFn>("VDI_OpenPort")(1), 1);
    Bytes reply;
    // No reply is queued, so the read finds nothing and the command returns -3.
    EXPECT_EQ(Command({0x03, 0x01}, reply), -3);
    EXPECT_EQ(Last_Error(), "FRAME.ERROR_TIMEOUT\n\rVDI_Command");
}

}  // namespace
