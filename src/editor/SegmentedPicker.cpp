/*
 * Builds a row of checkable buttons held by one exclusive button group, which keeps the current
 * choice. A click travels from the group's idClicked straight to chosen.
 */
#include "editor/SegmentedPicker.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>

#include "editor/Styling.h"
#include "ui/Typography.h"

namespace cvl {

SegmentedPicker::SegmentedPicker(const QString& title, const QStringList& segments, std::optional<QString> id,
                                 QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)) {
    setObjectName(id.value_or(title));
    setAccessibleName(title);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    title_ = new QLabel(title, this);
    row->addWidget(title_);
    auto* segmentsRow = new QHBoxLayout;
    segmentsRow->setSpacing(0);
    for (int i = 0; i < segments.size(); ++i) {
        auto* b = new QPushButton(segments[i], this);
        b->setCheckable(true);
        b->setAccessibleName(segments[i]);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // An explicit small minimum lets the row shrink below the width its texts ask for.
        b->setMinimumWidth(10);
        tintSegment(b, accentColour());
        // The id is the segment's position, so chosen, current() and setCurrent() all speak in
        // indexes from 0.
        group_->addButton(b, i);
        segmentsRow->addWidget(b, 1);
    }
    group_->setExclusive(true);
    row->addLayout(segmentsRow, 1);
    connect(group_, &QButtonGroup::idClicked, this, &SegmentedPicker::chosen);
}

void SegmentedPicker::alignSegments(std::initializer_list<SegmentedPicker*> pickers) {
    // Titles asking for 40, 65 and 52 pixels all get a minimum of 65.
    int widest = 0;
    for (SegmentedPicker* p : pickers) widest = std::max(widest, p->title_->sizeHint().width());
    for (SegmentedPicker* p : pickers) p->title_->setMinimumWidth(widest);
}

void SegmentedPicker::setCurrent(int index) {
    const QSignalBlocker quiet(group_);
    // An index without a button leaves the present choice as it is.
    if (auto* b = group_->button(index)) b->setChecked(true);
}

}  // namespace cvl
