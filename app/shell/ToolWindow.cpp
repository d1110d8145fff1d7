// ToolWindow: dragging, hover highlight and the rounded command buttons of the tool windows.
#include "ToolWindow.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "Look.h"

namespace kelt {

// Mouse tracking is on so hover moves reach the window's event filter even with no button held.
ToolButton::ToolButton(int index, QWidget* parent)
    : QWidget(parent), index_(index), fill_(look::kButtonFill) {
    // For index 3 the name is "Label_Button(3)".
    setObjectName(QStringLiteral("Label_Button(%1)").arg(index));
    setFont(look::Rounded(12));
    setMouseTracking(true);
    look::InstallAccessibility();
    setFocusPolicy(Qt::TabFocus);  // reached with Tab, pressed with Space or Enter
}

void ToolButton::SetCaption(const QString& caption) {
    caption_ = caption;
    UpdateName();
    update();
}

// A picture-only button with no caption still gets a name from its trimmed tooltip.
void ToolButton::UpdateName() {
    const QString caption = caption_.trimmed();
    setAccessibleName(caption.isEmpty() ? toolTip().trimmed() : caption);
}

// AddButton sets the tooltip after construction, so the name is derived again each time the
// tooltip changes.
bool ToolButton::event(QEvent* event) {
    if (event->type() == QEvent::ToolTipChange) {
        UpdateName();
    }
    return QWidget::event(event);
}

void ToolButton::Press() {
    if (isEnabled()) {
        emit Clicked(index_);
    }
}

void ToolButton::SetPicture(const QPixmap& picture) {
    picture_ = picture;
    update();
}

void ToolButton::SetFill(const QColor& fill) {
    fill_ = fill;
    update();
}

// The box is inset 1.5 pixels so the 2-pixel border fits. The corner radius is 22% of the shorter
// side: a 40 x 40 button gives a 37 x 37 box and a radius near 8.1. Pressing darkens the fill by
// 15%.
void ToolButton::paintEvent(QPaintEvent* /*event*/) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    const qreal radius = qMin(box.width(), box.height()) * 0.22;
    QColor fill = fill_;
    if (pressed_) {
        fill = fill.darker(115);
    }
    p.setPen(QPen(QColor(120, 110, 90), 2));
    p.setBrush(fill);
    p.drawRoundedRect(box, radius, radius);
    if (hasFocus()) {
        p.setPen(QPen(QColor(40, 40, 40), 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box.adjusted(4, 4, -4, -4), radius * 0.7, radius * 0.7);
    }

    const bool enabled = isEnabled();
    if (!picture_.isNull()) {
        // Device-independent size keeps a high-density picture positioned in logical pixels. The
        // picture is centred when there is no caption and otherwise sits 12 pixels from the left.
        // A disabled button shows it at 35% opacity.
        const QSizeF size = picture_.deviceIndependentSize();
        const qreal x = caption_.isEmpty() ? (width() - size.width()) / 2 : 12;
        const QPointF at(x, (height() - size.height()) / 2);
        p.setOpacity(enabled ? 1.0 : 0.35);
        p.drawPixmap(at, picture_);
        p.setOpacity(1.0);
    }
    if (!caption_.isEmpty()) {
        p.setFont(font());
        p.setPen(enabled ? QColor(20, 20, 20) : QColor(128, 128, 128));
        // The caption carries a trailing line break, as on the original buttons; it is shown on
        // its single line, centred.
        p.drawText(rect(), Qt::AlignCenter, caption_.trimmed());
    }
}

// A press only marks the button pressed; the click itself is decided on release.
void ToolButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        pressed_ = true;
        update();
    }
}

void ToolButton::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && isEnabled()) {
        emit Clicked(index_);
        return;
    }
    QWidget::keyPressEvent(event);
}

void ToolButton::focusInEvent(QFocusEvent* event) {
    update();
    QWidget::focusInEvent(event);
}

void ToolButton::focusOutEvent(QFocusEvent* event) {
    update();
    QWidget::focusOutEvent(event);
}

// Releasing outside the button, or while it is disabled, clears the pressed look without a click,
// so dragging off cancels the command.
void ToolButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !pressed_) {
        return;
    }
    pressed_ = false;
    update();
    if (rect().contains(event->position().toPoint()) && isEnabled()) {
        emit Clicked(index_);
    }
}

ToolWindow::ToolWindow(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
    setMouseTracking(true);
    setAutoFillBackground(true);
}

// The event filter lets the window see each button's enter, move and focus events for
// highlighting, and Clicked is routed to OnButton.
ToolButton* ToolWindow::AddButton(int index, const QRect& geometry, const QString& tooltip) {
    auto* button = new ToolButton(index, this);  // owned by this window (Qt parent)
    button->setGeometry(geometry);
    button->setToolTip(tooltip);
    button->installEventFilter(this);
    connect(button, &ToolButton::Clicked, this, [this](int i) { OnButton(i); });
    buttons_.push_back(button);
    return button;
}

// The search is linear and returns the first button with that index, so a later duplicate index is
// never found.
ToolButton* ToolWindow::Button(int index) const {
    for (ToolButton* button : buttons_) {
        if (button->Index() == index) {
            return button;
        }
    }
    return nullptr;
}

// The cover's mouse events are filtered into the window's own drag handlers.
void ToolWindow::SetCover(QWidget* cover) {
    cover_ = cover;
    cover->setObjectName(QStringLiteral("Label_Cover"));
    cover->setMouseTracking(true);
    cover->setAttribute(Qt::WA_TranslucentBackground);
    cover->installEventFilter(this);
}

// The offset is the pointer's global position minus the window's position. Pressing at (150, 120)
// on a window at (100, 100) gives (50, 20), and the pointer at (300, 200) later puts the window at
// (250, 180). The override cursor pushed here is popped once on release.
void ToolWindow::StartDrag(const QPoint& globalPos) {
    dragging_ = true;
    dragOffset_ = globalPos - pos();
    QApplication::setOverrideCursor(Qt::SizeAllCursor);
}

// Only one button is highlighted at a time, and disabled buttons are never highlighted. Other
// buttons are ignored until RestoreHighlight clears the current one, and the saved fill is what it
// puts back.
void ToolWindow::Highlight(ToolButton* button) {
    if (highlighted_ != nullptr || !button->isEnabled()) {
        return;
    }
    highlighted_ = button;
    savedFill_ = button->Fill();
    button->SetFill(look::kButtonHover);
}

void ToolWindow::RestoreHighlight() {
    if (highlighted_ != nullptr) {
        highlighted_->SetFill(savedFill_);
        highlighted_ = nullptr;
    }
}

void ToolWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        StartDrag(event->globalPosition().toPoint());
    }
}

// A move event reaches the window itself only over its empty area or the cover, so one that is not
// part of a drag clears the highlight.
void ToolWindow::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_) {
        move(event->globalPosition().toPoint() - dragOffset_);
        return;
    }
    RestoreHighlight();
}

void ToolWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (dragging_ && event->button() == Qt::LeftButton) {
        dragging_ = false;
        QApplication::restoreOverrideCursor();
    }
}

void ToolWindow::leaveEvent(QEvent* event) {
    RestoreHighlight();
    QWidget::leaveEvent(event);
}

void ToolWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && escape_button_ >= 0) {
        // Taken even while the button is disabled (an upload running): Escape never leaves then.
        if (ToolButton* button = Button(escape_button_); button != nullptr && button->isEnabled()) {
            OnButton(escape_button_);
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

// The cover's press, move and release are consumed (true) after being handled as the window's own.
// Button events return false, so the buttons still get their own handling.
bool ToolWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == cover_) {
        // The cover is transparent: it behaves as the window's empty area.
        switch (event->type()) {
            case QEvent::MouseButtonPress:
                mousePressEvent(static_cast<QMouseEvent*>(event));
                return true;
            case QEvent::MouseMove:
                mouseMoveEvent(static_cast<QMouseEvent*>(event));
                return true;
            case QEvent::MouseButtonRelease:
                mouseReleaseEvent(static_cast<QMouseEvent*>(event));
                return true;
            default:
                break;
        }
        return false;
    }
    auto* button = qobject_cast<ToolButton*>(watched);
    if (button == nullptr) {
        return false;
    }
    if (event->type() == QEvent::Enter || event->type() == QEvent::MouseMove) {
        Highlight(button);
    } else if (focus_highlight_ &&
               (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        // The focus highlight sets the fill directly and does not go through highlighted_ or
        // savedFill_.
        button->SetFill(event->type() == QEvent::FocusIn ? look::kButtonHover : look::kButtonFill);
    }
    return false;
}

}  // namespace kelt
