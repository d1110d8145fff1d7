// EventGuard: catches what reaches the top of a window event and shows it.
#include "EventGuard.h"

#include <exception>

#include "core/ErrTrap.h"
#include "core/platform.h"

namespace kelt {

std::string FinalMessageText(int number, const std::string& description) {
    return "Run-time error '" + std::to_string(number) + "':\n\n" + description;
}

namespace {

void RunGuarded(const std::function<void()>& body, const std::function<void()>& recover);

}  // namespace

void RunWindowEvent(const std::function<void()>& body, const std::function<void()>& recover) {
    UserActs();
    RunGuarded(body, recover);
}

void RunWindowTick(const std::function<void()>& body) {
    const TickScope tick;
    RunGuarded(body, {});
}

void RunMonitorEvent(const std::function<void()>& body, const std::function<void()>& recover) {
    RunGuarded(body, recover);
}

namespace {

void RunGuarded(const std::function<void()>& body, const std::function<void()>& recover) {
    int number = 0;
    std::string description;
    try {
        body();
        return;
    } catch (const ProgramEnded&) {
        throw;  // a scripted exit in tests: the program would end here
    } catch (const ProgramError& error) {
        if (error.shown()) {
            // Its box has been shown on the way up: one failure, one message.
            if (recover) {
                RunGuarded(recover, {});
            }
            return;
        }
        number = error.number();
        description = error.description();
    } catch (const std::exception& error) {
        number = kErrInvalidCall;
        description = error.what();
    } catch (...) {
        number = kErrInvalidCall;
        description = "Unknown error";
    }
    ShowMessage(FinalMessageText(number, description), Icon::Critical, Buttons::OK);
    if (recover) {
        RunGuarded(recover, {});
    }
}

}  // namespace

}  // namespace kelt
