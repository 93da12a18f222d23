#pragma once
// What the inspector's panels share: a column of rows 14 apart, aligned to the
// leading edge, that shows the model's state again whenever the model announces
// a change. A panel that is hidden (another tab is shown) only notes that it is
// out of date and catches up when it is shown, so the hidden panels cost
// nothing while a slider is dragged. Tab moves through a panel's controls in the order its rows
// show them, also through rows made after the panel.

#include <QVBoxLayout>
#include <QWidget>

namespace cvl {

class InspectorPage : public QWidget {
    Q_OBJECT
public:
    explicit InspectorPage(QWidget* parent = nullptr);

    // Shows the model's state now when the panel is shown, else at its next
    // showing.
    void refreshSoon();

protected:
    virtual void refresh() = 0;
    void showEvent(QShowEvent* event) override;
    QVBoxLayout* rows() const { return rows_; }
    // A row of controls side by side, standard spacing, vertically centred.
    QHBoxLayout* addRow();

private:
    void orderTabs();

    QVBoxLayout* rows_;
    bool stale_ = true;
};

}  // namespace cvl
