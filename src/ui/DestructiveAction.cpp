/*
 * Draws marked menu items in the cut colour. markDestructive sets a dynamic property on the action
 * and gives its menu the one shared style; whenever the menu paints an item, that style finds the
 * item's action, asks isDestructive and changes the text colours before the base style draws.
 */
#include "ui/DestructiveAction.h"

#include <QProxyStyle>
#include <QStyleOptionMenuItem>

#include "ui/Brand.h"
#include "ui/SharedStyle.h"
#include "ui/Symbols.h"

namespace cvl {

namespace {

constexpr char kDestructive[] = "cvlDestructive";

class DestructiveMenuStyle : public QProxyStyle {
public:
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        const auto* menu = qobject_cast<const QMenu*>(widget);
        const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
        if (element == CE_MenuItem && menu != nullptr && item != nullptr && !(item->state & State_Selected)) {
            // The style option does not name its action, so the action is looked up by position;
            // the centre of the item's rectangle cannot fall on a neighbour.
            const QAction* action = menu->actionAt(item->rect.center());
            if (action != nullptr && isDestructive(action) && action->isEnabled()) {
                QStyleOptionMenuItem red = *item;
                // The option is const, so a copy is recoloured. Styles differ in the role they use
                // for menu text, hence all three roles.
                for (auto group : {QPalette::Active, QPalette::Inactive}) {
                    red.palette.setColor(group, QPalette::Text, Brand::cutColor());
                    red.palette.setColor(group, QPalette::ButtonText, Brand::cutColor());
                    red.palette.setColor(group, QPalette::WindowText, Brand::cutColor());
                }
                QProxyStyle::drawControl(element, &red, painter, widget);
                return;
            }
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

}  // namespace

void markDestructive(QMenu* menu, QAction* action) {
    action->setProperty(kDestructive, true);
    action->setIcon(tintedSymbol("trash", Brand::cutColor()));
    QStyle* style = sharedStyle<DestructiveMenuStyle>();
    // Marking a second action of the same menu finds the style in place and does not set it again.
    if (menu->style() != style) menu->setStyle(style);
}

bool isDestructive(const QAction* action) { return action->property(kDestructive).toBool(); }

}  // namespace cvl
