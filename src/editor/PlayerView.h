#pragma once
// The preview's picture: the editor model's current frame, drawn aspect-fit in
// the view and following the view's size at once. It repaints when the model
// shows a new frame (and when resized), never on a timer, so a paused preview
// costs nothing.

#include <QWidget>

namespace cvl {

class EditorModel;

class PlayerView : public QWidget {
    Q_OBJECT
public:
    explicit PlayerView(EditorModel& model, QWidget* parent = nullptr);

    // Where the frame is drawn: its aspect kept, fitted and centred in the view.
    // Empty without a frame.
    QRectF pictureRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    EditorModel& model_;
};

}  // namespace cvl
