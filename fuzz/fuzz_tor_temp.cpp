// Fuzz target: the lamp controller model's handling of status, label and clock replies.
//
// Input: the replies, in the order the commands are sent. Each reply is a result byte (read as
// a signed number: a negative link result, or the node's status) and a length byte, then that
// many data bytes. Once the input is used up every command gets status 2.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "controller/TOR_Temp.h"
#include "core/ErrTrap.h"
#include "core/testing/FakePlatform.h"
#include "fuzz_input.h"
#include "nodes/tests/FakeLink.h"

namespace {

using kelt::fuzz::Check;

// Whether text is well-formed UTF-8 (what every text of the model must be).
bool Utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t more = 0;
        if (lead < 0x80) {
            more = 0;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
        } else {
            return false;
        }
        if (i + more >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= more; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += more + 1;
    }
    return true;
}

// Runs one call of the model; a program error must carry a program error number.
template <class Call>
void Guarded(Call&& call) {
    try {
        call();
    } catch (const kelt::ProgramError& e) {
        Check(kelt::IsProgramError(e.number()), "the model raises program errors only");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kelt::fuzz::Fuzz_Input input(data, size);
    kelt::testing::FakePlatform platform;
    auto link = std::make_shared<kelt::testing::FakeLink>();
    link->on_command = [&input](const kelt::testing::FakeLink::Bytes&) {
        kelt::testing::FakeLink::Reply reply{2, {}};
        if (!input.Empty()) {
            reply.result = static_cast<std::int8_t>(input.Byte());
            reply.data = input.Bytes(input.Byte());
        }
        return reply;
    };
    kelt::TOR_Temp tor(link);

    const auto readings = [&tor] {
        for (const std::string& text :
             {tor.LineVoltage(), tor.LampCurrent(), tor.CircuitTemp(), tor.ExtTemperature(),
              tor.AirTemperature(false), tor.AirTemperature(true), tor.RelHumidity(false),
              tor.RelHumidity(true), tor.FanSpeed(1), tor.FanSpeed(2), tor.FanSpeed(3),
              tor.FanSpeed(4), tor.FanOutput()}) {
            Check(Utf8(text), "a reading is UTF-8 text");
        }
        (void)tor.RelayEnabled();
        (void)tor.RelayClosed();
        (void)tor.LoadRunning();
    };

    for (int round = 0; round < 3 && !input.Empty(); ++round) {
        Guarded([&] { tor.Update(); });
        readings();
        Guarded([&] {
            const std::string label = tor.Label();
            Check(Utf8(label), "a label is UTF-8 text");
        });
        Guarded([&] {
            const auto when = tor.Clock();
            if (when) {
                const std::chrono::year_month_day date{
                    std::chrono::floor<std::chrono::days>(*when)};
                Check(date.ok() && date.year() >= std::chrono::year(2000),
                      "a clock reading is a real date");
            }
        });
    }
    for (const auto& box : platform.boxes->shown) {
        Check(Utf8(box.text), "a box's text is UTF-8");
    }
    return 0;
}
