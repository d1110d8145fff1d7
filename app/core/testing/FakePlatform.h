// Scripted platform instances for tests: message boxes that record and answer, a settable clock,
// a recording web opener and a program exit that throws.
#pragma once

#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ErrTrap.h"
#include "core/SettingsBackend.h"
#include "core/platform.h"

namespace kelt::testing {

// Records every box shown; answers from a queue, then with the box's cautious answer, each
// after `answer_after` (a person reading the box holds up the thread that showed it).
class ScriptedMessageBoxes final : public MessageBoxes {
public:
    Answer Show(const MessageRequest& request) override {
        shown.push_back(request);
        std::this_thread::sleep_for(answer_after);
        if (!answers.empty()) {
            const Answer next = answers.front();
            answers.pop_front();
            return next;
        }
        return CautiousAnswer(request.buttons);
    }

    std::vector<MessageRequest> shown;
    std::deque<Answer> answers;
    std::chrono::milliseconds answer_after{0};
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

// Settings held in memory, so that tests never touch the user's own settings.
class MemorySettings final : public SettingsBackend {
public:
    [[nodiscard]] ReadResult Read(std::string_view key, std::string_view name) override {
        ReadResult result;
        if (keys_.count(Fold(key)) == 0) {
            result.status = ReadResult::Status::KeyMissing;
        } else if (const auto it = values_.find(Fold(name)); it == values_.end()) {
            result.status = ReadResult::Status::ValueMissing;
        } else {
            result.status = ReadResult::Status::Found;
            result.value = it->second;
        }
        return result;
    }
    [[nodiscard]] WriteResult Write(std::string_view key, std::string_view name,
                                    const RegValue& value) override {
        keys_[Fold(key)] = true;
        values_[Fold(name)] = value;
        writes.emplace_back(name);
        return {};
    }
    // The stored value of a name (one key is all the program uses).
    [[nodiscard]] std::optional<RegValue> Get(std::string_view name) const {
        const auto it = values_.find(Fold(name));
        return it == values_.end() ? std::nullopt : std::optional<RegValue>(it->second);
    }
    void Put(std::string_view key, std::string_view name, RegValue value) {
        keys_[Fold(key)] = true;
        values_[Fold(name)] = std::move(value);
    }

    std::vector<std::string> writes;  // names written, in order

private:
    static std::string Fold(std::string_view text) {
        std::string folded(text);
        for (char& c : folded) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return folded;
    }
    std::map<std::string, bool> keys_;
    std::map<std::string, RegValue> values_;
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
    static auto Install(std::unique_ptr<MessageBoxes> p) {
        return InstallMessageBoxes(std::move(p));
    }
    static auto Install(std::unique_ptr<Clock> p) { return InstallClock(std::move(p)); }
    static auto Install(std::unique_ptr<WebOpener> p) { return InstallWebOpener(std::move(p)); }
    static auto Install(std::unique_ptr<ProgramExit> p) { return InstallProgramExit(std::move(p)); }
    static auto Install(std::unique_ptr<SettingsBackend> p) {
        return InstallSettingsBackend(std::move(p));
    }

    using Interface = typename decltype(Install(std::unique_ptr<Fake>()))::element_type;

    Fake* fake_ = nullptr;
    std::unique_ptr<Interface> previous_;
};

// The usual test set-up: scripted boxes, a throwing exit, settings in memory and a fresh
// error trap.
struct FakePlatform {
    FakePlatform() { ResetErrorTrap(); }
    ~FakePlatform() { ResetErrorTrap(); }
    ScopedFake<ScriptedMessageBoxes> boxes;
    ScopedFake<ThrowingProgramExit> exit;
    ScopedFake<MemorySettings> settings;
};

}  // namespace kelt::testing
