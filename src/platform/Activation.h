#pragma once
// Bringing a window forward for a request the user made elsewhere (starting the program again from
// a launcher or a terminal), and completing that launch's startup notification, so the launcher
// stops its busy pointer. X11: the window manager's _NET_ACTIVE_WINDOW request (EWMH) and the
// freedesktop.org startup-notification "remove" message.
//
// Any thread. Each call opens a connection of its own to the display named by `displayName`
// (DISPLAY when null) and answers false when it cannot reach it; nothing is kept.

#include <cstdint>
#include <string_view>

namespace cvl {

// The X server time of the user's action that started a launch, as its startup notification id
// carries it ("…_TIME<decimal>"); 0 when the id carries none.
std::uint32_t launchTime(std::string_view startupId);

// Asks the window manager to raise and focus the top-level `window` on behalf of a user action at
// `time` (an X server time; 0 means now, the server's current time). Window managers that prevent
// focus stealing weigh the request by that time against the user's latest input elsewhere.
bool activateWindow(std::uint32_t window, std::uint32_t time, const char* displayName = nullptr);

// Tells the desktop that the launch `startupId` is complete. Nothing is sent for an empty id.
bool endLaunch(std::string_view startupId, const char* displayName = nullptr);

}  // namespace cvl
