// HCF_Combo: keys on the entries of a combo box, the Change event and the keyboard rules.
#include "HCF_Combo.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QKeyEvent>

#include <string>

#include "core/ErrTrap.h"
#include "core/platform.h"

namespace kelt {

HCF_Combo::HCF_Combo(QObject* parent) : QObject(parent) {}

void HCF_Combo::Initialise(QComboBox* box) {
    if (box_ != nullptr || box == nullptr) {
        return;
    }
    box->setEditable(false);
    // The dropped-down list gets the keys while it is open: typing must not move it either.
    // (Asking for the list creates it; the box's filter is installed after that.)
    QAbstractItemView* list = box->view();
    list->installEventFilter(this);
    list_object_ = list;
    box_ = box;
    box_object_ = box;
    box->installEventFilter(this);
    connect(box, &QComboBox::activated, this, [this](int position) { Click(position); });
}

void HCF_Combo::AddItem(std::int32_t index, const QString& text) {
    if (box_ != nullptr) {
        // Adding entries selects none of them; only a click or Value does.
        const int selected = box_->currentIndex();
        box_->addItem(text, QVariant::fromValue<qint32>(index));
        box_->setCurrentIndex(selected);
    }
}

void HCF_Combo::DellAll() {
    if (box_ != nullptr) {
        box_->clear();
    }
}

int HCF_Combo::PositionOf(std::int32_t key) const {
    if (box_ == nullptr) {
        return -1;
    }
    for (int i = 0; i < box_->count(); ++i) {
        if (box_->itemData(i).toInt() == key) {
            return i;
        }
    }
    return -1;
}

void HCF_Combo::SetValue(std::int32_t key) {
    const int position = PositionOf(key);
    if (position < 0) {
        const std::string text = "Index value " + std::to_string(key) + " not found in list";
        ShowMessage(text, Icon::Critical, Buttons::OK, "HCF_Combo.Value (Let)");
        RaiseRuntime(kErrSubscript, text, "Subscript out of range");
    }
    Select(position);
}

void HCF_Combo::Select(int position) {
    box_->setCurrentIndex(position);
    Click(position);
}

void HCF_Combo::Click(int position) {
    if (box_ == nullptr || position < 0 || box_->itemText(position).isEmpty()) {
        return;
    }
    previous_ = current_;
    current_ = box_->itemData(position).toInt();
    emit Change(current_);
}

bool HCF_Combo::ListKey(const QKeyEvent& key) {
    switch (key.key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            return false;  // the list's own choosing and closing keys
        default:
            return true;  // typing does not search the list
    }
}

bool HCF_Combo::eventFilter(QObject* watched, QEvent* event) {
    // The box's destructor and its children's send events too (focus, hide); by then the box is a
    // plain QWidget, which qobject_cast tells, and must not be used as a combo box.
    if (watched == nullptr || (watched != box_object_ && watched != list_object_)) {
        return false;
    }
    if (watched == list_object_) {
        return event->type() == QEvent::KeyPress &&
               qobject_cast<QAbstractItemView*>(watched) != nullptr &&
               ListKey(*static_cast<QKeyEvent*>(event));
    }
    if (qobject_cast<QComboBox*>(watched) == nullptr) {
        return false;
    }
    switch (event->type()) {
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            if (box_->currentIndex() >= 0) {
                previous_ = box_->currentData().toInt();
            }
            return false;
        case QEvent::KeyPress:
            break;
        default:
            return false;
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    const int position = box_->currentIndex();
    switch (key->key()) {
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            return false;  // focus keys move the focus as in every other control
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter moves on to the next control, as Tab would; the key itself goes on too.
            if (QWidget* window = box_->window(); window != nullptr) {
                QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
                QApplication::sendEvent(window, &tab);
            }
            return false;
        case Qt::Key_Escape: {
            const int back = PositionOf(previous_);
            if (previous_ != 0 && back >= 0) {
                Select(back);
            }
            return true;
        }
        case Qt::Key_Left:
        case Qt::Key_Up:
            if (position > 0) {
                Select(position - 1);
            }
            return true;
        case Qt::Key_Right:
        case Qt::Key_Down:
            if (position + 1 < box_->count()) {
                Select(position + 1);
            }
            return true;
        default:
            return true;  // typing cannot move the list
    }
}

}  // namespace kelt
