#pragma once
// The preview: a card holding the player at the output's shape, the tap-marking
// layer for imported videos (only while the model marks taps) and the box that
// says why the preview could not be built (only while there is such a message).
// objectName "preview".

#include <QLabel>
#include <QWidget>

namespace cvl {

class EditorModel;
class PlayerView;

class PreviewArea : public QWidget {
    Q_OBJECT
public:
    explicit PreviewArea(EditorModel& model, QWidget* parent = nullptr);

    PlayerView* player() const { return player_; }
    // The transparent layer over the player that takes taps (objectName
    // "tap-layer").
    QWidget* tapLayer() const { return tapLayer_; }
    QLabel* errorBox() const { return errorBox_; }

    QSize minimumSizeHint() const override { return {160, 90}; }
    QSize sizeHint() const override { return {640, 360}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void place();
    void showMarking();
    void showError();

    EditorModel& model_;
    PlayerView* player_;
    QWidget* tapLayer_;
    QLabel* hint_;
    QLabel* errorBox_;
};

}  // namespace cvl
