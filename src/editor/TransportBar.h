#pragma once
// Under the preview: one second back, play or pause, one second forward, the
// playhead and the recording's length, and the length of the edited video. The
// space bar plays and pauses while the editor's window is active and no text
// field has the focus (EditorView handles the key).

#include <QLabel>
#include <QToolButton>
#include <QWidget>

namespace cvl {

class EditorModel;

class TransportBar : public QWidget {
    Q_OBJECT
public:
    explicit TransportBar(EditorModel& model, QWidget* parent = nullptr);

private:
    void showPlaying();
    void showTimes();

    EditorModel& model_;
    QToolButton* back_;
    QToolButton* play_;
    QToolButton* forward_;
    QLabel* position_;
    QLabel* output_;
};

}  // namespace cvl
