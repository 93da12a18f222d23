#pragma once
// Brings the main window forward from anywhere: the tray, a reopen of the application, the
// recording controller before it shows its sheet, after a failed start and after a recording
// became a project. Main thread only.

#include <functional>

namespace cvl::MainWindowOpener {

// The way the main window opens itself again (also after it was closed). The main window stores
// it each time it is shown, replacing the stored one; nothing clears it. Empty until then.
using Action = std::function<void()>;
void setAction(Action action);
bool hasAction();

// Activates the application and brings the main window forward: through the stored action when
// there is one; otherwise the first ordinary top-level window (no tool window, popup, dialog or
// other transient) is un-minimised, raised and activated. With no such window nothing else
// changes. Never fails.
void show();

}  // namespace cvl::MainWindowOpener
