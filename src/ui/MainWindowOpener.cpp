#include "ui/MainWindowOpener.h"

#include <QApplication>
#include <QWidget>
#include <QWindow>

namespace cvl::MainWindowOpener {
namespace {

Action& storedAction() {
    static Action action;
    return action;
}

// Windows that can become the main window: normal top-level windows, not the transient kinds
// (tool windows and panels, popups, dialogs, splash screens, tooltips) and not the desktop.
bool canBecomeMain(const QWidget* w) {
    return w->isWindow() && w->windowType() == Qt::Window && !w->testAttribute(Qt::WA_DontShowOnScreen);
}

}  // namespace

void setAction(Action action) { storedAction() = std::move(action); }

bool hasAction() { return static_cast<bool>(storedAction()); }

void show() {
    // Activation without a window to take it means little on X11; it happens through the window
    // that is raised below, as the window manager gives focus to the activated window.
    if (auto& action = storedAction()) {
        action();
        return;
    }
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows) {
        if (!canBecomeMain(w)) continue;
        // Only the picked window is un-minimised; a maximised window stays maximised.
        if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
        w->show();
        w->raise();
        w->activateWindow();
        return;
    }
}

}  // namespace cvl::MainWindowOpener
