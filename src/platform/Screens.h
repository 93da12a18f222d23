#pragma once
// What can be captured: the displays (from RandR) and the windows (from the window manager's
// client list, or the mapped top-level windows when no window manager runs).
//
// Coordinates are X root-window coordinates in points, origin at the top-left corner of the root
// window, y growing downwards. X11 has no separate point unit, so the point-to-pixel scale is 1.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Geometry.h"

namespace cvl {

// A rectangle in global screen points.
using ScreenRect = Rect;

struct CapturableDisplay {
    std::uint32_t displayID = 0;  // the RandR output of the monitor; never 0
    std::string name;             // the monitor's name ("HDMI-1", "screen")
    ScreenRect frame;             // in global points
    int width = 0;                // points
    int height = 0;
    double pointPixelScale = 1.0;
    bool primary = false;
    bool operator==(const CapturableDisplay&) const = default;
};

// The program a window belongs to, named by its WM_CLASS class ("Firefox") and identified by it
// too; processID comes from _NET_WM_PID (0 when the window does not say).
struct CapturableApplication {
    std::string bundleIdentifier;
    std::string applicationName;
    int processID = 0;
    bool operator==(const CapturableApplication&) const = default;
};

struct CapturableWindow {
    std::uint32_t windowID = 0;  // the client window's X id
    std::string title;           // _NET_WM_NAME, else WM_NAME; empty when it has none
    std::optional<CapturableApplication> owningApplication;
    ScreenRect frame;         // global points, including the window manager's frame
    bool isOnScreen = false;  // mapped and viewable
    // 0 for ordinary windows; 3 for keep-above windows, 20 for docks and panels, -1 for keep-below
    // windows, -2147483623 for the desktop.
    int windowLayer = 0;
    bool operator==(const CapturableWindow&) const = default;
};

struct ShareableContent {
    std::vector<CapturableDisplay> displays;  // the primary display first
    std::vector<CapturableWindow> windows;    // front to back when the window manager says so
    bool windowManagerRunning = false;
};

// Lists the displays and windows. Throws MediaError (noDevice) when the X server
// cannot be reached. `displayName` nullptr means $DISPLAY.
ShareableContent getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                                     const char* displayName = nullptr);

// Whether a compositing manager runs on the display's screen (its _NET_WM_CM_S<n> selection has an
// owner): only then does X11 show translucent windows translucent. False when X cannot be reached.
bool compositingManagerRuns(const char* displayName = nullptr);

}  // namespace cvl
