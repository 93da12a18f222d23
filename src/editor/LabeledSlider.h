#pragma once
// A titled slider with its value text, as every inspector panel uses it: a row
// with the title on the left and the value text on the right, and under it a
// continuous slider over `range`.
//
// The shown value comes from the model through setValue(): the text shows it
// unclamped, the knob sits at it clamped into the range. Moving the slider
// emits valueEdited() with a value inside the range and changes nothing by
// itself; the owner writes it to the model, whose change comes back through
// setValue(). The slider's objectName is the given identifier, else the title;
// its accessible name is the title.

#include <functional>
#include <optional>

#include <QLabel>
#include <QSlider>
#include <QWidget>

namespace cvl {

class LabeledSlider : public QWidget {
    Q_OBJECT
public:
    using Format = std::function<QString(double)>;

    // Slider positions over the range; enough that a 10-minute recording moves in
    // 0.06 s steps.
    static constexpr int steps = 10000;

    LabeledSlider(const QString& title, double lower, double upper, Format format,
                  std::optional<QString> id = std::nullopt, QWidget* parent = nullptr);

    double value() const { return value_; }
    // Shows `value` (text unclamped, knob clamped); emits nothing.
    void setValue(double value);
    // A new range (the zoom editor's time range follows the recording's
    // duration).
    void setRange(double lower, double upper);
    double lower() const { return lower_; }
    double upper() const { return upper_; }

    QSlider* slider() const { return slider_; }
    QLabel* valueLabel() const { return valueText_; }

signals:
    // The user moved the slider to `value`, within the range.
    void valueEdited(double value);

private:
    void placeKnob();

    double lower_;
    double upper_;
    Format format_;
    double value_ = 0;
    QLabel* title_;
    QLabel* valueText_;
    QSlider* slider_;
};

}  // namespace cvl
