#include "editor/TabBar.h"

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
        setAutoExclusive(false);
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        const QFontMetrics m(font());
        return {std::max(iconSize().width(), m.horizontalAdvance(text())) + 8,
                5 + iconSize().height() + 2 + m.height() + 5};
    }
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
    QIcon icon_() const { return icon(); }
};

}  // namespace

TabBar::TabBar(EditorModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    for (std::size_t i = 0; i < allInspectorTabs.size(); ++i) {
        const InspectorTab tab = allInspectorTabs[i];
        auto* b = new TabButton(look(tab), this);
        b->setObjectName(QStringLiteral("tab-") +
                         QString::fromUtf8(rawValue(tab).data(), qsizetype(rawValue(tab).size())));
        b->setAccessibleName(b->text());
        connect(b, &QAbstractButton::clicked, this, [this, tab] {
            model_.setTab(tab);
            showTab();  // a press on the current tab leaves it checked
        });
        row->addWidget(b, 1);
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
        const QSignalBlocker quiet(buttons_[i]);
        buttons_[i]->setChecked(allInspectorTabs[i] == model_.tab());
        buttons_[i]->update();
    }
}

}  // namespace cvl
