// Tests of the rig's control commands as typed: what each good line means, and why a bad one
// is refused.
#include <gtest/gtest.h>

#include "control.h"

namespace nodesim {
namespace {

using namespace std::chrono_literals;
using Verb = ControlCommand::Verb;

// Fields a verb does not use keep their defaults in these cases: node 0, back_after 0 ms, reading
// Circuit and no value.
TEST(nodesim_ControlCommand, ReadsEachCommandAndItsWords) {
    struct Case {
        const char* line;
        Verb verb;
        int node;
        std::chrono::milliseconds back_after;
        Reading reading;
        std::optional<double> value;
    };
    // Spaces, tabs and a trailing carriage return all separate words; SECONDS may be fractional,
    // so 0.25 gives 250 ms, and 86400, one day, is still accepted. "wave" leaves the value empty.
    const std::vector<Case> cases{
        {"help", Verb::Help, 0, 0ms, Reading::Circuit, {}},
        {"list", Verb::List, 0, 0ms, Reading::Circuit, {}},
        {"  list \r", Verb::List, 0, 0ms, Reading::Circuit, {}},
        {"unplug 2", Verb::Unplug, 2, 0ms, Reading::Circuit, {}},
        {"unplug 2 1", Verb::Unplug, 2, 1000ms, Reading::Circuit, {}},
        {"unplug 64 0.25", Verb::Unplug, 64, 250ms, Reading::Circuit, {}},
        {"unplug 1 86400", Verb::Unplug, 1, 86400000ms, Reading::Circuit, {}},
        {"plug 1", Verb::Plug, 1, 0ms, Reading::Circuit, {}},
        {"set 3 circuit 85", Verb::Set, 3, 0ms, Reading::Circuit, 85.0},
        {"set\t3\toutside\t-4.5", Verb::Set, 3, 0ms, Reading::Outside, -4.5},
        {"set 1 fan2 1200", Verb::Set, 1, 0ms, Reading::Fan2, 1200.0},
        {"set 1 mains 0", Verb::Set, 1, 0ms, Reading::Mains, 0.0},
        {"set 2 humidity-aux wave", Verb::Set, 2, 0ms, Reading::HumidityAux, {}},
        {"clear 4", Verb::Clear, 4, 0ms, Reading::Circuit, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string error;
        const auto command = ParseControlCommand(c.line, error);
        ASSERT_TRUE(command.has_value()) << error;
        EXPECT_EQ(command->verb, c.verb);
        EXPECT_EQ(command->node, c.node);
        EXPECT_EQ(command->back_after, c.back_after);
        EXPECT_EQ(command->reading, c.reading);
        EXPECT_EQ(command->value, c.value);
    }
    // A fault is read as --fault reads it.
    std::string error;
    const auto fault = ParseControlCommand("fault 2 refuse-record,record=5", error);
    ASSERT_TRUE(fault.has_value()) << error;
    EXPECT_EQ(fault->verb, Verb::Fault);
    EXPECT_EQ(fault->node, 2);
    EXPECT_EQ(fault->fault.kind, FaultKind::RefuseRecord);
    EXPECT_EQ(fault->fault.record, 5);
    // The line gives no value, yet it reads 10: the fault parser fills it in as --fault would.
    EXPECT_EQ(fault->fault.value, 10);
}

TEST(nodesim_ControlCommand, RefusesBadLinesWithTheReason) {
    // Each reason is matched as a part of the error. Node numbers run 1 to 64 and seconds above 0
    // up to 86400; values must be plain decimals, so exponents, nan and inf are refused. Command
    // and reading names must match exactly, so "LIST" is unknown. The circuit limits are a signed
    // 16-bit count of tenths: 4000 °C would be 40000, over 32767.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"", "no command"},
        {"   ", "no command"},
        {"reboot 1", "unknown command 'reboot'; 'help' lists the commands"},
        {"LIST", "unknown command 'LIST'"},
        {"list 1", "usage: list"},
        {"unplug", "usage: unplug K [SECONDS]"},
        {"unplug 1 2 3", "usage: unplug K [SECONDS]"},
        {"plug", "usage: plug K"},
        {"plug 0", "'0' is not a node number (1 to 64)"},
        {"plug 65", "'65' is not a node number"},
        {"plug x", "'x' is not a node number"},
        {"plug 1.5", "'1.5' is not a node number"},
        {"plug -1", "'-1' is not a node number"},
        {"unplug 1 0", "'0' is not a time in seconds"},
        {"unplug 1 -1", "'-1' is not a time in seconds"},
        {"unplug 1 soon", "'soon' is not a time in seconds"},
        {"unplug 1 86401", "'86401' is not a time in seconds"},
        {"set 1 circuit", "usage: set K READING VALUE|wave"},
        {"set 1 circuit 85 90", "usage: set K READING VALUE|wave"},
        {"set 1 temperature 20",
         "unknown reading 'temperature' (circuit, outside, inside, aux, "
         "fan1, fan2, fan3, fan4, mains, current, humidity, humidity-aux)"},
        {"set 1 circuit hot", "'hot' is neither a number nor 'wave'"},
        {"set 1 circuit 85C", "'85C' is neither a number nor 'wave'"},
        {"set 1 circuit 1e3", "'1e3' is neither a number nor 'wave'"},
        {"set 1 circuit nan", "'nan' is neither a number nor 'wave'"},
        {"set 1 circuit inf", "'inf' is neither a number nor 'wave'"},
        {"set 1 circuit 4000", "circuit takes -3276.8 to 3276.7 °C"},
        {"set 1 fan1 -5", "fan1 takes 0 to 32767 rpm"},
        {"set 1 fan3 40000", "fan3 takes 0 to 32767 rpm"},
        {"fault 1", "usage: fault K KIND[,key=value...]"},
        {"fault 1 quiet", "bad fault 'quiet': unknown fault kind 'quiet'"},
        {"fault 1 silence,node=2", "unknown fault setting 'node'"},
        {"fault 1 silence,cmd=300", "out of range"},
        {"clear", "usage: clear K"},
    };
    for (const auto& [line, why] : cases) {
        SCOPED_TRACE(line);
        std::string error;
        EXPECT_FALSE(ParseControlCommand(line, error).has_value());
        EXPECT_NE(error.find(why), std::string::npos) << error;
    }
}

TEST(nodesim_ControlCommand, HelpNamesEveryCommandAndReading) {
    // Every command form and every reading from AllReadings must appear, so a reading added
    // without a help entry fails here.
    const std::string help = ControlHelpText();
    for (const char* command : {"unplug K [SECONDS]", "plug K", "set K READING VALUE",
                                "set K READING wave", "fault K KIND", "clear K", "list", "help"}) {
        EXPECT_NE(help.find(command), std::string::npos) << command;
    }
    for (const auto& facts : AllReadings()) {
        EXPECT_NE(help.find(facts.name), std::string::npos) << facts.name;
    }
}

}  // namespace
}  // namespace nodesim
