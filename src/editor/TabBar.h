#pragma once
// The five inspector tabs side by side, each an equal share of the row: symbol
// over title, the current tab on a lighter accent background. Pressing a tab
// sets the model's tab. Each tab's objectName is "tab-" and the tab's raw value
// ("tab-zoom"), its accessible name its title; the current tab is checked. To
// assistive technology the row is a page tab list and each tab a page tab,
// selected while it is the model's tab; pressing one shows it.

#include <array>

#include <QAbstractButton>
#include <QWidget>

#include "editor/EditOperations.h"

namespace cvl {

class EditorModel;

class TabBar : public QWidget {
    Q_OBJECT
public:
    explicit TabBar(EditorModel& model, QWidget* parent = nullptr);

    QAbstractButton* button(InspectorTab tab) const;

private:
    void showTab();

    EditorModel& model_;
    std::array<QAbstractButton*, 5> buttons_{};
};

}  // namespace cvl
