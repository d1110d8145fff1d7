// Scripted platform instances for tests: message boxes that record and answer, a settable clock,
// a recording web opener and a program exit that throws.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/ErrTrap.h"
#include "shell/platform.h"

namespace kelt::testing {

// Records every box shown; answers from a queue, then with the box's cautious answer.
class ScriptedMessageBoxes final : public MessageBoxes {
public:
    Answer Show(const MessageRequest& request) override {
        shown.push_back(request);
        if (!answers.empty()) {
            const Answer next = answers.front();
            answers.pop_front();
            return next;
        }
        return CautiousAnswer(request.buttons);
    }

    std::vector<MessageRequest> shown;
    std::deque<Answer> answers;
};

class FakeClock final : public Clock {
public:
    [[nodiscard]] std::chrono::system_clock::time_point Now() const override { return now; }
    std::chrono::system_clock::time_point now{};
};

class RecordingWebOpener final : public WebOpener {
public:
    [[nodiscard]] bool Open(std::string_view address) override {
        opened.emplace_back(address);
        return result;
    }
    std::vector<std::string> opened;
    bool result = true;
};

class ThrowingProgramExit final : public ProgramExit {
public:
    [[noreturn]] void End(int exit_code) override { throw ProgramEnded{exit_code}; }
};

// Installs a fresh fake for the life of the scope and puts the previous instance back after.
//   ScopedFake<ScriptedMessageBoxes> boxes;  boxes->answers.push_back(Answer::Retry);
template <class Fake>
class ScopedFake {
public:
    ScopedFake() {
        auto fake = std::make_unique<Fake>();
        fake_ = fake.get();
        previous_ = Install(std::move(fake));
    }
    ~ScopedFake() { (void)Install(std::move(previous_)); }
    ScopedFake(const ScopedFake&) = delete;
    ScopedFake& operator=(const ScopedFake&) = delete;

    Fake* operator->() const { return fake_; }
    Fake& operator*() const { return *fake_; }

private:
    static auto Install(std::unique_ptr<MessageBoxes> p) { return InstallMessageBoxes(std::move(p)); }
    static auto Install(std::unique_ptr<Clock> p) { return InstallClock(std::move(p)); }
    static auto Install(std::unique_ptr<WebOpener> p) { return InstallWebOpener(std::move(p)); }
    static auto Install(std::unique_ptr<ProgramExit> p) { return InstallProgramExit(std::move(p)); }

    using Interface = typename decltype(Install(std::unique_ptr<Fake>()))::element_type;

    Fake* fake_ = nullptr;
    std::unique_ptr<Interface> previous_;
};

// The usual test set-up: scripted boxes, a throwing exit and a fresh error trap.
struct FakePlatform {
    FakePlatform() { ResetErrorTrap(); }
    ~FakePlatform() { ResetErrorTrap(); }
    ScopedFake<ScriptedMessageBoxes> boxes;
    ScopedFake<ThrowingProgramExit> exit;
};

}  // namespace kelt::testing
