/*
 * Runs one rectangle pick on an overlay that covers a screen and hands the result to a waiting
 * coroutine. pick() finds the Qt screen, grabs its picture if no compositing manager runs, then
 * shows an AreaView and suspends. Mouse events turn the drag into rect_, which paintEvent() draws;
 * a large enough release, or Escape, goes through finish() to the done handler, which closes the
 * overlay and passes the answer on. Whether the background is null decides how the view paints.
 */
#include "recorder/AreaPicker.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "store/Await.h"
#include "ui/Typography.h"

namespace cvl {

namespace {

QPointer<AreaView>& current() {
    // Empties itself when the overlay is deleted, so window() cannot return a dangling pointer.
    static QPointer<AreaView> view;
    return view;
}

// Sizes in points of the screen, which on X11 are its pixels.
QFont labelFont(int pixels, bool digits) {
    QFont f = QGuiApplication::font();
    f.setPixelSize(pixels);
    f.setWeight(QFont::DemiBold);
    return digits ? monospacedDigits(f) : f;
}

// Text on a purple box whose top-left corner is `topLeft`.
void drawTag(QPainter& p, const QString& text, const QFont& font, QPointF topLeft) {
    const QFontMetricsF m(font);
    // The box adds no padding at the sides; the spaces at both ends of the label texts provide it.
    const QRectF box(topLeft, QSizeF(m.horizontalAdvance(text), m.height()));
    p.fillRect(box, AreaView::purple());
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, text);
}

}  // namespace

AreaView::AreaView(QPixmap background, QWidget* parent) : QWidget(parent), background_(std::move(background)) {
    setObjectName(QStringLiteral("areaPicker"));
    setAccessibleName(instruction().trimmed());
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(false);
    setCursor(Qt::CrossCursor);
    if (translucent()) setAttribute(Qt::WA_TranslucentBackground);
}

QColor AreaView::purple() { return QColor::fromRgbF(0.69f, 0.32f, 0.87f); }

QString AreaView::instruction() { return QStringLiteral("  Drag to choose the area to record. Esc cancels.  "); }

QString AreaView::sizeLabel(const QRectF& r) {
    return QStringLiteral(" %1 × %2 ")
        .arg(static_cast<long long>(std::trunc(r.width())))
        .arg(static_cast<long long>(std::trunc(r.height())));
}

// Works for a drag in any direction: from (100, 100) to (-20, 50) the raw rectangle is 120 × 50 at
// (-20, 50), and the cut leaves 100 × 50 at (0, 50).
QRectF AreaView::dragRect(QPointF start, QPointF p, QSizeF bounds) {
    const QRectF r(std::min(p.x(), start.x()), std::min(p.y(), start.y()), std::abs(p.x() - start.x()),
                   std::abs(p.y() - start.y()));
    const QRectF cut = r.intersected(QRectF(QPointF(0, 0), bounds));
    return cut.isValid() ? cut : QRectF();
}

void AreaView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF bounds(rect());
    QColor veil = purple();
    veil.setAlphaF(0.22f);
    if (translucent()) {
        // Source mode writes the veil's alpha straight into the window instead of blending it with
        // what is there.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(bounds, veil);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    } else {
        p.drawPixmap(0, 0, background_);
        p.fillRect(bounds, veil);
    }

    if (rect_.width() > 0 && rect_.height() > 0) {
        if (translucent()) {
            p.setCompositionMode(QPainter::CompositionMode_Source);
            // Blending a transparent colour would change nothing; replacing the pixels is what
            // opens the hole in the veil.
            p.fillRect(rect_, Qt::transparent);
            p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        } else {
            // The source rectangle is in the pixmap's own pixels: at ratio 2, x 100 and width 200
            // become x 200 and width 400.
            const qreal ratio = background_.devicePixelRatio();
            p.drawPixmap(rect_, background_,
                         QRectF(rect_.x() * ratio, rect_.y() * ratio, rect_.width() * ratio, rect_.height() * ratio));
        }
        p.setPen(QPen(purple(), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRect(rect_);

        const QFont font = labelFont(13, true);
        const qreal h = QFontMetricsF(font).height();
        // Just below the rectangle's lower edge, never closer than 4 points to the screen's bottom.
        const qreal bottom = std::min(rect_.bottom() + kLabelGap, bounds.height() - kLabelMargin);
        // On a screen 1080 high with a rectangle ending at 1070, bottom is 1076 instead of 1092,
        // so the label moves up over the rectangle.
        drawTag(p, sizeLabel(rect_), font, QPointF(rect_.left(), bottom - h));
    }

    const QFont font = labelFont(15, false);
    const QFontMetricsF m(font);
    const QString text = instruction();
    drawTag(p, text, font, QPointF((bounds.width() - m.horizontalAdvance(text)) * 0.5, kInstructionTop - m.height()));
}

// Only the primary button picks; a drag with another button leaves the overlay as it is.
void AreaView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    start_ = event->position();
    rect_ = QRectF();
    update();
}

void AreaView::mouseMoveEvent(QMouseEvent* event) {
    if (!start_ || !(event->buttons() & Qt::LeftButton)) return;
    rect_ = dragRect(*start_, event->position(), QSizeF(size()));
    update();
}

void AreaView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    if (start_) rect_ = dragRect(*start_, event->position(), QSizeF(size()));
    // Measured after the cut to the view: 300 × 39 is dropped, and the overlay stays up for
    // another drag.
    if (rect_.width() >= kMinimumSide && rect_.height() >= kMinimumSide) {
        finish(ScreenRect{rect_.x(), rect_.y(), rect_.width(), rect_.height()});
        return;
    }
    rect_ = QRectF();
    update();
}

void AreaView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        finish(std::nullopt);
        return;
    }
    QWidget::keyPressEvent(event);
}

// Takes the handler out of done before calling it, so a second call finds nothing to run and the
// answer is given once.
void AreaView::finish(std::optional<ScreenRect> answer) {
    Done d = std::exchange(done, nullptr);
    if (d) d(answer);
}

namespace AreaPicker {

AreaView* window() { return current().data(); }

// Goes from display id to output name to Qt screen, matching the two lists by name; a listing that
// throws counts as no screen.
QScreen* screenFor(std::uint32_t displayID) {
    std::optional<CapturableDisplay> display;
    try {
        for (const auto& d : getShareableContent(true, true).displays) {
            if (d.displayID == displayID) display = d;
        }
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!display) return nullptr;
    for (QScreen* s : QGuiApplication::screens()) {
        if (s->name() == QString::fromStdString(display->name)) return s;
    }
    return nullptr;
}

bool compositing() { return compositingManagerRuns(); }

QCoro::Task<std::optional<ScreenRect>> pick(std::uint32_t displayID) {
    QScreen* screen = screenFor(displayID);
    if (screen == nullptr) co_return std::nullopt;
    // Grabbed before the overlay is shown, or the veil would be in the picture. A null pixmap
    // makes the view translucent.
    const QPixmap background = compositing() ? QPixmap() : screen->grabWindow(0);

    // A named awaiter: GCC 12 destroys some temporaries of a co_await expression twice.
    auto picking = answerOf<std::optional<ScreenRect>>(
        QCoreApplication::instance(), [&](std::function<void(std::optional<ScreenRect>)> answer) {
            auto* view = new AreaView(background);
            view->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
            view->setAttribute(Qt::WA_DeleteOnClose);
            view->setScreen(screen);
            view->setGeometry(screen->geometry());
            QPointer<AreaView> own(view);
            view->done = [own, answer](std::optional<ScreenRect> r) {
                if (own) {
                    own->releaseKeyboard();
                    // With WA_DeleteOnClose, close() only schedules the deletion, so the view
                    // outlives the event handler that led here.
                    own->close();
                }
                // Leaves the entry alone if a later pick has already put its own overlay there.
                if (current() == own) current() = nullptr;
                answer(r);
            };
            current() = view;
            view->show();
            view->raise();
            view->activateWindow();
            view->setFocus(Qt::ActiveWindowFocusReason);
            // Escape must reach the overlay even where the window manager does not hand it the focus.
            view->grabKeyboard();
        });
    const std::optional<ScreenRect> answer = co_await picking;
    co_return answer;
}

}  // namespace AreaPicker

}  // namespace cvl
