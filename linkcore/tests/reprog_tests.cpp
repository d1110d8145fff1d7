// Tests of REPROG: the upload job over real FRAME and DEVICE against a scripted node.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "callframe.h"
#include "datafile_generator.h"
#include "link.h"
#include "reprog.h"
#include "scripted_transport.h"

namespace linkcore {
namespace {

using namespace std::chrono_literals;
using testing::Firmware_Text;
using testing::Hex_Line;
using testing::Join_Lines;
using testing::Make_Header;
using testing::Make_Record;
using testing::Scripted_Transport;
using testing::Temp_Folder;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The frame the library writes for one record.
Bytes Record_Frame(const Record& record) {
    Bytes frame{0x7E, 0x58, 69, 0x00, 0x41};
    frame.insert(frame.end(), record.begin(), record.end());
    frame.push_back(0xE7);
    return frame;
}
const Bytes Confirm_Frame{0x7E, 0x58, 0x01, 0x00, 0x42, 0xE7};

// A node's reply frame: the echoed command code, then the given bytes.
Bytes Reply_Frame(std::uint8_t code, const Bytes& rest) {
    // Sized once, never grown: g++ 12 -O3 reports a false over-read (-Wstringop-overread) in
    // the inlined reallocation when a vector made from a brace list grows.
    Bytes frame(rest.size() + 6);
    frame[0] = 0x7E;
    frame[1] = 0x58;
    frame[2] = static_cast<std::uint8_t>(rest.size() + 1);
    frame[4] = code;
    std::copy(rest.begin(), rest.end(), frame.begin() + 5);
    frame.back() = 0xE7;
    return frame;
}

std::string Error_Text(std::string_view name) {
    return std::string(name) + "\n\rReprogram Device";
}

// A scripted transport that also runs a hook at every write, on the writing thread.
class Hooked_Transport : public Scripted_Transport {
public:
    std::function<void()> on_write;
    void Write(std::span<const std::uint8_t> bytes) override {
        if (on_write) {
            on_write();
        }
        Scripted_Transport::Write(bytes);
    }
};

// One library over a scripted node, with a file folder.
struct Rig {
    // observe: record the job state at every write (from the writing thread).
    void Make(Variant variant_, bool observe = true) {
        variant = variant_;
        link = std::make_unique<Link>(
            variant, transport, [this](std::string_view text, std::string_view caption) {
                const std::lock_guard lock(mutex);
                shown.push_back(std::string(text) + "|" + std::string(caption));
            });
        if (!observe) {
            return;
        }
        // The job state at each write: what the job had reported before sending that frame.
        REPROG* reprog = &link->reprog;
        transport.on_write = [this, reprog] {
            const std::int32_t state = reprog->Prog_State();
            const std::lock_guard lock(mutex);
            states_at_writes.push_back(state);
        };
    }

    // Polls the way the program does until the job has ended; its final state.
    std::int32_t Wait_End(std::chrono::seconds limit = 60s) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const std::int32_t state = link->reprog.Prog_State();
            if (state <= 0 || Clock::now() > deadline) {
                return state;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    // A frame as the library writes it: the network library sends it in a datagram.
    Bytes Out(Bytes frame) const {
        if (variant == Variant::Network) {
            frame.insert(frame.begin(), std::begin(Datagram_Prefix), std::end(Datagram_Prefix));
        }
        return frame;
    }
    // The node's reply to the next command: in a datagram with 11 bytes of its own in front
    // for the network library.
    void Reply(std::uint8_t code, const Bytes& rest,
               std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        Bytes bytes = Reply_Frame(code, rest);
        if (variant == Variant::Network) {
            const Bytes prefix{'N', 'o', 'd', 'e', 1, 2, 3, 4, 5, 6, 7};
            bytes.insert(bytes.begin(), prefix.begin(), prefix.end());
        }
        transport.Reply(bytes, delay);
    }
    // Scripts accepting replies for records 0 .. last and the confirmation.
    void Accept_All(int last) {
        for (int i = 0; i <= last; ++i) {
            Reply(0x41, {0x00});
        }
        Reply(0x42, {0x00});
    }
    // The first `records` record frames of an upload of Firmware_Text(last, revision), then
    // the confirmation when confirm is set.
    std::vector<Bytes> Upload_Frames(std::uint16_t last, std::uint16_t revision,
                                     std::size_t records, bool confirm) const {
        std::vector<Bytes> frames{Out(Record_Frame(Make_Header(revision, last)))};
        for (std::uint32_t n = 1; n <= last; ++n) {
            frames.push_back(Out(Record_Frame(Make_Record(static_cast<std::uint16_t>(n)))));
        }
        frames.resize(records);
        if (confirm) {
            frames.push_back(Out(Confirm_Frame));
        }
        return frames;
    }

    // Every frame written, without the purges.
    std::vector<Bytes> Writes() const { return transport.Writes(); }
    std::vector<std::int32_t> States() {
        const std::lock_guard lock(mutex);
        return states_at_writes;
    }

    Variant variant = Variant::Usb;
    Temp_Folder folder;
    Hooked_Transport transport;
    std::mutex mutex;
    std::vector<std::int32_t> states_at_writes;
    std::vector<std::string> shown;
    std::unique_ptr<Link> link;
};

class ReprogTest : public ::testing::Test, public Rig {};

// --- A whole upload --------------------------------------------------------------------------

struct Upload_Case {
    const char* name;
    Variant variant;
    std::uint16_t revision;
    std::uint16_t last;
    // Job state seen at the write of record i (index i) and of the confirmation (last index),
    // for the indexes given.
    std::vector<std::pair<std::size_t, std::int32_t>> states;
};
void PrintTo(const Upload_Case& c, std::ostream* os) {
    *os << c.name;
}

class ReprogUploadTest : public ReprogTest, public ::testing::WithParamInterface<Upload_Case> {};

TEST_P(ReprogUploadTest, SendsEveryRecordThenConfirms) {
    const Upload_Case& c = GetParam();
    Make(c.variant);
    Accept_All(c.last);
    const std::string path = folder.Write("fw.txt", Firmware_Text(c.last, c.revision));

    link->reprog.Reprogram(path);
    EXPECT_EQ(Wait_End(), 0);

    EXPECT_EQ(Writes(), Upload_Frames(c.last, c.revision, c.last + 1U, true));
    // The first frame since load is preceded by a purge.
    ASSERT_FALSE(transport.Log().empty());
    EXPECT_EQ(transport.Log().front().type, Scripted_Transport::Event::Type::Purge);

    const auto states = States();
    ASSERT_EQ(states.size(), static_cast<std::size_t>(c.last) + 2);
    for (const auto& [index, state] : c.states) {
        EXPECT_EQ(states[index], state) << "at write " << index;
    }
    for (std::size_t i = 1; i < states.size(); ++i) {
        EXPECT_LE(states[i - 1], states[i]) << "progress fell at write " << i;
    }
    EXPECT_TRUE(shown.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReprogUploadTest,
    ::testing::Values(
        Upload_Case{"HeaderOnly", Variant::Usb, 1, 0, {{0, 1}, {1, 100}}},
        Upload_Case{"Last3", Variant::Usb, 1, 3, {{0, 1}, {1, 1}, {2, 33}, {3, 66}, {4, 100}}},
        // Revision 3 takes the record count from header bytes 12 and 13.
        Upload_Case{"Revision3", Variant::Usb, 3, 3, {{1, 1}, {2, 33}, {3, 66}, {4, 100}}},
        Upload_Case{"Last200",
                    Variant::Usb,
                    0,
                    200,
                    {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {101, 50}, {200, 99}, {201, 100}}},
        Upload_Case{"Network", Variant::Network, 1, 3, {{1, 1}, {2, 33}, {3, 66}, {4, 100}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The USB library pauses 0.1 s between the last record's reply and the confirmation.
TEST_F(ReprogTest, UsbPausesBeforeTheConfirmation) {
    Make(Variant::Usb);
    Accept_All(0);
    std::vector<Clock::time_point> times;
    transport.on_write = [&] {
        const std::lock_guard lock(mutex);
        times.push_back(Clock::now());
    };
    link->reprog.Reprogram(folder.Write("fw.txt", Firmware_Text(0)));
    EXPECT_EQ(Wait_End(), 0);
    const std::lock_guard lock(mutex);
    ASSERT_EQ(times.size(), 2U);
    EXPECT_GE(times[1] - times[0], 95ms);
}

// --- Refusals and failures -------------------------------------------------------------------

struct Refusal_Case {
    const char* name;
    Variant variant;
    int refused_at;  // record number, or -1 for the confirmation
    Bytes reply;     // after the echo
    std::int32_t state;
    const char* error;
};
void PrintTo(const Refusal_Case& c, std::ostream* os) {
    *os << c.name;
}

class ReprogRefusalTest : public ReprogTest, public ::testing::WithParamInterface<Refusal_Case> {};

// A refusing or faulty reply ends the job at once with its code; nothing more is sent.
TEST_P(ReprogRefusalTest, StopsAtTheRefusedCommand) {
    const Refusal_Case& c = GetParam();
    const std::uint16_t last = 8;
    Make(c.variant);
    const int accepted = c.refused_at < 0 ? last + 1 : c.refused_at;
    for (int i = 0; i < accepted; ++i) {
        // Bytes after the status byte change nothing.
        Reply(0x41, {0x00, 0x12, 0x34});
    }
    Reply(c.refused_at < 0 ? 0x42 : 0x41, c.reply);
    // Replies the job must never ask for.
    Accept_All(last);

    link->reprog.Reprogram(folder.Write("fw.txt", Firmware_Text(last)));
    EXPECT_EQ(Wait_End(), c.state);
    EXPECT_EQ(link->errors.Last_Error(), Error_Text(c.error));

    EXPECT_EQ(
        Writes(),
        Upload_Frames(last, 1, static_cast<std::size_t>(accepted) + (c.refused_at < 0 ? 0 : 1),
                      c.refused_at < 0));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ReprogRefusalTest,
    ::testing::Values(
        Refusal_Case{"Record5Checksum", Variant::Usb, 5, {10}, -8, "REPROG.ERROR_DATACHECKSUM"},
        Refusal_Case{"Record0Incompatible", Variant::Usb, 0, {11}, -7, "REPROG.ERROR_INCOMPATIBLE"},
        Refusal_Case{"Record3SystemState", Variant::Usb, 3, {7}, -100, "REPROG.ERROR_SYSTEMSTATE"},
        Refusal_Case{
            "Record3Status7Network", Variant::Network, 3, {7}, -100, "REPROG.ERROR_UNKNOWN"},
        Refusal_Case{"Record8Unknown", Variant::Usb, 8, {3, 0x00}, -100, "REPROG.ERROR_UNKNOWN"},
        Refusal_Case{"ConfirmChecksum", Variant::Usb, -1, {10}, -8, "REPROG.ERROR_DATACHECKSUM"},
        Refusal_Case{
            "ConfirmIncompatible", Variant::Usb, -1, {11}, -7, "REPROG.ERROR_INCOMPATIBLE"},
        Refusal_Case{"ConfirmSystemState", Variant::Usb, -1, {7}, -100, "REPROG.ERROR_SYSTEMSTATE"},
        Refusal_Case{
            "ConfirmStatus7Network", Variant::Network, -1, {7}, -100, "REPROG.ERROR_UNKNOWN"},
        Refusal_Case{"ConfirmUnknown", Variant::Usb, -1, {3}, -100, "REPROG.ERROR_UNKNOWN"},
        // The echo without a status byte.
        Refusal_Case{"RecordWithoutStatus", Variant::Usb, 2, {}, -4, "FRAME.ERROR_REPLYLENGTH"},
        Refusal_Case{"ConfirmWithoutStatus", Variant::Usb, -1, {}, -4, "FRAME.ERROR_REPLYLENGTH"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Failures that do not come from a status byte: each ends the job with its code.
TEST_F(ReprogTest, FailuresInsideTheJob) {
    struct Case {
        const char* name;
        std::function<std::string(Rig&)> setup;  // scripts the node, returns the file
        std::int32_t state;
        const char* error;
        std::size_t writes;
    };
    const auto accept = [](Rig& t, int n) {
        for (int i = 0; i < n; ++i) {
            t.Reply(0x41, {0x00});
        }
    };
    const std::vector<Case> cases{
        {"wrong echo",
         [&](Rig& t) {
             accept(t, 1);
             t.Reply(0x40, {0x00});
             return t.folder.Write("a.txt", Firmware_Text(4));
         },
         -6, "DEVICE.ERROR_MISMATCH", 2},
        {"no reply to a record",
         [&](Rig& t) {
             accept(t, 2);
             return t.folder.Write("b.txt", Firmware_Text(4));
         },
         -3, "FRAME.ERROR_TIMEOUT", 3},
        {"record missing from the file",
         [&](Rig& t) {
             accept(t, 5);
             return t.folder.Write(
                 "c.txt", Join_Lines({Hex_Line(Make_Header(1, 3)), Hex_Line(Make_Record(1)),
                                      Hex_Line(Make_Record(3))}));
         },
         -100, "DATAFILE.ERROR_RECORDMISSING", 2},
        {"bad character before a record",
         [&](Rig& t) {
             accept(t, 5);
             std::string bad = Hex_Line(Make_Record(2));
             bad[10] = 'G';
             return t.folder.Write(
                 "d.txt", Join_Lines({Hex_Line(Make_Header(1, 3)), Hex_Line(Make_Record(1)), bad,
                                      Hex_Line(Make_Record(2)), Hex_Line(Make_Record(3))}));
         },
         -100, "BYTES.DATA_ERROR", 2},
        {"port closed under the job",
         [&](Rig& t) {
             accept(t, 5);
             t.transport.Fail(Scripted_Transport::Call::Write, 2, Kind::USB_IO_ERROR_PORTSTATUS);
             return t.folder.Write("e.txt", Firmware_Text(4));
         },
         -14, "USB_IO.ERROR_PORTSTATUS", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        t.Make(Variant::Usb);
        t.link->reprog.Reprogram(c.setup(t));
        EXPECT_EQ(t.Wait_End(), c.state);
        EXPECT_EQ(t.link->errors.Last_Error(), Error_Text(c.error));
        EXPECT_EQ(t.Writes().size(), c.writes);
    }
}

// A node that stays silent after the last record: 100 during the confirmation's wait of about
// 10 s, then the time-out.
TEST_F(ReprogTest, SilenceAfterTheLastRecordTimesOut) {
    Make(Variant::Usb);
    std::vector<Clock::time_point> write_times;
    transport.on_write = [&] {
        const std::lock_guard lock(mutex);
        write_times.push_back(Clock::now());
    };
    Reply(0x41, {0x00});
    link->reprog.Reprogram(folder.Write("fw.txt", Firmware_Text(0)));

    const auto give_up = Clock::now() + 60s;
    std::int32_t state = link->reprog.Prog_State();
    while (state > 0 && Clock::now() < give_up) {
        {
            const std::lock_guard lock(mutex);
            if (write_times.size() == 2 && Clock::now() - write_times[1] < 9s) {
                EXPECT_EQ(state, 100);
            }
        }
        std::this_thread::sleep_for(250ms);
        state = link->reprog.Prog_State();
    }
    const auto ended = Clock::now();
    EXPECT_EQ(state, -3);
    EXPECT_EQ(link->errors.Last_Error(), Error_Text("FRAME.ERROR_TIMEOUT"));
    const std::lock_guard lock(mutex);
    ASSERT_EQ(write_times.size(), 2U);
    // The confirmation is awaited 10 s plus 5 ms for its one byte.
    EXPECT_GE(ended - write_times[1], 10s);
}

// --- The state after the job -----------------------------------------------------------------

TEST_F(ReprogTest, StateBeforeAnyJobIsZero) {
    Make(Variant::Usb);
    EXPECT_EQ(link->reprog.Prog_State(), 0);
    EXPECT_TRUE(Writes().empty());
}

// An ended job's state stays readable while polls come less than a second apart, and is gone
// after a second without one.
TEST_F(ReprogTest, EndedStateLivesWhilePolled) {
    Make(Variant::Usb);
    Reply(0x41, {0x00});
    Reply(0x42, {10});
    link->reprog.Reprogram(folder.Write("fw.txt", Firmware_Text(0)));
    ASSERT_EQ(Wait_End(), -8);
    for (int poll = 0; poll < 20; ++poll) {
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(link->reprog.Prog_State(), -8) << "poll " << poll;
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(link->reprog.Prog_State(), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(link->reprog.Prog_State(), 0);
}

// --- Starting a job --------------------------------------------------------------------------

TEST_F(ReprogTest, FileThatCannotBeLoadedStartsNoJob) {
    Make(Variant::Usb);
    // An earlier job that failed with -8.
    Reply(0x41, {10});
    link->reprog.Reprogram(folder.Write("fw.txt", Firmware_Text(0)));
    ASSERT_EQ(Wait_End(), -8);

    const std::string missing = (folder.path() / "missing.txt").string();
    const std::int32_t result = Call_Frame(link->errors, "VDI_Reprogram", [&] {
        link->reprog.Reprogram(missing);
        return 0;
    });
    EXPECT_EQ(result, -100);
    EXPECT_EQ(link->errors.Last_Error(), "DATAFILE.PATH_ERROR\n\rVDI_Reprogram");
    EXPECT_EQ(link->reprog.Prog_State(), -8);
    EXPECT_EQ(Writes().size(), 1U);
}

// A header of a revision the USB library cannot handle: the message, then -7; nothing is sent.
TEST_F(ReprogTest, RefusedRevisionStartsNoJob) {
    Make(Variant::Usb);
    Accept_All(2);
    const std::string path = folder.Write("fw.txt", Firmware_Text(2, 4));
    const std::int32_t result = Call_Frame(link->errors, "VDI_Reprogram", [&] {
        link->reprog.Reprogram(path);
        return 0;
    });
    EXPECT_EQ(result, -7);
    EXPECT_EQ(link->errors.Last_Error(), "REPROG.ERROR_INCOMPATIBLE\n\rVDI_Reprogram");
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(shown[0], "API Revision not able to handle firmware file format |VORNDI32.dll");
    EXPECT_EQ(link->reprog.Prog_State(), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(Writes().empty());
}

// A second Reprogram while the job runs is refused and leaves the running job alone.
TEST_F(ReprogTest, SecondReprogramWhileRunningIsRefused) {
    Make(Variant::Usb);
    const std::uint16_t last = 3;
    // Slow but timely replies keep the job running for a while.
    for (int i = 0; i <= last; ++i) {
        Reply(0x41, {0x00}, 150ms);
    }
    Reply(0x42, {0x00});
    link->reprog.Reprogram(folder.Write("a.txt", Firmware_Text(last)));

    const std::string other = folder.Write(
        "b.txt", Join_Lines({Hex_Line(Make_Header(1, 1)), Hex_Line(Make_Record(1, 0x77))}));
    const std::int32_t result = Call_Frame(link->errors, "VDI_Reprogram", [&] {
        link->reprog.Reprogram(other);
        return 0;
    });
    EXPECT_EQ(result, -12);
    EXPECT_EQ(link->errors.Last_Error(), "ERRORS.ERROR_CALLTOAPI\n\rVDI_Reprogram");

    EXPECT_EQ(Wait_End(), 0);
    EXPECT_EQ(Writes(), Upload_Frames(last, 1, last + 1U, true));

    // Once it has ended, a new job starts.
    Reply(0x41, {0x00});
    Reply(0x41, {0x00});
    Reply(0x42, {0x00});
    link->reprog.Reprogram(other);
    EXPECT_EQ(Wait_End(), 0);
    EXPECT_EQ(Writes().back(), Confirm_Frame);
    EXPECT_EQ(Writes()[Writes().size() - 2], Record_Frame(Make_Record(1, 0x77)));
}

// Destroying the library while a job runs waits for the worker, which stops before its next
// command.
TEST_F(ReprogTest, DestructionStopsARunningJob) {
    Make(Variant::Usb, false);
    const std::uint16_t last = 50;
    for (int i = 0; i <= last; ++i) {
        Reply(0x41, {0x00}, 100ms);
    }
    link->reprog.Reprogram(folder.Write("fw.txt", Firmware_Text(last)));
    const auto deadline = Clock::now() + 30s;
    while (Writes().empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    link.reset();
    EXPECT_LT(Writes().size(), 10U);
}

}  // namespace
}  // namespace linkcore
