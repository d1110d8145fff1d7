// Node_Prog: the firmware upload window and the Qt file dialog behind FILE_Search.
#include "Node_Prog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include "core/ErrTrap.h"
#include "core/Text.h"
#include "nodes/COM_Node.h"
#include "shell/EventGuard.h"
#include "shell/Globals.h"
#include "shell/Look.h"
#include "shell/Pictures.h"
#include "shell/QtText.h"
#include "shell/WindowSettings.h"

namespace kelt {
namespace {

// The window's fixed size in pixels; the constructor passes it to setFixedSize, so the widget
// positions below are absolute and never reflow.
constexpr int kWidth = 405;
constexpr int kHeight = 332;
// The progress bar's outline in window pixels. Its width also sets the cycle's full bar: 365
// pixels times 12 gives 4380 units.
const QRect kOuter{20, 230, 365, 22};  // Shape_Outer, design pixels
// Converts the cycle's bar width to pixels in Draw, and pixels to the cycle's units in the
// constructor; both directions must use the same factor or a full bar would overshoot or fall
// short of the outline.
constexpr int kTwipsPerPixel = 12;     // of the design resolution
// The width handed to WrapPath when the chosen folder is laid out in Label_Path.
constexpr std::size_t kPathWidth = 50;

// The success mark: a green disc with a white tick.
QPixmap SuccessPicture(int size, qreal ratio) {
    // The pixmap holds size times ratio device pixels but is painted in logical units through
    // setDevicePixelRatio, so it stays sharp on high-density screens. For example, 48 at a ratio
    // of 2 gives 96 by 96 device pixels.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new QPixmap's content is undefined, so it is cleared to transparent before anything is
    // drawn; otherwise the disc's corners could show garbage.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Every coordinate below is a fraction of the side, so the same drawing serves any requested
    // size.
    const qreal s = size;
    p.setPen(QPen(QColor(0, 110, 0), s * 0.04));
    p.setBrush(QColor(0, 170, 0));
    p.drawEllipse(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92));
    QPainterPath tick;
    tick.moveTo(s * 0.26, s * 0.52);
    tick.lineTo(s * 0.43, s * 0.69);
    tick.lineTo(s * 0.75, s * 0.33);
    p.setPen(QPen(Qt::white, s * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
    return pixmap;
}

// The file button's picture: a page with a folded corner and an arrow going up into the node.
QPixmap FilePicture(int size, qreal ratio) {
    // Uses the same device-pixel and transparent-fill setup as SuccessPicture, so both pictures
    // scale alike.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QPainterPath page;
    page.moveTo(s * 0.22, s * 0.08);
    page.lineTo(s * 0.60, s * 0.08);
    page.lineTo(s * 0.80, s * 0.28);
    page.lineTo(s * 0.80, s * 0.92);
    page.lineTo(s * 0.22, s * 0.92);
    page.closeSubpath();
    p.setPen(QPen(QColor(60, 60, 60), s * 0.04));
    p.setBrush(Qt::white);
    p.drawPath(page);
    // These two strokes draw the folded corner's crease, from the fold's top to its inner corner
    // and across to the right edge.
    p.drawLine(QPointF(s * 0.60, s * 0.08), QPointF(s * 0.60, s * 0.28));
    p.drawLine(QPointF(s * 0.60, s * 0.28), QPointF(s * 0.80, s * 0.28));
    // Draws the arrow as a shaft and two head strokes, all meeting at the tip (0.51, 0.40) with
    // round caps so the joins look closed.
    p.setPen(QPen(QColor(0, 140, 0), s * 0.08, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(s * 0.51, s * 0.80), QPointF(s * 0.51, s * 0.40));
    p.drawLine(QPointF(s * 0.36, s * 0.54), QPointF(s * 0.51, s * 0.40));
    p.drawLine(QPointF(s * 0.66, s * 0.54), QPointF(s * 0.51, s * 0.40));
    return pixmap;
}

// A label without an accessible name of its own: assistive technology then reads its text,
// whatever it shows at the time.
QLabel* MakeLabel(QWidget* parent, const QString& name, const QString& text, const QRect& at,
                  const QFont& font) {
    // The parent takes ownership through Qt's object tree, so the returned pointer lives as long
    // as the window and must never be deleted by the caller.
    auto* label = new QLabel(text, parent);  // owned by the window
    label->setObjectName(name);
    label->setGeometry(at);
    label->setFont(font);
    return label;
}

}  // namespace

// The cycle is built with the full bar width in its own units, 365 × 12 = 4380, which Draw turns
// back into pixels.
Node_Prog::Node_Prog(QWidget* parent)
    : ToolWindow(parent), cycle_(kOuter.width() * kTwipsPerPixel) {
    setObjectName(QStringLiteral("Node_Prog"));
    setWindowTitle(QStringLiteral("Firmware Upload"));
    setFixedSize(kWidth, kHeight);
    setFocusPolicy(Qt::StrongFocus);  // takes the keys F, Alt+L and Esc (keyPressEvent, the frame)
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, look::kMainBackground);
    setPalette(palette);

    QLabel* title =
        MakeLabel(this, QStringLiteral("LabelInfo(0)"), QStringLiteral("Firmware Upload"),
                  {20, 14, 365, 40}, look::Rounded(18));
    title->setAlignment(Qt::AlignCenter);
    // This cover's rectangle encloses the title label (20,14 to 385,54) with a ten-pixel margin,
    // six pixels above and below.
    auto* cover = new QWidget(this);  // owned by this window
    cover->setGeometry(10, 4, 385, 56);
    SetCover(cover);

    MakeLabel(this, QStringLiteral("LabelInfo(4)"), QStringLiteral("File:"), {20, 70, 50, 22},
              look::Plain(10, true));
    label_file_ = MakeLabel(this, QStringLiteral("Label_File"), QString(), {75, 70, 310, 22},
                            look::Plain(10));
    MakeLabel(this, QStringLiteral("LabelInfo(5)"), QStringLiteral("Path:"), {20, 96, 50, 22},
              look::Plain(10, true));
    // This placeholder is shown centred until SelectProgFile replaces it with the chosen folder
    // and switches the label to left and top alignment.
    label_path_ =
        MakeLabel(this, QStringLiteral("Label_Path"), QStringLiteral(" - Select -                "),
                  {20, 118, 370, 20}, look::Plain(8.5));
    label_path_->setAlignment(Qt::AlignCenter);
    label_path_->setWordWrap(true);

    label_status_ =
        MakeLabel(this, QStringLiteral("LabelStatus"), QStringLiteral(" Select a file load"),
                  {20, 180, 365, 44}, look::Plain(10, true));
    label_status_->setAlignment(Qt::AlignCenter);
    label_status_->setWordWrap(true);

    // Shape_Outer only marks the bar's full extent. The green fill is a separate sibling widget
    // that Draw places inside it.
    shape_outer_ = new QFrame(this);  // owned by this window
    shape_outer_->setObjectName(QStringLiteral("Shape_Outer"));
    shape_outer_->setGeometry(kOuter);
    shape_outer_->setFrameStyle(QFrame::Box | QFrame::Plain);
    shape_outer_->setAccessibleName(QStringLiteral("Progress"));
    // shape_inner_ is a child of the window, not of the frame. Draw therefore positions it in
    // window coordinates, offset from the frame's geometry.
    shape_inner_ = new QWidget(this);  // owned by this window
    shape_inner_->setObjectName(QStringLiteral("Shape_Inner"));
    shape_inner_->setAutoFillBackground(true);
    QPalette green = shape_inner_->palette();
    green.setColor(QPalette::Window, QColor(0, 192, 0));
    shape_inner_->setPalette(green);
    // The fill stays hidden until the cycle's view asks for the bar.
    shape_inner_->hide();

    image_success_ = new QLabel(this);  // owned by this window
    image_success_->setObjectName(QStringLiteral("ImageSuccess"));
    image_success_->setGeometry(24, 267, 48, 48);
    image_success_->setPixmap(SuccessPicture(48, devicePixelRatioF()));
    image_success_->setAccessibleName(QStringLiteral("Upload succeeded"));
    image_success_->hide();

    // Button indices matter: 1 is File and 0 is Leave. OnButton, ButtonClick, keyPressEvent and
    // Draw all address the buttons by these numbers.
    ToolButton* file = AddButton(1, {90, 266, 145, 50}, QStringLiteral(" File "));
    file->SetCaption(QStringLiteral("File"));
    file->SetPicture(FilePicture(26, devicePixelRatioF()));
    file->setAccessibleName(QStringLiteral("File"));
    ToolButton* leave = AddButton(0, {245, 266, 145, 50}, QStringLiteral(" Leave "));
    leave->SetCaption(QStringLiteral("Leave"));
    leave->SetPicture(pictures::Draw(pictures::Kind::Close, 26, devicePixelRatioF()));
    leave->setAccessibleName(QStringLiteral("Leave"));
    // Escape presses button 0, so it leaves through close() and closeEvent's refusal while an
    // upload is polled.
    SetEscapeButton(0);

    timer_ = new QTimer(this);  // owned by this window
    timer_->setObjectName(QStringLiteral("TimerUpdate"));
    // The poll interval comes from the shared timings. The timer is started and stopped only in
    // Draw, following the cycle's view.
    timer_->setInterval(Shared().timings.upload_poll);
    connect(timer_, &QTimer::timeout, this, [this] { TimerUpdateTimer(); });

    // The form-load scaling runs inside Handle under its form name, so a failure there is reported
    // with that name.
    RunWindowEvent([this] { Handle("Node_Prog.Form_Load", [this] { ScaleForm(this); }); });
}

Node_Prog::~Node_Prog() {
    // This releases a wait cursor the window still holds. SetBusyCursor does nothing when none is
    // held, so destruction never pops another window's cursor.
    SetBusyCursor(false);
}

// Without data the host pointer is still kept but node_ stays null. SelectProgFile then reports
// that there is no node, and TimerUpdateTimer does nothing.
void Node_Prog::SetControl(HCF_Form* host) {
    Handle("Node_Prog.Control (Set)", [this, host] {
        host_ = host;
        if (!host->DataIsSet()) {
            return;
        }
        node_ = host->RequireData<COM_Node>("COM_Node");
    });
}

// This mirrors closeEvent: the host may unload the form only when the poll timer is stopped.
bool Node_Prog::QueryUnload() {
    // Leaving is possible only while no upload is being polled.
    return !timer_->isActive();
}

void Node_Prog::closeEvent(QCloseEvent* event) {
    // A close requested during an upload is ignored and the window stays open. The Leave button
    // and Escape reach this same check.
    if (timer_->isActive()) {
        event->ignore();
        return;
    }
    // The wait cursor is dropped before the base class closes the window.
    SetBusyCursor(false);
    ToolWindow::closeEvent(event);
}

void Node_Prog::keyPressEvent(QKeyEvent* event) {
    // The keyboard's way to the two buttons: F (or Alt+F) picks a file, Alt+L leaves (as Escape
    // does through the frame).
    const auto press = [this](int index) {
        // A key presses a button only if it exists and is enabled, so the keyboard obeys the same
        // enabling that Draw takes from the view.
        if (ToolButton* button = Button(index); button != nullptr && button->isEnabled()) {
            OnButton(index);
        }
    };
    const bool alt = (event->modifiers() & Qt::AltModifier) != 0;
    if (event->key() == Qt::Key_F || (alt && event->key() == Qt::Key_F)) {
        press(1);
    } else if (alt && event->key() == Qt::Key_L) {
        press(0);
    } else {
        // Every other key goes to the base class, which handles Escape for the frame.
        ToolWindow::keyPressEvent(event);
    }
}

void Node_Prog::OnButton(int index) {
    RunWindowEvent([this, index] { ButtonClick(index); });
}

void Node_Prog::ButtonClick(int index) {
    Handle("Node_Prog.Button_Click", [this, index] {
        switch (index) {
            case 0:
                // close() goes through closeEvent, so Leave has no effect while the timer polls.
                close();
                return;
            case 1:
                // After a pick, or a cancelled dialog, the cursor returns to the File button if
                // the window is shown, and the buttons and display are refreshed from the cycle.
                SelectProgFile();
                if (isVisible()) {
                    CursorToControl(Button(1));
                }
                cycle_.UpdateButtons();
                Draw();
                break;
            default:
                break;
        }
    });
}

void Node_Prog::SelectProgFile() {
    Handle("Node_Prog.SelectProgFile",
           [this] {
               // Guards the node_ dereferences further down in this handler.
               if (node_ == nullptr) {
                   RaiseLocal("No node to load the file into");
               }
               // The default search folder is the program's own folder in native separators, used
               // while no FlashDir setting exists.
               const std::string program_folder =
                   QDir::toNativeSeparators(QCoreApplication::applicationDirPath()).toStdString();
               FILE_Search search;
               search.AddFilter("Field Updates ", "FUD");
               search.AddFilter("Flash Files ", "NIP");
               search.AddFilter("All Files ", "*");
               // Of these flags, only kAllowMultiSelect and kNoDereferenceLinks are read by
               // QtFileDialogRunner::Run.
               search.AddOption(file_option::kExplorer | file_option::kLongNames |
                                file_option::kOverwritePrompt | file_option::kNoDereferenceLinks |
                                file_option::kHideReadOnly | file_option::kAllowMultiSelect |
                                file_option::kNoPlacesBar);
               search.Caption("Firmware Upload File");
               search.FilePath(ReadTextSettingOf("FlashDir", program_folder));
               // A runner that is already installed is kept, and the Qt dialog is installed only
               // when none is.
               if (!FileDialogRunnerInstalled()) {
                   (void)InstallFileDialogRunner(std::make_unique<QtFileDialogRunner>());
               }
               search.Search(this, true);
               // When nothing is chosen, the labels, the setting and the cycle are left as they
               // were.
               if (search.FileCount() == 0) {
                   return;
               }
               const std::string folder = search.FilePath();
               // The chosen folder is remembered so the next search opens there.
               WriteTextSettingOf("FlashDir", folder);
               // Several files may be selected, but only the name at index 1 is uploaded.
               const std::string name = search.FileName(1);
               full_path_ = FullPath(folder, name);

               label_file_->setText(Q(name));
               label_path_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
               // The folder as it ends up in the full path, with its final separator.
               label_path_->setText(Q(WrapPath(FullPath(folder, ""), kPathWidth)));
               // After wrapping, the label's height is set to what its text needs at its fixed
               // width, so long folders are not clipped.
               label_path_->resize(label_path_->width(),
                                   label_path_->heightForWidth(label_path_->width()));

               // The previous upload's result goes first: a box on this file must not show
               // beside its "Upload Complete".
               cycle_.Clear();
               Draw();
               // The firmware before, for the report: a node that did not take the file still
               // confirms it.
               const FirmwareSeen before{node_->FirmwareVer(), node_->FirmwareBuild()};
               // Starts loading the file into the node. The cycle is started afterwards, with the
               // earlier firmware, so its polls compare against what the node ran before.
               node_->ReProgram(full_path_);
               cycle_.Start(before);
               // This Draw starts the poll timer whenever the started cycle's view asks for it.
               Draw();
           },
           {PassOn({0x1107, 0x1108})});
}

void Node_Prog::TimerUpdateTimer() {
    RunWindowTick([this] {
        // Without a node there is nothing to poll, and the tick leaves the cycle and display
        // unchanged.
        if (node_ == nullptr) {
            return;
        }
        NodeProgTarget target(*node_);
        // Each tick advances the cycle by one poll, then shows its new view before any beep or
        // close request.
        const UploadStep step = cycle_.Poll(target);
        Draw();
        if (step.beep) {
            QApplication::beep();
        }
        // A close code from the cycle is passed to the host only if one was set by SetControl.
        if (step.close_code.has_value() && host_ != nullptr) {
            host_->BugOut(*step.close_code);
        }
    });
}

void Node_Prog::SetBusyCursor(bool busy) {
    // Keeps Qt's override-cursor stack balanced: each setOverrideCursor is matched by exactly one
    // restoreOverrideCursor. Without this check, two busy calls in a row would need two restores.
    if (busy == busy_cursor_) {
        return;
    }
    busy_cursor_ = busy;
    if (busy) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
        QApplication::restoreOverrideCursor();
    }
}

void Node_Prog::Draw() {
    const UploadView& view = cycle_.View();
    label_status_->setText(Q(view.status));
    label_status_->setAlignment(view.status_centred ? Qt::AlignCenter
                                                    : Qt::AlignLeft | Qt::AlignVCenter);
    label_status_->setVisible(view.status_visible);
    if (view.bar_visible) {
        const QRect outer = shape_outer_->geometry();
        // Rounds the cycle's units to the nearest pixel. For example, 2190 gives (2190 + 6) / 12 =
        // 182 pixels, and a full 4380 gives 365, the outline's width.
        const int width = (view.bar_width + kTwipsPerPixel / 2) / kTwipsPerPixel;
        // The fill sits one pixel inside the frame's border on each side, so it is 2 pixels
        // narrower and shorter. std::max keeps a bar under 2 pixels from getting a negative width.
        shape_inner_->setGeometry(outer.x() + 1, outer.y() + 1, std::max(width - 2, 0),
                                  outer.height() - 2);
        shape_inner_->show();
    } else {
        shape_inner_->hide();
    }
    image_success_->setVisible(view.success_visible);
    SetBusyCursor(view.busy_cursor);
    Button(0)->setEnabled(view.leave_enabled);
    Button(1)->setEnabled(view.file_enabled);
    // The timer is started only when stopped and stopped only when running, so a redraw never
    // restarts the interval of a poll already under way.
    if (view.timer_running && !timer_->isActive()) {
        timer_->start();
    } else if (!view.timer_running && timer_->isActive()) {
        timer_->stop();
    }
    // Runs after the enabling above, so the highlight is restored against the buttons' final
    // state.
    RestoreHighlight();
}

// ---- The Qt file dialog ----------------------------------------------------------------------

FileDialogResult QtFileDialogRunner::Run(const FileDialogRequest& request) {
    // The request carries its owner as an untyped pointer; FILE_Search is given the window itself
    // (search.Search(this, ...)), so it is cast back to a widget.
    auto* owner = static_cast<QWidget*>(request.owner);
    QFileDialog dialog(owner, Q(request.title), Q(request.folder));
    dialog.setObjectName(QStringLiteral("FILE_Search"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Multi-select becomes ExistingFiles; otherwise exactly one existing file can be chosen. Save
    // mode is never used.
    dialog.setFileMode((request.flags & file_option::kAllowMultiSelect) != 0
                           ? QFileDialog::ExistingFiles
                           : QFileDialog::ExistingFile);
    if ((request.flags & file_option::kNoDereferenceLinks) != 0) {
        dialog.setOption(QFileDialog::DontResolveSymlinks);
    }
    const QStringList filters = DialogFilters(request.filters);
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
        // The dialog keeps its filters with white space simplified; select it in that form.
        dialog.selectNameFilter(dialog.nameFilters().first());
    }
    // Centring is arranged just before exec, so it applies to this dialog.
    CentreNextWindow(owner, request.centre_on_screen);
    // A rejected dialog returns the default result, the same as DialogChoice gives for an empty
    // choice.
    if (dialog.exec() != QDialog::Accepted) {
        return {};
    }
    return DialogChoice(dialog.selectedFiles());
}

QStringList DialogFilters(const std::vector<FileFilter>& filters) {
    QStringList texts;
    for (const FileFilter& filter : filters) {
        // The description is used exactly as given, trailing spaces included, so "Field Updates "
        // yields two spaces before the parenthesis. Qt simplifies these, which is why Run
        // reselects the first filter from the dialog's own list.
        texts << QStringLiteral("%1 (%2)").arg(Q(filter.description), Q(filter.pattern));
    }
    return texts;
}

FileDialogResult DialogChoice(const QStringList& files) {
    if (files.isEmpty()) {
        return {};
    }
    FileDialogResult result;
    result.accepted = true;
    // Native separators first, so the search below finds kPathSeparator in the platform's form.
    const QString first = QDir::toNativeSeparators(files.first());
    // For example, "C:\\dir\\a.fud" gives a cut of 6 and the folder "C:\\dir". "C:\\a.fud" gives 2
    // and "C:". "/a.fud" gives 0, so the folder falls back to the separator itself.
    const qsizetype cut = first.lastIndexOf(QChar::fromLatin1(kPathSeparator));
    // The folder without its final separator, as the dialog names it ("C:" for a drive's
    // root); the root of a single-rooted file system stays "/".
    const QString folder = cut > 0 ? first.left(cut) : QString(QChar::fromLatin1(kPathSeparator));
    result.folder = folder.toStdString();
    // The folder comes from the first file only, while a name is kept for every file chosen.
    for (const QString& file : files) {
        result.names.push_back(QFileInfo(file).fileName().toStdString());
    }
    return result;
}

}  // namespace kelt
