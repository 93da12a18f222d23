/*
 * Paints one number on a rounded square in a frameless window that takes no input. The constructor
 * fixes how the corners are made: by alpha, or by a window mask. showNumber() stores the number,
 * places the window and, in the mask case, copies the screen beneath; paintEvent() then builds the
 * picture from those members. showNumber() may be called again for each number while the panel
 * stays up, and the copy is then kept.
 */
#include "recorder/CountdownPanel.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>

#include "ui/Brand.h"

namespace cvl {

namespace {

// In the widget's own coordinates, so the mask and the painted fill share one outline.
QPainterPath square() {
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, CountdownPanel::kSide, CountdownPanel::kSide), CountdownPanel::kRadius,
                        CountdownPanel::kRadius);
    return path;
}

}  // namespace

CountdownPanel::CountdownPanel(bool translucent)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::BypassWindowManagerHint |
                           Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus),
      translucent_(translucent) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(kSide, kSide);
    setObjectName(QStringLiteral("countdown"));
    if (translucent_) {
        setAttribute(Qt::WA_TranslucentBackground);
    } else {
        // Pixels outside the rounded square are not part of the window at all.
        setMask(QRegion(square().toFillPolygon().toPolygon()));
    }
}

QFont CountdownPanel::numberFont() {
    QFont font = QGuiApplication::font();
    static const char* const rounded[] = {"SF Pro Rounded",   "Nunito",    "Varela Round", "M PLUS Rounded 1c",
                                          "Rounded Mplus 1c", "Comfortaa", "Quicksand",    "Arial Rounded MT Bold",
                                          "Manjari"};
    const QStringList installed = QFontDatabase::families();
    for (const char* family : rounded) {
        if (installed.contains(QString::fromUtf8(family), Qt::CaseInsensitive)) {
            font.setFamily(QString::fromUtf8(family));
            break;
        }
    }
    font.setPixelSize(110);  // points of the screen, which on X11 are its pixels
    font.setBold(true);
    return font;
}

void CountdownPanel::showNumber(int n, QScreen* screen) {
    number_ = n;
    setAccessibleName(QString::number(n));
    if (screen) {
        const QRect g = screen->geometry();
        // The screen's origin is added because screens share one desktop: on a 1920 x 1080 screen
        // at (1920, 0) the panel goes to (2780, 440).
        move(g.x() + (g.width() - kSide) / 2, g.y() + (g.height() - kSide) / 2);
    }
    // Copied only while hidden, since a later copy would contain the panel itself. It follows
    // move() because x() and y() say which part to copy, made relative to the screen.
    if (!translucent_ && !isVisible()) {
        QScreen* on = screen ? screen : QGuiApplication::primaryScreen();
        if (on) {
            const QRect g = on->geometry();
            below_ = on->grabWindow(0, x() - g.x(), y() - g.y(), kSide, kSide);
        }
    }
    update();
    show();
    raise();
}

void CountdownPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (translucent_) {
        // Source replaces pixels instead of blending, so the transparent fill really clears them;
        // the fill after it needs SourceOver again.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.fillRect(rect(), Qt::transparent);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    } else {
        p.drawPixmap(0, 0, below_);
    }
    QColor fill = Brand::accentColor();
    fill.setAlphaF(0.92f);
    p.fillPath(square(), fill);
    p.setFont(numberFont());
    p.setPen(Qt::white);
    p.drawText(rect(), Qt::AlignCenter, QString::number(number_));
}

}  // namespace cvl
