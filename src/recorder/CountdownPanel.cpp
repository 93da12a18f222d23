#include "recorder/CountdownPanel.h"

#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include "ui/Brand.h"

namespace cvl {

CountdownPanel::CountdownPanel()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput |
                           Qt::WindowDoesNotAcceptFocus) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(kSide, kSide);
    setObjectName(QStringLiteral("countdown"));
}

void CountdownPanel::showNumber(int n, QScreen* screen) {
    number_ = n;
    setAccessibleName(QString::number(n));
    if (screen) {
        const QRect g = screen->geometry();
        move(g.x() + (g.width() - kSide) / 2, g.y() + (g.height() - kSide) / 2);
    }
    update();
    show();
    raise();
}

void CountdownPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    QColor fill = Brand::accentColor();
    fill.setAlphaF(0.92f);
    QPainterPath square;
    square.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    p.fillPath(square, fill);
    QFont font = p.font();
    font.setPixelSize(110);  // points of the screen, which on X11 are its pixels
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(rect(), Qt::AlignCenter, QString::number(number_));
}

}  // namespace cvl
