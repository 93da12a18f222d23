#pragma once
// Lets the user drag out the rectangle of the screen to record. pick() covers one display with an
// overlay: a purple veil with the dragged rectangle cut out of it, its outline and size, and an
// instruction; it answers the rectangle in points of that display (origin at its top-left corner)
// or nothing when the user presses Escape.
//
// X11 shows a translucent window only while a compositing manager runs; then the overlay is such a
// window and the hole is transparent. Without one, the screen is grabbed first and the picture is
// painted under the veil, the hole showing it undimmed. Main thread.

#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/Screens.h"

class QScreen;

namespace cvl {

// The overlay's view: the drag, the drawing and Escape. Usable on its own at any size (tests).
class AreaView : public QWidget {
    Q_OBJECT

public:
    static constexpr double kMinimumSide = 40;
    static constexpr double kLabelGap = 22;    // from the rectangle's lower edge to the label's baseline box
    static constexpr double kLabelMargin = 4;  // the label keeps this far from the bottom of the screen
    static constexpr double kInstructionTop = 80;

    using Done = std::function<void(std::optional<ScreenRect>)>;

    // `background`: the screen's picture when no compositing manager runs; null otherwise.
    explicit AreaView(QPixmap background = {}, QWidget* parent = nullptr);

    // Called at most once: with the dragged rectangle, or with nothing after Escape.
    Done done;

    const QRectF& dragged() const { return rect_; }
    bool translucent() const { return background_.isNull(); }

    // The rectangle between the drag's start and `p`, cut to the bounds (no size when nothing is left).
    static QRectF dragRect(QPointF start, QPointF p, QSizeF bounds);
    // The size label's text: " 640 × 360 " (whole points, cut towards zero).
    static QString sizeLabel(const QRectF& r);
    static QString instruction();
    // The system purple of the veil, the outline and the label backgrounds.
    static QColor purple();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void finish(std::optional<ScreenRect> answer);

    QPixmap background_;
    std::optional<QPointF> start_;
    QRectF rect_;
};

namespace AreaPicker {

// Covers the display with the overlay and answers the dragged area, or nothing after Escape or when
// no screen carries the display.
QCoro::Task<std::optional<ScreenRect>> pick(std::uint32_t displayID);

// The overlay of the pick under way; null otherwise.
AreaView* window();

// The screen that shows a display: the one named like its RandR output.
QScreen* screenFor(std::uint32_t displayID);

// Whether a compositing manager runs on the X screen (the _NET_WM_CM_S<n> selection has an owner).
bool compositing();

}  // namespace AreaPicker

}  // namespace cvl
