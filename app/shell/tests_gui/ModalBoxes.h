// ModalBoxes: scripted message boxes that stay open a while in an event loop of their own, as a
// real modal box does, so that the timers of the windows behind them tick meanwhile.
#pragma once

#include <QTest>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/platform.h"

namespace kelt::gui {

class ModalBoxes final : public MessageBoxes {
public:
    Answer Show(const MessageRequest& request) override {
        shown.push_back(request);
        const std::size_t index = shown.size() - 1;
        if (while_open) {
            while_open(request, index);
        }
        QTest::qWait(static_cast<int>(open_for.count()));
        if (before_answer) {
            before_answer(request, index);
        }
        if (answer) {
            return answer(request);
        }
        if (!answers.empty()) {
            const Answer next = answers.front();
            answers.pop_front();
            return next;
        }
        return CautiousAnswer(request.buttons);
    }

    // "caption: text" of every box shown so far.
    [[nodiscard]] std::vector<std::string> Captions() const {
        std::vector<std::string> texts;
        for (const MessageRequest& request : shown) {
            texts.push_back(request.caption + ": " + request.text);
        }
        return texts;
    }

    std::vector<MessageRequest> shown;
    std::deque<Answer> answers;
    // How long each box stays open before it is answered.
    std::chrono::milliseconds open_for{150};
    // Runs as a box opens and as it is about to be answered (the request and its index among
    // the boxes shown).
    std::function<void(const MessageRequest&, std::size_t)> while_open;
    std::function<void(const MessageRequest&, std::size_t)> before_answer;
    // Answers every box when set (instead of the queue).
    std::function<Answer(const MessageRequest&)> answer;
};

}  // namespace kelt::gui
