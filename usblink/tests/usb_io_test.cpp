// Tests of USB_IO against a scripted D2XX driver: statuses, driver call order, recovery.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "USB_IO.h"
#include "fake_d2xx.h"

namespace {

using linkcore::Kind;
using linkcore::LinkError;
using usblink::USB_IO;
using usblink::testing::Fake_D2XX;
using Log = std::vector<std::string>;

// Tail the fake logs after the index of a listing by index; expectations join it as
// "FT_ListDevices(0," + By_Index.
constexpr const char* By_Index = "desc,0x40000002)";

// driver and shown are declared before io, so both exist when io is built over them; the callback
// records each message io shows together with its caption.
class usblink_UsbIo : public ::testing::Test {
protected:
    Fake_D2XX driver;
    std::vector<std::pair<std::string, std::string>> shown;  // text, caption
    USB_IO io{driver, [this](std::string_view text, std::string_view caption) {
                  shown.emplace_back(text, caption);
              }};

    // Runs an operation that must fail and returns the failure's kind.
    static Kind Failure(const std::function<void()>& operation) {
        try {
            // Only LinkError is caught, so any other exception ends the test as an error;
            // returning PROGRAM_ERROR after ADD_FAILURE just gives the comparison a value.
            operation();
        } catch (const LinkError& error) {
            return error.kind();
        }
        ADD_FAILURE() << "no failure";
        return Kind::PROGRAM_ERROR;
    }

    void Open_Port(std::int32_t port) {
        io.Open(port);
        // The test then sees only the calls made after opening.
        driver.log.clear();
    }
};

TEST_F(usblink_UsbIo, DriverStatusesBecomeFailureKinds) {
    struct Case {
        FT_STATUS status;
        Kind kind;
    };
    const Case cases[] = {
        {FT_DEVICE_NOT_FOUND, Kind::USB_IO_ERROR_PORTSEARCH},
        {FT_DEVICE_NOT_OPENED, Kind::USB_IO_ERROR_PORTSTATUS},
        {FT_IO_ERROR, Kind::USB_IO_ERROR_PORTDATAIO},
        {FT_INSUFFICIENT_RESOURCES, Kind::USB_IO_ERROR_PORTUNDEF},
        {FT_OTHER_ERROR, Kind::USB_IO_ERROR_PORTUNDEF},
    };
    // Each status gets a new fake and USB_IO so no case inherits state; FT_INVALID_HANDLE is left
    // out because its kind depends on whether it came before.
    for (const Case& c : cases) {
        Fake_D2XX fake;
        USB_IO fresh(fake, {});
        fake.Script("FT_ListDevices", {c.status});
        EXPECT_EQ(Failure([&] { (void)fresh.Port_Count(); }), c.kind) << "status " << c.status;
    }
}

TEST_F(usblink_UsbIo, InvalidHandleIsALockedPortOnlyTheFirstTime) {
    driver.Script("FT_ListDevices", {FT_INVALID_HANDLE, FT_INVALID_HANDLE});
    // Within one USB_IO the same status gives PORTLOCKED the first time and PORTHANDLE the second.
    EXPECT_EQ(Failure([&] { (void)io.Port_Count(); }), Kind::USB_IO_ERROR_PORTLOCKED);
    EXPECT_EQ(Failure([&] { (void)io.Port_Count(); }), Kind::USB_IO_ERROR_PORTHANDLE);
}

TEST_F(usblink_UsbIo, CountsAndNamesPorts) {
    driver.descriptions = {"Vorn Node", std::string(64, 'N')};
    EXPECT_EQ(io.Port_Count(), 2);
    EXPECT_EQ(io.Port_Name(1), "Vorn Node");
    EXPECT_EQ(io.Port_Name(2), std::string(64, 'N'));  // a full field without NUL
    // Each Port_Name lists the count first and then lists its port by a zero-based index, so port
    // 1 asks for index 0; the 64-character name shows a field filled to the end comes back whole.
    EXPECT_EQ(driver.log, (Log{"FT_ListDevices(count)", "FT_ListDevices(count)",
                               std::string("FT_ListDevices(0,") + By_Index, "FT_ListDevices(count)",
                               std::string("FT_ListDevices(1,") + By_Index}));
}

TEST_F(usblink_UsbIo, PortNumbersOutOfRange) {
    struct Case {
        std::int32_t port;
        Log log;  // driver calls made before the failure
    };
    // Port 3 is only known to be too high after the count listing; 0 and negative ports are
    // refused before any driver call.
    const Case cases[] = {
        {3, {"FT_ListDevices(count)"}},
        {0, {}},
        {-5, {}},
    };
    for (const Case& c : cases) {
        driver.log.clear();
        EXPECT_EQ(Failure([&] { io.Open(c.port); }), Kind::USB_IO_ERROR_PORTNUMBER) << c.port;
        EXPECT_EQ(driver.log, c.log) << "Open " << c.port;
        driver.log.clear();
        EXPECT_EQ(Failure([&] { (void)io.Port_Name(c.port); }), Kind::USB_IO_ERROR_PORTNUMBER);
        EXPECT_EQ(driver.log, c.log) << "Port_Name " << c.port;
    }
    // No failed open leaves a current port behind.
    EXPECT_EQ(io.Current_Port(), 0);
}

TEST_F(usblink_UsbIo, OpenTriesAnInvalidHandleFourTimes) {
    struct Case {
        std::vector<FT_STATUS> open_statuses;
        bool opens;
        int open_calls;
        Kind failure;
    };
    // Only FT_INVALID_HANDLE is retried, up to four FT_Open calls in all; success on the fourth
    // opens the port, and other statuses fail after one call.
    const Case cases[] = {
        {{FT_INVALID_HANDLE, FT_INVALID_HANDLE, FT_INVALID_HANDLE, FT_INVALID_HANDLE},
         false,
         4,
         Kind::USB_IO_ERROR_PORTHANDLE},
        {{FT_INVALID_HANDLE, FT_INVALID_HANDLE, FT_INVALID_HANDLE, FT_OK}, true, 4, {}},
        {{FT_DEVICE_NOT_FOUND}, false, 1, Kind::USB_IO_ERROR_PORTSEARCH},
        {{FT_DEVICE_NOT_OPENED}, false, 1, Kind::USB_IO_ERROR_PORTSTATUS},
    };
    for (const Case& c : cases) {
        Fake_D2XX fake;
        USB_IO fresh(fake, {});
        fake.Script("FT_Open", c.open_statuses);
        if (c.opens) {
            fresh.Open(2);
            EXPECT_EQ(fresh.Current_Port(), 2);
        } else {
            EXPECT_EQ(Failure([&] { fresh.Open(2); }), c.failure);
            EXPECT_EQ(fresh.Current_Port(), 0);
        }
        Log expected{"FT_ListDevices(count)"};
        // Port 2 is driver index 1, so each attempt logs "FT_Open(1)" after the single count
        // listing.
        expected.insert(expected.end(), static_cast<std::size_t>(c.open_calls), "FT_Open(1)");
        EXPECT_EQ(fake.log, expected);
    }
}

TEST_F(usblink_UsbIo, OpeningWhileOpenClosesFirst) {
    Open_Port(1);
    io.Open(2);
    // The old handle is closed before the new port opens, with no reload between; the fake names
    // handles by the order it gives them out, h1 first.
    EXPECT_EQ(driver.log, (Log{"FT_ListDevices(count)", "FT_Close(h1)", "FT_Open(1)"}));
    EXPECT_EQ(io.Current_Port(), 2);
}

TEST_F(usblink_UsbIo, CloseForgetsThePort) {
    io.Close();
    EXPECT_TRUE(driver.log.empty()) << "closing no port calls nothing";

    Open_Port(1);
    io.Close();
    EXPECT_EQ(driver.log, Log{"FT_Close(h1)"});
    EXPECT_EQ(io.Current_Port(), 0);
    // A second Close after the port is forgotten calls nothing.
    io.Close();
    EXPECT_EQ(driver.log, Log{"FT_Close(h1)"});
    EXPECT_TRUE(shown.empty());
}

TEST_F(usblink_UsbIo, CloseReportsAnInvalidHandleAndFinishes) {
    Open_Port(1);
    driver.Script("FT_Close", {FT_INVALID_HANDLE});
    // An invalid handle on close is shown through the callback instead of thrown.
    io.Close();
    EXPECT_EQ(shown, (decltype(shown){{"PortClose Handle Error", "USB_IO"}}));
    EXPECT_EQ(io.Current_Port(), 0);

    Open_Port(2);
    driver.Script("FT_Close", {FT_IO_ERROR});
    // Other close failures throw, yet the port is forgotten, so a later Bytes_Available finds no
    // port.
    EXPECT_EQ(Failure([&] { io.Close(); }), Kind::USB_IO_ERROR_PORTDATAIO);
    EXPECT_EQ(io.Current_Port(), 0);  // forgotten all the same
    EXPECT_EQ(Failure([&] { (void)io.Bytes_Available(); }), Kind::USB_IO_ERROR_PORTSTATUS);
}

TEST_F(usblink_UsbIo, NoDriverCallWithoutAPort) {
    const std::uint8_t frame[] = {0x7E, 0x58, 0x00, 0x00, 0xE7};
    EXPECT_EQ(Failure([&] { io.Write(frame); }), Kind::USB_IO_ERROR_PORTSTATUS);
    EXPECT_EQ(Failure([&] { (void)io.Bytes_Available(); }), Kind::USB_IO_ERROR_PORTSTATUS);
    // Write and Bytes_Available check for an open port before any driver call.
    EXPECT_TRUE(driver.log.empty());

    // Purging reports nothing, also without a port and when the driver complains.
    driver.Script("FT_Purge", {FT_INVALID_HANDLE});
    io.Purge();
    // Purge still calls the driver, with the fake's h0 for the missing handle, and swallows its
    // error.
    EXPECT_EQ(driver.log, Log{"FT_Purge(h0,3)"});
}

TEST_F(usblink_UsbIo, TransfersBytesOverTheOpenPort) {
    Open_Port(2);
    const std::uint8_t frame[] = {0x7E, 0x58, 0x02, 0x00, 0x03, 0x01, 0xE7};
    io.Write(frame);
    // Write hands the frame bytes to FT_Write unchanged.
    EXPECT_EQ(driver.sent, std::vector<std::uint8_t>(std::begin(frame), std::end(frame)));
    driver.received = {0x7E, 0x58};
    EXPECT_EQ(io.Bytes_Available(), 2);
    EXPECT_EQ(io.Read_Byte(0), 0x7E);
    // Bytes_Available is one FT_GetQueueStatus; Read_Byte sets timeouts before each one-byte
    // FT_Read.
    EXPECT_EQ(driver.log, (Log{"FT_Write(h1,7)", "FT_GetQueueStatus(h1)",
                               "FT_SetTimeouts(h1,0,1000)", "FT_Read(h1,1)"}));
}

// After an I/O error every operation that recovers first closes the device, has the driver
// reload it, opens the same port again and only then does its own work.
TEST_F(usblink_UsbIo, IoErrorThenRecoveryBeforeTheNextOperation) {
    const std::uint8_t frame[] = {0x7E, 0x58, 0x00, 0x00, 0xE7};
    const Log recovery{"FT_Close(h1)", "FT_Reload(0x0403,0x6001)", "FT_Open(1)"};
    struct Case {
        const char* name;
        std::function<void(USB_IO&)> operation;
        Log own_calls;
    };
    const Case cases[] = {
        {"Bytes_Available",
         [](USB_IO& p) { (void)p.Bytes_Available(); },
         {"FT_GetQueueStatus(h2)"}},
        {"Write", [&](USB_IO& p) { p.Write(frame); }, {"FT_Write(h2,5)"}},
        {"Read_Byte",
         [](USB_IO& p) { (void)p.Read_Byte(0); },
         {"FT_SetTimeouts(h2,0,1000)", "FT_Read(h2,1)"}},
    };
    for (const Case& c : cases) {
        Fake_D2XX fake;
        USB_IO port(fake, {});
        port.Open(2);
        // The failing read leaves the port needing recovery, which each case's operation then
        // carries out first.
        fake.Script("FT_Read", {FT_IO_ERROR});
        EXPECT_EQ(Failure([&] { (void)port.Read_Byte(0); }), Kind::USB_IO_ERROR_PORTDATAIO);
        fake.log.clear();
        c.operation(port);
        Log expected = recovery;
        expected.insert(expected.end(), c.own_calls.begin(), c.own_calls.end());
        // After recovery the operation's own calls use h2, the handle from the reopen.
        EXPECT_EQ(fake.log, expected) << c.name;
        EXPECT_EQ(port.Current_Port(), 2) << c.name;
        fake.log.clear();
        c.operation(port);
        // The second call finds the port recovered and makes only its own calls.
        EXPECT_EQ(fake.log, c.own_calls) << c.name << ": recovered once only";
    }
}

TEST_F(usblink_UsbIo, OpenRecoversOnceBeforeOpening) {
    Open_Port(1);
    driver.Script("FT_GetQueueStatus", {FT_IO_ERROR});
    EXPECT_EQ(Failure([&] { (void)io.Bytes_Available(); }), Kind::USB_IO_ERROR_PORTDATAIO);
    driver.log.clear();
    io.Open(2);
    // The pending recovery runs first and reopens the old port 1 as h2, then Open closes h2 and
    // opens port 2 as asked.
    EXPECT_EQ(driver.log, (Log{"FT_ListDevices(count)", "FT_Close(h1)", "FT_Reload(0x0403,0x6001)",
                               "FT_Open(0)", "FT_Close(h2)", "FT_Open(1)"}));
    EXPECT_EQ(io.Current_Port(), 2);
}

TEST_F(usblink_UsbIo, FailedRecoveryIsTriedAgain) {
    Open_Port(1);
    driver.Script("FT_GetQueueStatus", {FT_IO_ERROR});
    EXPECT_EQ(Failure([&] { (void)io.Bytes_Available(); }), Kind::USB_IO_ERROR_PORTDATAIO);
    // The device is still away when the first recovery reopens it.
    driver.Script("FT_Open", {FT_DEVICE_NOT_OPENED});
    driver.log.clear();
    const std::uint8_t frame[] = {0x7E};
    EXPECT_EQ(Failure([&] { io.Write(frame); }), Kind::USB_IO_ERROR_PORTSTATUS);
    // The reopen fails, so Write reports PORTSTATUS and the port is left without a handle.
    EXPECT_EQ(driver.log, (Log{"FT_Close(h1)", "FT_Reload(0x0403,0x6001)", "FT_Open(0)"}));
    // With no handle left, only Open (or Port_Name) reaches the recovery again.
    driver.log.clear();
    io.Open(1);
    // With no handle to close, this recovery starts at the reload; it reopens port 1, closes that
    // handle and opens port 1 again as asked.
    EXPECT_EQ(driver.log, (Log{"FT_ListDevices(count)", "FT_Reload(0x0403,0x6001)", "FT_Open(0)",
                               "FT_Close(h2)", "FT_Open(0)"}));
}

TEST_F(usblink_UsbIo, PortNameNeedsNoOpenPort) {
    Open_Port(1);
    // With a port open, Port_Name fails after the count listing and never lists by index.
    EXPECT_EQ(Failure([&] { (void)io.Port_Name(1); }), Kind::USB_IO_ERROR_PORTSTATUS);
    EXPECT_EQ(driver.log, Log{"FT_ListDevices(count)"});
}

TEST_F(usblink_UsbIo, LockedPortIsClearedOnceByTheFirstListing) {
    driver.Script("FT_ListDevices", {FT_OK, FT_INVALID_HANDLE});
    EXPECT_EQ(io.Port_Name(1), "Vorn Node");
    // The invalid handle on the listing by index brings a reload and one more listing, which
    // succeeds, with the two messages around it.
    EXPECT_EQ(driver.log,
              (Log{"FT_ListDevices(count)", std::string("FT_ListDevices(0,") + By_Index,
                   "FT_Reload(0x0403,0x6001)", std::string("FT_ListDevices(0,") + By_Index}));
    const decltype(shown) messages{
        {"A Locked USB port has been detected. Attempting to clear", "USB connection"},
        {"Locked USB port successfully reset.", "USB connection"}};
    EXPECT_EQ(shown, messages);

    // A second invalid handle in the same process is a plain failure without messages.
    driver.Script("FT_ListDevices", {FT_OK, FT_INVALID_HANDLE});
    // The clearing is offered once per USB_IO: the second time is PORTHANDLE with no new messages.
    EXPECT_EQ(Failure([&] { (void)io.Port_Name(1); }), Kind::USB_IO_ERROR_PORTHANDLE);
    EXPECT_EQ(shown, messages);
}

TEST_F(usblink_UsbIo, NoLockedPortMessagesAfterTheFirstOpen) {
    Open_Port(1);
    io.Close();
    driver.Script("FT_ListDevices", {FT_OK, FT_INVALID_HANDLE});
    // An earlier Open also ends the offer, so even the first invalid listing fails as PORTHANDLE
    // without messages.
    EXPECT_EQ(Failure([&] { (void)io.Port_Name(1); }), Kind::USB_IO_ERROR_PORTHANDLE);
    EXPECT_TRUE(shown.empty());
}

}  // namespace
