#include "ui/MainWindowOpener.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

namespace cvl::MainWindowOpener {
namespace {

Action& storedAction() {
    static Action action;
    return action;
}

// Windows that can become the main window: normal top-level windows, not the transient kinds
// (tool windows and panels, popups, dialogs, splash screens, tooltips), not the desktop, and not
// windows kept away from the window manager (the X11 tray icon's own window is one).
bool canBecomeMain(Qt::WindowFlags flags) {
    return (flags & Qt::WindowType_Mask) == Qt::Window && !flags.testFlag(Qt::BypassWindowManagerHint) &&
           !flags.testFlag(Qt::X11BypassWindowManagerHint);
}

QWidget* widgetOf(const QWindow* window) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->windowHandle() == window) return w;
    }
    return nullptr;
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
    // The application's windows in the order they were made (the widgets' own list has no order).
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (QWidget* w = widgetOf(window)) {
            if (!canBecomeMain(w->windowFlags()) || w->testAttribute(Qt::WA_DontShowOnScreen)) continue;
            // Only the picked window is un-minimised; a maximised window stays maximised.
            if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
            w->show();
            w->raise();
            w->activateWindow();
            return;
        }
        if (!canBecomeMain(window->flags())) continue;
        if (window->windowStates() & Qt::WindowMinimized)
            window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
        window->show();
        window->raise();
        window->requestActivate();
        return;
    }
}

}  // namespace cvl::MainWindowOpener
