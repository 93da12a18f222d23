#pragma once
// A menu item that removes something ("Delete…") is drawn in the cut colour with a bin, so it
// reads as destructive beside its neighbours; the menu's own highlight still shows it when it
// is the current item. Menus have no role for this, so the menu draws it through a small style
// that asks each item's action whether it is marked.
//
// Main thread.

#include <QAction>
#include <QMenu>

namespace cvl {

// Marks `action` of `menu` as destructive and makes `menu` draw it so.
void markDestructive(QMenu* menu, QAction* action);

// Whether markDestructive marked `action`.
bool isDestructive(const QAction* action);

}  // namespace cvl
