#include "editor/InspectorPage.h"

#include <QLayout>

namespace cvl {

namespace {

void collectFocusable(QLayout* layout, QList<QWidget*>& out);

void collectFocusable(QWidget* widget, QList<QWidget*>& out) {
    if (widget->focusPolicy() & Qt::TabFocus) out << widget;
    if (QLayout* inner = widget->layout()) collectFocusable(inner, out);
}

// The widgets that take the focus by Tab, in the order the layout shows them.
void collectFocusable(QLayout* layout, QList<QWidget*>& out) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* w = item->widget())
            collectFocusable(w, out);
        else if (QLayout* inner = item->layout())
            collectFocusable(inner, out);
    }
}

}  // namespace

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
    orderTabs();
}

void InspectorPage::showEvent(QShowEvent* event) {
    if (stale_) {
        stale_ = false;
        refresh();
        orderTabs();
    }
    QWidget::showEvent(event);
}

void InspectorPage::orderTabs() {
    // Rows made after the panel (zoom rows, cut rows) would otherwise come last in the chain.
    QList<QWidget*> chain;
    collectFocusable(rows_, chain);
    for (qsizetype i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

QHBoxLayout* InspectorPage::addRow() {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    rows_->addLayout(row);
    return row;
}

}  // namespace cvl
