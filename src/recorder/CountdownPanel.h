#pragma once
// The countdown shown before a capture starts: a 200 x 200 square with rounded corners (radius 40)
// in the accent colour at opacity 0.92, the number in white, 110 points bold in a rounded face
// where one is installed, centred on a screen. Main thread.
//
// It must neither take the focus from the application being recorded nor catch its clicks: the
// window is kept away from the window manager (a frame would take the clicks), never focused, and
// has an empty input shape, so a click on it reaches the window below.
//
// X11 shows a window translucent only while a compositing manager runs. Without one, the rounded
// corners are cut out of the window (the X Shape extension), so the window below shows there, and
// the screen under the square is grabbed before it first shows and drawn under the translucent
// fill; that picture is the screen as it was when the countdown began.

#include <QPixmap>
#include <QWidget>

class QScreen;

namespace cvl {

class CountdownPanel : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSide = 200;
    static constexpr int kRadius = 40;

    // `translucent`: whether a compositing manager shows translucent windows (decided once, as the
    // window's kind of picture depends on it).
    explicit CountdownPanel(bool translucent);

    int number() const { return number_; }
    bool translucent() const { return translucent_; }
    // Shows `n`, centred on `screen` (left where it is when there is no screen), without activating.
    void showNumber(int n, QScreen* screen);

    // The face of the number: the first rounded face installed, else the bold application face.
    static QFont numberFont();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int number_ = 0;
    bool translucent_ = true;
    QPixmap below_;  // the screen under the square, without a compositing manager
};

}  // namespace cvl
