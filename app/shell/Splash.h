// Splash: the start-up window shown while the program finds its interface.
#pragma once

#include <QWidget>

namespace kelt {

class Splash final : public QWidget {
    Q_OBJECT
public:
    explicit Splash(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace kelt
