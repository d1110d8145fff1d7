// serve's parts that need no rig: the firmware file check, the listen address, tokens and the
// metrics text.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "cli/CliSupport.h"
#include "cli/FirmwareData.h"
#include "cli/ServeCommand.h"
#include "cli/ServeHttp.h"
#include "cli/ServeValues.h"

namespace kelt::cli {
namespace {

// One record line: number, then the given bytes at their offsets, zero elsewhere.
std::string Record(unsigned number, std::vector<std::pair<std::size_t, unsigned>> words = {}) {
    // 68 bytes per record, so a full line is 136 hex digits; the "a long line" case below appends
    // two more to reach 138.
    std::array<unsigned, 68> bytes{};
    bytes[0] = number & 0xFF;
    // The record number is stored little-endian in bytes 0 and 1.
    bytes[1] = number >> 8;
    for (const auto& [at, value] : words) {
        // Each word is also little-endian, in bytes at and at+1, so every offset given must be at
        // most 66.
        bytes[at] = value & 0xFF;
        bytes[at + 1] = value >> 8;
    }
    std::string line;
    char hex[3];
    for (unsigned b : bytes) {
        // Each byte becomes two upper-case hex digits; hex holds those two plus the terminator.
        std::snprintf(hex, sizeof hex, "%02X", b);
        line += hex;
    }
    return line + "\n";
}

TEST(app_cli_ServeUnit, FirmwareDataCheck) {
    // The header is record 0 with the format revision at offset 18; the record count (2 here) sits
    // at offset 12 for revision 3 and at offset 8 for revision 1, as the "record 1 of 2 is
    // missing" case shows.
    const std::string rev3 = Record(0, {{18, 3}, {12, 2}});
    const std::string rev1 = Record(0, {{18, 1}, {8, 2}});
    struct Case {
        const char* what;
        std::string data;
        const char* problem;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {"revision 3, records in order", rev3 + Record(1) + Record(2), nullptr},
        {"revision 1, records in any order, CR LF", rev1 + Record(2) + Record(1), nullptr},
        {"blanks inside lines and blank lines", "\r\n" + rev3 + "  \n" + Record(2) + Record(1),
         nullptr},
        {"only a header naming no records", Record(0, {{18, 3}}), nullptr},
        {"empty", "", "no header"},
        {"no header", Record(1) + Record(2), "no header"},
        {"a missing record", rev3 + Record(2), "record 1 of 2 is missing"},
        {"unknown revision", Record(0, {{18, 4}}), "format revision 4"},
        {"not hexadecimal", "hello\n", "not hexadecimal"},
        {"a short line", rev3.substr(0, 40) + "\n", "shorter than one record"},
        {"a long line", rev3.substr(0, 136) + "00\n", "longer than one record"},
    };
    for (const Case& c : cases) {
        // An empty optional means the data is accepted; otherwise it holds the reason.
        const auto problem = FirmwareDataProblem(c.data);
        if (c.problem == nullptr) {
            EXPECT_FALSE(problem) << c.what << ": " << problem.value_or("");
        } else {
            // ASSERT stops the whole test here, so the cases after a wrongly accepted one are not
            // run.
            ASSERT_TRUE(problem) << c.what;
            // The expected problem only has to appear somewhere in the message, so wording around
            // it may change.
            EXPECT_NE(problem->find(c.problem), std::string::npos) << c.what << ": " << *problem;
        }
    }
}

TEST(app_cli_ServeUnit, ListenAddress) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
    };
    // Host and optional port after a colon, with IPv6 hosts in brackets; no port gives
    // kDefaultServePort and 0 is accepted, while an empty host, an empty or non-numeric port, a
    // port above 65535 or an unclosed bracket are refused.
    const std::vector<Case> cases = {
        {"127.0.0.1:8080", "127.0.0.1", 8080},
        {"0.0.0.0", "0.0.0.0", kDefaultServePort},
        {"[::1]:9000", "::1", 9000},
        {"localhost:0", "localhost", 0},
        {"127.0.0.1:", nullptr, 0},
        {"127.0.0.1:70000", nullptr, 0},
        {":8080", nullptr, 0},
        {"[::1", nullptr, 0},
        {"127.0.0.1:80x", nullptr, 0},
    };
    for (const Case& c : cases) {
        std::string host;
        // Starting from -1 shows whether an accepted address really wrote a port.
        int port = -1;
        if (c.host == nullptr) {
            // Refused addresses are reported as UsageError.
            EXPECT_THROW(ParseListen(c.text, host, port), UsageError) << c.text;
        } else {
            ParseListen(c.text, host, port);
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(app_cli_ServeUnit, LoopbackAndTokens) {
    for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "::1"}) {
        EXPECT_TRUE(IsLoopback(host)) << host;
    }
    for (const char* host : {"0.0.0.0", "192.168.1.5", "128.0.0.1", "::", "example.org", ""}) {
        EXPECT_FALSE(IsLoopback(host)) << host;
    }
    const std::string token = "0123456789abcdef";
    EXPECT_TRUE(SameToken(token, token));
    for (const std::string& other :
         {std::string("0123456789abcdeF"), std::string("0123456789abcde"),
          std::string("0123456789abcdef0"), std::string()}) {
        // Tokens must match exactly: case, length and a trailing extra character all count.
        EXPECT_FALSE(SameToken(other, token)) << other;
    }
    // Two empty tokens are not equal here.
    EXPECT_FALSE(SameToken("", "")) << "no token configured admits nobody";
}

TEST(app_cli_ServeUnit, MetricsLeaveOutWhatIsNotKnown) {
    // The label holds a quote, a backslash and a newline to check that label values are escaped.
    LogNodeIdentity present{"01", "TOR4", 1, "S1", "Stage \"left\"\\\n", "2.3.7", 1, "usb", "1"};
    LogNodeIdentity absent{"02", "TOR4", 1, "S2", "b", "2.3.7", 1, "usb", "2"};
    ReadingsSample sample;
    // Every channel starts as a gap, so only the three set below may appear.
    sample.values.fill(ReadingsSample::kGap);
    sample[Channel::LineVoltage] = 230.1f;
    sample[Channel::Humidity] = 45.5f;
    sample[Channel::FanDrive] = 25;
    // Each node entry carries its identity, whether it is up, its latest sample and its sample
    // count (7 gives kelt_samples_total 7); then the upload counts by result, then the firing
    // alerts.
    const std::string text =
        FormatMetrics({{&present, true, &sample, 7}, {&absent, false, &sample, 3}},
                      {{"complete", 2}}, {{"circuit-hot", "S1", "critical"}});
    // A match must end the line, so "230.1" does not also match "230.15".
    const auto has = [&text](const std::string& line) {
        return text.find(line + "\n") != std::string::npos;
    };
    EXPECT_TRUE(has("kelt_mains_voltage_volts{serial=\"S1\"} 230.1")) << text;
    // Percent readings are printed as ratios: 45.5 becomes 0.455 and a fan drive of 25 becomes
    // 0.25.
    EXPECT_TRUE(has("kelt_humidity_ratio{serial=\"S1\",sensor=\"main\"} 0.455")) << text;
    EXPECT_TRUE(has("kelt_fan_drive_ratio{serial=\"S1\"} 0.25")) << text;
    EXPECT_TRUE(has("kelt_node_up{serial=\"S2\"} 0"));
    EXPECT_TRUE(has("kelt_samples_total{serial=\"S1\"} 7"));
    EXPECT_TRUE(has("kelt_uploads_total{result=\"complete\"} 2"));
    // A result with no count given still appears, as 0.
    EXPECT_TRUE(has("kelt_uploads_total{result=\"failed\"} 0"));
    EXPECT_TRUE(
        has("kelt_alert_firing{rule=\"circuit-hot\",serial=\"S1\",severity=\"critical\"} 1"));
    EXPECT_NE(text.find("label=\"Stage \\\"left\\\"\\\\\\n\""), std::string::npos) << text;
    // Gaps and every reading of an absent node are left out.
    EXPECT_EQ(text.find("kelt_temperature_celsius{"), std::string::npos);
    EXPECT_EQ(text.find("kelt_mains_voltage_volts{serial=\"S2\"}"), std::string::npos);
}

}  // namespace
}  // namespace kelt::cli
