// QtPlatform: message boxes, the clock and web links for the program on Qt.
#include "QtPlatform.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

#include <array>
#include <utility>

#include "core/WebLink.h"

namespace kelt {
namespace {

using SB = QMessageBox::StandardButton;

// The buttons of each kind of box, in the order their default index counts them.
std::vector<SB> ButtonsOf(Buttons buttons) {
    switch (buttons) {
        case Buttons::OK:
            return {SB::Ok};
        case Buttons::OKCancel:
            return {SB::Ok, SB::Cancel};
        case Buttons::AbortRetryIgnore:
            return {SB::Abort, SB::Retry, SB::Ignore};
        case Buttons::YesNoCancel:
            return {SB::Yes, SB::No, SB::Cancel};
        case Buttons::YesNo:
            return {SB::Yes, SB::No};
        case Buttons::RetryCancel:
            return {SB::Retry, SB::Cancel};
    }
    // A value outside the listed enumerators gets a single OK button.
    return {SB::Ok};
}

QMessageBox::Icon IconOf(Icon icon) {
    switch (icon) {
        case Icon::None:
            return QMessageBox::NoIcon;
        case Icon::Critical:
            return QMessageBox::Critical;
        case Icon::Exclamation:
            return QMessageBox::Warning;
        case Icon::Information:
            return QMessageBox::Information;
        case Icon::Question:
            return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

// Any button not listed, Cancel included, answers Cancel.
Answer AnswerOf(int button) {
    switch (static_cast<SB>(button)) {
        case SB::Ok:
            return Answer::OK;
        case SB::Abort:
            return Answer::Abort;
        case SB::Retry:
            return Answer::Retry;
        case SB::Ignore:
            return Answer::Ignore;
        case SB::Yes:
            return Answer::Yes;
        case SB::No:
            return Answer::No;
        default:
            return Answer::Cancel;
    }
}

}  // namespace

DialogShape ShapeOf(const MessageRequest& request) {
    const std::vector<SB> buttons = ButtonsOf(request.buttons);
    DialogShape shape;
    for (SB b : buttons) {
        // The standard button values are bit flags, so OR-ing them gives the box's button set.
        shape.standard_buttons |= static_cast<int>(b);
    }
    const auto index = static_cast<std::size_t>(request.default_button);
    // The default index counts in ButtonsOf's order. For example, YesNoCancel with index 2 gives
    // Cancel, and an index past the end falls back to the first button (Yes).
    shape.default_button = static_cast<int>(index < buttons.size() ? buttons[index] : buttons[0]);
    shape.icon = static_cast<int>(IconOf(request.icon));
    return shape;
}

Answer QtMessageBoxes::Show(const MessageRequest& request) {
    const DialogShape shape = ShapeOf(request);
    // The box is parented to whichever window is active, if any.
    QMessageBox box(QApplication::activeWindow());
    box.setWindowTitle(QString::fromStdString(request.caption));
    box.setText(QString::fromStdString(request.text));
    box.setIcon(static_cast<QMessageBox::Icon>(shape.icon));
    box.setStandardButtons(static_cast<QMessageBox::StandardButtons>(shape.standard_buttons));
    box.setDefaultButton(static_cast<SB>(shape.default_button));
    // Closing the box with its window button or Escape answers like the cautious button.
    SB escape = static_cast<SB>(shape.default_button);
    // Cancel wins over No, and otherwise the default stands. For example, YesNo escapes as No, and
    // AbortRetryIgnore with default index 1 escapes as Retry.
    if ((shape.standard_buttons & SB::Cancel) != 0) {
        escape = SB::Cancel;
    } else if ((shape.standard_buttons & SB::No) != 0) {
        escape = SB::No;
    }
    box.setEscapeButton(escape);
    // exec returns the value of the standard button that closed the box, which AnswerOf maps back.
    return AnswerOf(box.exec());
}

std::chrono::system_clock::time_point QtClock::Now() const {
    return std::chrono::system_clock::now();
}

bool QtWebOpener::Open(std::string_view address) {
    // Only addresses that pass IsWebAddress reach the desktop services.
    if (!IsWebAddress(address)) {
        return false;
    }
    // The explicit length means the view need not end in a null character.
    const QString text = QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size()));
    // Strict parsing refuses malformed addresses. The result is whether the desktop opened the
    // address.
    return QDesktopServices::openUrl(QUrl(text, QUrl::StrictMode));
}

// The results of the three installers are discarded.
void InstallQtPlatform() {
    (void)InstallMessageBoxes(std::make_unique<QtMessageBoxes>());
    (void)InstallClock(std::make_unique<QtClock>());
    (void)InstallWebOpener(std::make_unique<QtWebOpener>());
}

}  // namespace kelt
