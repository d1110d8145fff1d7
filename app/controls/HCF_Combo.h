// HCF_Combo: a drop-down list whose entries carry whole-number keys, with fixed keyboard rules.
#pragma once

#include <QAbstractItemView>
#include <QComboBox>
#include <QKeyEvent>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>

namespace kelt {

class HCF_Combo final : public QObject {
    Q_OBJECT
public:
    explicit HCF_Combo(QObject* parent = nullptr);

    // Binds the wrapper to `box` once; later calls are ignored.
    void Initialise(QComboBox* box);
    // Appends an entry with the text `text` and the key `index`.
    void AddItem(std::int32_t index, const QString& text);
    // Removes every entry.
    void DellAll();
    // Selects the entry with key `key` as a click would. Without such an entry a message is shown
    // and run-time error 9 is raised; the selection stays.
    void SetValue(std::int32_t key);

    [[nodiscard]] std::int32_t Current() const { return current_; }
    [[nodiscard]] std::int32_t Previous() const { return previous_; }
    [[nodiscard]] QComboBox* Box() const { return box_; }
    [[nodiscard]] static QString DataClass() { return QStringLiteral("HCF_Combo"); }

signals:
    void Change(std::int32_t index);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Click(int position);
    void Select(int position);
    [[nodiscard]] int PositionOf(std::int32_t key) const;
    // True for a key the dropped-down list swallows.
    [[nodiscard]] static bool ListKey(const QKeyEvent& key);

    QPointer<QComboBox> box_;
    // The box and its list as plain objects: the filter compares against these, since events
    // still reach it while they are being destroyed, when they are a QComboBox no longer.
    QPointer<QObject> box_object_;
    QPointer<QObject> list_object_;
    std::int32_t current_ = 0;
    std::int32_t previous_ = 0;
};

}  // namespace kelt
