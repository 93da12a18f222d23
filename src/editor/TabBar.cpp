/*
 * Builds the row of inspector tabs and keeps it in step with the EditorModel. A press goes to the
 * model first, and showTab then copies the model's tab back onto the buttons, so their checked
 * state follows the model rather than deciding it. The same showTab runs when the model reports a
 * change made elsewhere. Buttons and tabs are paired by index: buttons_[i] belongs to
 * allInspectorTabs[i]. A factory installed with the first bar supplies the accessible objects for
 * the bar and its buttons.
 */
#include "editor/TabBar.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QPainter>
#include <QSignalBlocker>

#include "editor/EditorModel.h"
#include "editor/Styling.h"
#include "ui/Symbols.h"
#include "ui/Typography.h"

namespace cvl {

namespace {

struct TabLook {
    const char* symbol;
    const char* title;
};

TabLook look(InspectorTab tab) {
    switch (tab) {
        case InspectorTab::zoom: return {"plus.magnifyingglass", "Zoom"};
        case InspectorTab::look: return {"paintpalette", "Look"};
        case InspectorTab::cursor: return {"cursorarrow.motionlines", "Cursor"};
        case InspectorTab::cut: return {"scissors", "Cut"};
        case InspectorTab::exportTab: return {"square.and.arrow.up", "Export"};
    }
    return {"", ""};
}

// A plain button: the symbol over the title in the accent colour, on a rounded
// rectangle of the accent colour at 0.2 while checked; the whole rectangle
// takes the click.
class TabButton : public QAbstractButton {
public:
    TabButton(const TabLook& look, QWidget* parent) : QAbstractButton(parent) {
        setText(QString::fromUtf8(look.title));
        setIcon(tintedSymbol(look.symbol, accentColour()));
        setIconSize(QSize(18, 18));
        setFont(textFont(TextStyle::caption2));
        setCheckable(true);
        // showTab sets every button from the model, so no button needs to uncheck its siblings by
        // itself.
        setAutoExclusive(false);
        // The keyboard can reach a tab, while a mouse press leaves the focus where it was.
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // With a title 14 high the height is 5 + 18 + 2 + 14 + 5 = 44. paintEvent repeats the gap of 2
    // between symbol and title, so the two must change together.
    QSize sizeHint() const override {
        const QFontMetrics m(font());
        return {std::max(iconSize().width(), m.horizontalAdvance(text())) + 8,
                5 + iconSize().height() + 2 + m.height() + 5};
    }
    // Leaves out the title's width, so a narrow row can squeeze a button to 22 wide; paintEvent
    // then elides the title.
    QSize minimumSizeHint() const override { return {iconSize().width() + 4, sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (isChecked()) {
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(accentColour(), 0.2));
            p.drawRoundedRect(QRectF(rect()), 7, 7);
        }
        const QSize icon = iconSize();
        const QFontMetrics m(font());
        const int top = (height() - (icon.height() + 2 + m.height())) / 2;
        icon_().paint(&p, QRect((width() - icon.width()) / 2, top, icon.width(), icon.height()));
        p.setPen(accentColour());
        p.setFont(font());
        p.drawText(QRect(0, top + icon.height() + 2, width(), m.height()), Qt::AlignHCenter | Qt::AlignTop,
                   m.elidedText(text(), Qt::ElideRight, width()));
    }

private:
    // Inside paintEvent the local size `icon` hides QAbstractButton::icon(), so the icon is
    // reached through this second name.
    QIcon icon_() const { return icon(); }
};

// To assistive technology the row is a list of page tabs and each button a page tab that is
// selected or not: being a checkable button, it would be read as a check box.
class TabAccessible : public QAccessibleWidget {
public:
    explicit TabAccessible(TabButton* tab) : QAccessibleWidget(tab, QAccessible::PageTab) {}

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = false;
        s.checked = false;
        s.selectable = true;
        s.selected = tab()->isChecked();
        return s;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && tab()->accessibleName().isEmpty()) return tab()->text();
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
    void doAction(const QString& name) override {
        // click() toggles the button and emits clicked, so the action takes the same path through
        // the model as a mouse press.
        if (name == pressAction())
            tab()->click();
        else
            QAccessibleWidget::doAction(name);
    }

private:
    TabButton* tab() const { return static_cast<TabButton*>(widget()); }
};

// Returning null leaves the object to the other factories. TabButton has no Q_OBJECT, so
// qobject_cast could not single it out; that takes a dynamic_cast.
QAccessibleInterface* makeTabAccessible(const QString&, QObject* object) {
    if (auto* bar = qobject_cast<TabBar*>(object)) return new QAccessibleWidget(bar, QAccessible::PageTabList);
    if (auto* tab = dynamic_cast<TabButton*>(object)) return new TabAccessible(tab);
    return nullptr;
}

}  // namespace

TabBar::TabBar(EditorModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    // The local static is initialised once per process, so later bars do not install the factory
    // again.
    static const bool accessibleMade = [] {
        QAccessible::installFactory(makeTabAccessible);
        return true;
    }();
    (void)accessibleMade;
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    for (std::size_t i = 0; i < allInspectorTabs.size(); ++i) {
        const InspectorTab tab = allInspectorTabs[i];
        auto* b = new TabButton(look(tab), this);
        b->setObjectName(QStringLiteral("tab-") +
                         QString::fromUtf8(rawValue(tab).data(), qsizetype(rawValue(tab).size())));
        b->setAccessibleName(b->text());
        // setChecked does not emit clicked, so showTab cannot set this off. The button has already
        // toggled itself by now, which unchecks the current tab when it is pressed again.
        connect(b, &QAbstractButton::clicked, this, [this, tab] {
            model_.setTab(tab);
            showTab();  // a press on the current tab leaves it checked
        });
        row->addWidget(b, 1);
        // Every entry must be filled before showTab runs below, since it dereferences them all.
        buttons_[i] = b;
    }
    connect(&model_, &EditorModel::tabChanged, this, &TabBar::showTab);
    showTab();
}

QAbstractButton* TabBar::button(InspectorTab tab) const {
    for (std::size_t i = 0; i < allInspectorTabs.size(); ++i)
        if (allInspectorTabs[i] == tab) return buttons_[i];
    return nullptr;
}

void TabBar::showTab() {
    for (std::size_t i = 0; i < allInspectorTabs.size(); ++i) {
        const bool selected = allInspectorTabs[i] == model_.tab();
        // Read before setChecked, which would wipe out the difference.
        const bool changed = buttons_[i]->isChecked() != selected;
        {
            const QSignalBlocker quiet(buttons_[i]);
            buttons_[i]->setChecked(selected);
        }
        buttons_[i]->update();
        if (changed && QAccessible::isActive()) {
            QAccessible::State state;
            // The event's state marks which flag changed, not its new value, so it is true for a
            // tab losing the selection too.
            state.selected = true;
            QAccessibleStateChangeEvent event(buttons_[i], state);
            QAccessible::updateAccessibility(&event);
        }
    }
}

}  // namespace cvl
