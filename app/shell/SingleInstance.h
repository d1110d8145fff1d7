// SingleInstance: lets one copy of the program run per user and brings it forward when a second
// copy starts.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace kelt {

class SingleInstance final : public QObject {
    Q_OBJECT
public:
    // key: names the lock file and the local socket (one per user and program).
    explicit SingleInstance(QString key, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Tries to become the running copy. False when another copy holds the lock.
    [[nodiscard]] bool Claim();
    // Asks the running copy to bring its main window forward; false when it cannot be reached.
    bool ActivateRunning();

    // Run in the running copy whenever a later copy asks it to come forward.
    void OnActivate(std::function<void()> activate) { activate_ = std::move(activate); }

    // The default key: "kelt-" and the user's name.
    [[nodiscard]] static QString DefaultKey();

private:
    void Serve();

    QString key_;
    std::unique_ptr<QLockFile> lock_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> activate_;
};

// Brings `window` to the front, restoring it when it is minimised.
void BringForward(QWidget* window);

}  // namespace kelt
