#pragma once
// The countdown shown before a capture starts: a 200 x 200 square with rounded corners (radius 40)
// in the accent colour at opacity 0.92, the number in white, 110 points bold, centred on a screen.
// Frameless, above everything, never focused and transparent for the mouse, so it neither takes
// the focus from the application being recorded nor catches its clicks. Main thread.

#include <QWidget>

class QScreen;

namespace cvl {

class CountdownPanel : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSide = 200;
    static constexpr int kRadius = 40;

    CountdownPanel();

    int number() const { return number_; }
    // Shows `n`, centred on `screen` (left where it is when there is no screen), without activating.
    void showNumber(int n, QScreen* screen);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int number_ = 0;
};

}  // namespace cvl
