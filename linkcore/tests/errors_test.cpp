// Tests of ERRORS: kind names, result codes, the last error text and message boxes.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "errors.h"

namespace linkcore {
namespace {

// One row of Every_Kind: a kind, the text that Kind_Name and LinkError::what give for it, and the
// result code that Result_Code and ERRORS::Code return for it.
struct Kind_Case {
    Kind kind;
    const char* name;
    std::int32_t code;
};

// Every kind with the text and the result code that the caller sees.
const Kind_Case Every_Kind[] = {
    {Kind::BYTES_DATA_ERROR, "BYTES.DATA_ERROR", -100},
    {Kind::ERRORS_ERROR_CALLTOAPI, "ERRORS.ERROR_CALLTOAPI", -12},
    {Kind::FRAME_ERROR_TIMEOUT, "FRAME.ERROR_TIMEOUT", -3},
    {Kind::FRAME_ERROR_REPLYLENGTH, "FRAME.ERROR_REPLYLENGTH", -4},
    {Kind::FRAME_ERROR_FRAMEFORMAT, "FRAME.ERROR_FRAMEFORMAT", -100},
    {Kind::FRAME_ERROR_MISMATCH, "FRAME.ERROR_MISMATCH", -100},
    {Kind::USB_IO_ERROR_PORTNUMBER, "USB_IO.ERROR_PORTNUMBER", -1},
    {Kind::USB_IO_ERROR_PORTSTATUS, "USB_IO.ERROR_PORTSTATUS", -14},
    {Kind::USB_IO_ERROR_PORTSEARCH, "USB_IO.ERROR_PORTSEARCH", -2},
    {Kind::USB_IO_ERROR_PORTHANDLE, "USB_IO.ERROR_PORTHANDLE", -100},
    {Kind::USB_IO_ERROR_PORTLOCKED, "USB_IO.ERROR_PORTLOCKED", -100},
    {Kind::USB_IO_ERROR_PORTDATAIO, "USB_IO.ERROR_PORTDATAIO", -1},
    {Kind::USB_IO_ERROR_PORTUNDEF, "USB_IO.ERROR_PORTUNDEF", -100},
    {Kind::NETWORK_ERROR_PORTSTATUS, "NETWORK.ERROR_PORTSTATUS", -14},
    {Kind::NETWORK_ERROR_PORTUNDEF, "NETWORK.ERROR_PORTUNDEF", -100},
    {Kind::DEVICE_ERROR_MISMATCH, "DEVICE.ERROR_MISMATCH", -6},
    {Kind::DATAFILE_PATH_ERROR, "DATAFILE.PATH_ERROR", -100},
    {Kind::DATAFILE_ERROR_RECORDMISSING, "DATAFILE.ERROR_RECORDMISSING", -100},
    {Kind::REPROG_ERROR_INCOMPATIBLE, "REPROG.ERROR_INCOMPATIBLE", -7},
    {Kind::REPROG_ERROR_DATACHECKSUM, "REPROG.ERROR_DATACHECKSUM", -8},
    {Kind::REPROG_ERROR_SYSTEMSTATE, "REPROG.ERROR_SYSTEMSTATE", -100},
    {Kind::REPROG_ERROR_UNKNOWN, "REPROG.ERROR_UNKNOWN", -100},
    {Kind::CONSTRAINT_ERROR, "CONSTRAINT_ERROR", -11},
    {Kind::PROGRAM_ERROR, "PROGRAM_ERROR", -100},
    {Kind::STORAGE_ERROR, "STORAGE_ERROR", -100},
    {Kind::TASKING_ERROR, "TASKING_ERROR", -100},
};

// The set catches two slips in the table: a kind added to Kind but not listed, and a kind listed
// twice. Either one leaves seen.size() different from Kind_Count. Codes can't serve as the check,
// since several kinds share one (-100 most often, also -1 and -14); only the kind identifies a
// row.
TEST(linkcore_Errors, EveryKindHasItsNameAndResultCode) {
    std::set<Kind> seen;
    for (const Kind_Case& c : Every_Kind) {
        seen.insert(c.kind);
        EXPECT_EQ(Kind_Name(c.kind), c.name);
        EXPECT_EQ(Result_Code(c.kind), c.code) << c.name;
        // A thrown LinkError reports the bare kind name, without the label that ERRORS::Code adds
        // to the stored text.
        EXPECT_STREQ(LinkError(c.kind).what(), c.name);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(Kind_Count)) << "a kind is missing above";
}

// One ERRORS object serves every row. Each Code call overwrites the stored text, so afterwards
// Last_Error holds only that row's name, then a line feed and a carriage return in that order,
// then the label.
TEST(linkcore_Errors, CodeStoresNameLineFeedCarriageReturnAndLabel) {
    ERRORS errors;
    for (const Kind_Case& c : Every_Kind) {
        EXPECT_EQ(errors.Code(c.kind, "VDI_Command"), c.code) << c.name;
        EXPECT_EQ(errors.Last_Error(), std::string(c.name) + "\n\rVDI_Command");
    }
}

// No text is stored before the first Code call.
TEST(linkcore_Errors, LastErrorIsEmptyUntilTheFirstFailureAndKeptAfterwards) {
    ERRORS errors;
    EXPECT_EQ(errors.Last_Error(), "");
    EXPECT_EQ(errors.Code(Kind::FRAME_ERROR_FRAMEFORMAT, "VDI_Command"), -100);
    EXPECT_EQ(errors.Last_Error(), "FRAME.ERROR_FRAMEFORMAT\n\rVDI_Command");
    // Reading twice gives the same text, so Last_Error does not clear what it returns.
    EXPECT_EQ(errors.Last_Error(), "FRAME.ERROR_FRAMEFORMAT\n\rVDI_Command");
    // The label is kept byte for byte, the degree sign of "Version N°" included.
    EXPECT_EQ(errors.Code(Kind::ERRORS_ERROR_CALLTOAPI, "Version N\xB0"), -12);
    EXPECT_EQ(errors.Last_Error(), "ERRORS.ERROR_CALLTOAPI\n\rVersion N\xB0");
}

// Code_Current_Exception is called inside catch (...) so it can map the exception in flight to a
// kind. A LinkError keeps its own kind, bad_alloc becomes STORAGE_ERROR, and length_error and
// out_of_range become CONSTRAINT_ERROR. system_error and future_error become TASKING_ERROR, while
// runtime_error or a non-standard object such as an int becomes PROGRAM_ERROR.
TEST(linkcore_Errors, EscapingExceptionsAreClassified) {
    struct Case {
        const char* what;
        std::function<void()> raise;
        Kind kind;
    };
    const Case cases[] = {
        {"LinkError", [] { Raise(Kind::DEVICE_ERROR_MISMATCH); }, Kind::DEVICE_ERROR_MISMATCH},
        {"bad_alloc", [] { throw std::bad_alloc(); }, Kind::STORAGE_ERROR},
        {"length_error", [] { throw std::length_error("x"); }, Kind::CONSTRAINT_ERROR},
        {"out_of_range", [] { (void)std::vector<int>().at(3); }, Kind::CONSTRAINT_ERROR},
        {"system_error",
         [] {
             throw std::system_error(
                 std::make_error_code(std::errc::resource_unavailable_try_again));
         },
         Kind::TASKING_ERROR},
        {"future_error", [] { throw std::future_error(std::future_errc::broken_promise); },
         Kind::TASKING_ERROR},
        {"runtime_error", [] { throw std::runtime_error("x"); }, Kind::PROGRAM_ERROR},
        {"int", [] { throw 7; }, Kind::PROGRAM_ERROR},
    };
    for (const Case& c : cases) {
        // A fresh ERRORS per case, so Last_Error can only hold the text this case stored.
        ERRORS errors;
        // Starts at 0, which no kind returns because every code in the table is negative, so a
        // case whose lambda does not throw fails the check below.
        std::int32_t code = 0;
        try {
            c.raise();
        } catch (...) {
            code = errors.Code_Current_Exception("Reset");
        }
        EXPECT_EQ(code, Result_Code(c.kind)) << c.what;
        EXPECT_EQ(errors.Last_Error(), std::string(Kind_Name(c.kind)) + "\n\rReset") << c.what;
    }
}

TEST(linkcore_Errors, ShowGoesToTheInstalledHandlerUnchanged) {
    std::vector<std::pair<std::string, std::string>> shown;
    // The handler given to the constructor receives every Show call; the test records each text
    // and caption pair in order.
    ERRORS errors([&](std::string_view text, std::string_view caption) {
        shown.emplace_back(text, caption);
    });
    // The text ends in a byte above 0x7F, and the handler must receive it as is, with no
    // re-encoding.
    errors.Show("7E58\xB0", "Network Error");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "7E58\xB0");
    EXPECT_EQ(shown[0].second, "Network Error");
}

#ifndef _WIN32
// With no handler outside Windows, Show writes the caption, a colon and a space, the text and a
// newline to standard error.
TEST(linkcore_Errors, WithoutAHostHookMessagesGoToStandardError) {
    ERRORS errors;
    ::testing::internal::CaptureStderr();
    errors.Show("Unhandled Error #10054", "Network Error");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Network Error: Unhandled Error #10054\n");
}
#endif

}  // namespace
}  // namespace linkcore
