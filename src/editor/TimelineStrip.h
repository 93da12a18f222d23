#pragma once
// The strip under the transport bar: the whole recording in recording time,
// with the trimmed ends, cuts, speed-ups, the cut/speed selection, the clicks,
// the zooms and the playhead. A press or drag on the track moves the playhead;
// a press on a zoom block selects that zoom, shows the zoom tab and moves the
// playhead to the zoom's start. Left and right arrow keys move the playhead a
// second, as the accessible "adjustable" actions do. The geometry is
// editor/TimelineGeometry.h.
//
// objectName "timeline", accessible name "Timeline"; to assistive technology
// it is one adjustable element (a slider) whose value text is the playhead's
// time, as the transport bar writes it. Its children there are the zoom
// blocks, in the project's order: buttons labelled "Zoom 0:01.0 to 0:03.5"
// (identifier "zoom-block") whose press selects the zoom as a tap does.

#include <QWidget>

#include "model/Project.h"

namespace cvl {

class EditorModel;

class TimelineStrip : public QWidget {
    Q_OBJECT
public:
    explicit TimelineStrip(EditorModel& model, QWidget* parent = nullptr);

    QSize sizeHint() const override { return {500, 68}; }
    QSize minimumSizeHint() const override { return {100, 68}; }

    EditorModel& model() const { return model_; }

    // What a tap on a zoom's block does: selects the zoom, shows the zoom tab and moves the
    // playhead to the zoom's start.
    void selectZoom(const ZoomSegment& zoom);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void showTime();

    EditorModel& model_;
    bool scrubbing_ = false;
    QRect shownPlayhead_;  // where the playhead was last drawn
};

}  // namespace cvl
