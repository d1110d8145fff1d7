// Node_Prog: the firmware upload window: picks a firmware file and draws the upload's poll
// cycle (UploadCycle) while the link library loads it into the node.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <vector>

#include "shell/HCF_Form.h"
#include "shell/ToolWindow.h"
#include "tools/FILE_Search.h"
#include "tools/UploadCycle.h"

namespace kelt {

class COM_Node;

class Node_Prog final : public ToolWindow, public FormWindow {
    Q_OBJECT
public:
    explicit Node_Prog(QWidget* parent = nullptr);
    ~Node_Prog() override;

    // FormWindow
    [[nodiscard]] QWidget* Widget() override { return this; }
    [[nodiscard]] QString FormName() const override { return QStringLiteral("Node_Prog"); }
    void SetControl(HCF_Form* host) override;
    bool QueryUnload() override;

    [[nodiscard]] const UploadCycle& Cycle() const { return cycle_; }
    [[nodiscard]] QTimer* TimerUpdate() const { return timer_; }

protected:
    void OnButton(int index) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void ButtonClick(int index);
    void SelectProgFile();
    void TimerUpdateTimer();
    // Shows what the cycle says: texts, bar, picture, cursor, buttons, timer.
    void Draw();
    void SetBusyCursor(bool busy);

    HCF_Form* host_ = nullptr;
    COM_Node* node_ = nullptr;
    std::string full_path_;
    UploadCycle cycle_;
    QTimer* timer_;
    QLabel* label_file_;
    QLabel* label_path_;
    QLabel* label_status_;
    QFrame* shape_outer_;
    QWidget* shape_inner_;
    QLabel* image_success_;
    bool busy_cursor_ = false;
};

// The Qt file dialog behind FILE_Search (the platform's own dialog where Qt has one).
class QtFileDialogRunner final : public FileDialogRunner {
public:
    FileDialogResult Run(const FileDialogRequest& request) override;
};

// The dialog's name filters, in order: "description (pattern)".
[[nodiscard]] QStringList DialogFilters(const std::vector<FileFilter>& filters);
// What the dialog's chosen files (Qt's form, "/" separators) give FILE_Search: the folder of
// the first in the platform's form without its final separator ("/" for the root, "C:" for a
// drive's root) and every file's name; nothing chosen is a cancel.
[[nodiscard]] FileDialogResult DialogChoice(const QStringList& files);

}  // namespace kelt
