#pragma once
// The "cut" tab: trim the start and end at the playhead, mark a section and cut
// it out or speed it up 2, 4 or 8 times, the cuts and speed-ups made so far
// each with a button that undoes it, and whether the recording's sound goes
// into the result.

#include <array>
#include <vector>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "editor/InspectorPage.h"

namespace cvl {

class EditorModel;

class CutPanel : public InspectorPage {
    Q_OBJECT
public:
    static constexpr std::array<double, 3> speedChoices{2.0, 4.0, 8.0};

    explicit CutPanel(EditorModel& model, QWidget* parent = nullptr);

protected:
    void refresh() override;

private:
    void showSpans();

    EditorModel& model_;
    QLabel* kept_;
    QPushButton* markIn_;
    QPushButton* markOut_;
    QPushButton* cut_;
    std::array<QPushButton*, 3> speeds_{};
    QWidget* cuts_;
    QWidget* speedSpans_;
    QCheckBox* sound_;
    QLabel* noSound_;
};

}  // namespace cvl
