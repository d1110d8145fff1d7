// ClockGauge: the analog clock face of the device clock window, drawn by the program.
#pragma once

#include <QString>
#include <QWidget>

namespace kelt {

// A round dial with an hour scale 0 to 12 and a minute and second scale 0 to 60 over the full
// circle, three needles (0 hours, 1 minutes, 2 seconds) and a caption ("AM"/"PM") in the face.
class ClockGauge final : public QWidget {
    Q_OBJECT
public:
    explicit ClockGauge(QWidget* parent = nullptr);

    // Needle 0 takes 0 to 12, needles 1 and 2 take 0 to 60.
    void SetNeedle(int needle, double value);
    [[nodiscard]] double Needle(int needle) const;
    void SetCaption(const QString& caption);
    [[nodiscard]] const QString& Caption() const { return caption_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void Describe();

    double needles_[3] = {0, 0, 0};
    QString caption_;
};

}  // namespace kelt
