// ToolWindow: the frame shared by the main window and the device windows (no title bar, drag
// to move, rounded buttons with a hover highlight).
#pragma once

#include <QColor>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

namespace kelt {

// One command of a tool window: the rounded shape Shape_Button(i) with the transparent label
// Label_Button(i) on top, a picture and a tooltip. Clicking the label runs the command.
class ToolButton final : public QWidget {
    Q_OBJECT
public:
    ToolButton(int index, QWidget* parent);

    [[nodiscard]] int Index() const { return index_; }
    void SetCaption(const QString& caption);
    [[nodiscard]] const QString& Caption() const { return caption_; }
    void SetPicture(const QPixmap& picture);
    [[nodiscard]] bool HasPicture() const { return !picture_.isNull(); }
    // Runs the command as a click does (assistive technology's press action).
    void Press();
    void SetFill(const QColor& fill);
    [[nodiscard]] const QColor& Fill() const { return fill_; }

signals:
    void Clicked(int index);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // The accessible name: the caption, or the tooltip where there is none.
    void UpdateName();

    int index_;
    QString caption_;
    QPixmap picture_;
    QColor fill_;
    bool pressed_ = false;
};

// The frame. A subclass places its buttons with AddButton and its cover label with SetCover; the
// frame moves the window while the user drags its empty area or the cover, highlights the button
// under the pointer and puts the pointer back on a button after its action. Keyboard: Space and
// Enter press the focused button; Escape presses the window's leave button, if it names one.
class ToolWindow : public QWidget {
    Q_OBJECT
public:
    explicit ToolWindow(QWidget* parent = nullptr);

    [[nodiscard]] ToolButton* Button(int index) const;
    [[nodiscard]] bool Dragging() const { return dragging_; }
    [[nodiscard]] ToolButton* Highlighted() const { return highlighted_; }

protected:
    // Creates Shape_Button(index)/Label_Button(index) at the given design geometry.
    ToolButton* AddButton(int index, const QRect& geometry, const QString& tooltip);
    // The transparent Label_Cover over the title area: dragging it moves the window.
    void SetCover(QWidget* cover);
    // Runs after the action of a button: subclasses put the pointer back and refresh.
    virtual void OnButton(int index) = 0;
    // Puts the fill of the highlighted button back (pointer on the empty area).
    void RestoreHighlight();
    // The button that Escape presses while it is enabled (-1: none, Escape is passed on).
    void SetEscapeButton(int index) { escape_button_ = index; }
    // Paints the button with the keyboard focus in the hover colour, as the pointer does.
    void SetFocusHighlight(bool on) { focus_highlight_ = on; }

    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void StartDrag(const QPoint& globalPos);
    void Highlight(ToolButton* button);

    std::vector<ToolButton*> buttons_;
    QPointer<QWidget> cover_;
    bool dragging_ = false;
    QPoint dragOffset_;
    QPointer<ToolButton> highlighted_;
    QColor savedFill_;
    int escape_button_ = -1;
    bool focus_highlight_ = false;
};

}  // namespace kelt
