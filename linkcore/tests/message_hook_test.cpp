// Tests that the link core's message box reaches a host program's exported hook.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors.h"

namespace {
std::vector<std::string> shown;
}

// Exported with C linkage and default visibility so that Platform_Show can find it in the running
// program. It records the caption, a bar, then the text.
extern "C" __attribute__((visibility("default"))) void kelt_show_link_message(const char* text,
                                                                              const char* caption) {
    shown.push_back(std::string(caption) + "|" + text);
}

namespace linkcore {
namespace {

TEST(linkcore_MessageHook, HostHookReceivesTextAndCaptionBytesUnchanged) {
    shown.clear();
    ::testing::internal::CaptureStderr();
    Platform_Show("API Revision \xB0", "(API DB) Frame Length Error: - ");
    // With the hook present, nothing is written to standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "(API DB) Frame Length Error: - |API Revision \xB0");
}

TEST(linkcore_MessageHook, TextsArePassedAsNulTerminatedCopies) {
    shown.clear();
    const std::string longer = "7E58050002tail";
    // Neither view ends in a NUL. The hook receives only the ten and thirteen bytes viewed, so
    // each is copied before the call.
    Platform_Show(std::string_view(longer).substr(0, 10), std::string_view("Network Error!", 13));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "Network Error|7E58050002");
}

}  // namespace
}  // namespace linkcore
