#include "editor/InspectorPage.h"

namespace cvl {

InspectorPage::InspectorPage(QWidget* parent) : QWidget(parent), rows_(new QVBoxLayout(this)) {
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(14);
    rows_->setAlignment(Qt::AlignTop);
}

void InspectorPage::refreshSoon() {
    if (isHidden()) {
        stale_ = true;
        return;
    }
    stale_ = false;
    refresh();
}

void InspectorPage::showEvent(QShowEvent* event) {
    if (stale_) {
        stale_ = false;
        refresh();
    }
    QWidget::showEvent(event);
}

QHBoxLayout* InspectorPage::addRow() {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    rows_->addLayout(row);
    return row;
}

}  // namespace cvl
