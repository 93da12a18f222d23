/*
 * Paints the model's current frame scaled to the widget; frameChanged only schedules a repaint,
 * and the image is read anew while painting.
 */
#include "editor/PlayerView.h"

#include <QPainter>

#include "editor/EditorModel.h"

namespace cvl {

PlayerView::PlayerView(EditorModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    connect(&model_, &EditorModel::frameChanged, this, qOverload<>(&QWidget::update));
}

QRectF PlayerView::pictureRect() const {
    const QImage frame = model_.frameImage();
    if (frame.isNull() || frame.width() <= 0 || frame.height() <= 0) return {};
    // A 1920x1080 frame in an 800x600 view scales to 800x450 and lands at (0, 75), leaving equal
    // bands above and below.
    QSizeF size = QSizeF(frame.size()).scaled(QSizeF(this->size()), Qt::KeepAspectRatio);
    return {(width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height()};
}

void PlayerView::paintEvent(QPaintEvent*) {
    const QImage frame = model_.frameImage();
    if (frame.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(pictureRect(), frame);
}

}  // namespace cvl
