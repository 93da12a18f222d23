/*
 * Builds the five panels once, stacks them in one column and keeps just the one for the current
 * tab visible. The model owns the choice of tab: its tabChanged signal leads to showTab, which
 * sets the visibility of every panel afresh.
 */
#include "editor/InspectorPanel.h"

#include <QVBoxLayout>

#include "editor/CutPanel.h"
#include "editor/EditorModel.h"
#include "editor/ExportPanel.h"
#include "editor/LookPanel.h"
#include "editor/Styling.h"
#include "editor/ZoomPanel.h"

namespace cvl {

InspectorPanel::InspectorPanel(EditorModel& model, ExportRun& run, ProjectStore& store, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("inspector"));
    setAccentTint(this, accentColour());
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(14);
    zoom_ = new ZoomPanel(model_, this);
    look_ = new LookPanel(model_, store, this);
    cursor_ = new CursorPanel(model_, this);
    cut_ = new CutPanel(model_, this);
    export_ = new ExportPanel(model_, run, this);
    // Hidden explicitly, so a page asked to refresh before showTab only marks itself stale.
    for (QWidget* w : {static_cast<QWidget*>(zoom_), static_cast<QWidget*>(look_), static_cast<QWidget*>(cursor_),
                       static_cast<QWidget*>(cut_), static_cast<QWidget*>(export_)}) {
        w->setVisible(false);
        stack->addWidget(w);
    }
    stack->addStretch(1);
    connect(&model_, &EditorModel::tabChanged, this, &InspectorPanel::showTab);
    // tabChanged reports later changes only, so the starting tab is shown by hand.
    showTab();
}

QWidget* InspectorPanel::panel(InspectorTab tab) const {
    switch (tab) {
        case InspectorTab::zoom: return zoom_;
        case InspectorTab::look: return look_;
        case InspectorTab::cursor: return cursor_;
        case InspectorTab::cut: return cut_;
        case InspectorTab::exportTab: return export_;
    }
    // Every tab in allInspectorTabs needs a case above, since showTab uses the pointer unchecked.
    return nullptr;
}

void InspectorPanel::showTab() {
    for (InspectorTab tab : allInspectorTabs) panel(tab)->setVisible(tab == model_.tab());
}

}  // namespace cvl
