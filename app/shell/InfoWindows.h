// InfoWindows: Node_Info (the connected node's identity) and Help_About (the versions and the
// maker's details). Both close on a click anywhere inside them.
#pragma once

#include <QLabel>
#include <QWidget>

#include <cstdint>
#include <string>

#include "HCF_Form.h"

namespace kelt {

// A small fixed window that closes when clicked; children that should not close it say so.
class ClickCloseWindow : public QWidget, public FormWindow {
    Q_OBJECT
public:
    ClickCloseWindow(const QString& name, const QString& caption, const QSize& size);
    [[nodiscard]] QWidget* Widget() override { return this; }
    [[nodiscard]] QString FormName() const override { return objectName(); }

protected:
    QLabel* AddLabel(const QString& name, const QString& text, const QRect& at, const QFont& font,
                     Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter,
                     QWidget* parent = nullptr);
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A click on `widget` does something else than closing.
    virtual bool Clicked(QObject* widget) {
        (void)widget;
        return false;
    }
};

class Node_Info final : public ClickCloseWindow {
    Q_OBJECT
public:
    explicit Node_Info(QWidget* parent = nullptr);
    void SetControl(HCF_Form* host) override;

    // The identifier text: the first five and the last eleven characters of the hexadecimal
    // text, joined by " : " (they overlap for identifiers shorter than six bytes).
    [[nodiscard]] static std::string IdentifierText(const std::string& hex);
    // "Build 57", or "No Build N°" for a negative build number.
    [[nodiscard]] static std::string BuildText(std::int32_t build);

private:
    void Initialise();
    void FitTitle();
    void AlignFirmware();

    HCF_Form* host_ = nullptr;
    QLabel* title_;
    QLabel* serial_;
    QLabel* hardware_;
    QLabel* firmware_;
    QLabel* identifier_;
};

class Help_About final : public ClickCloseWindow {
    Q_OBJECT
public:
    explicit Help_About(QWidget* parent = nullptr);
    void SetControl(HCF_Form* host) override { host_ = host; }
    // The two version lines as shown: the program's and the USB link library's.
    [[nodiscard]] QString VersionLines() const;

protected:
    bool Clicked(QObject* widget) override;

private:
    void FormLoad();

    HCF_Form* host_ = nullptr;
    QLabel* program_version_;
    QLabel* api_version_;
    QLabel* web_link_;
};

}  // namespace kelt
