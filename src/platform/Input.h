#pragma once
// Global pointer and keyboard input on X11: where the pointer is, and monitors that see mouse-button
// and key presses whatever window has the focus.
//
// The presses come from XInput2 raw events selected on the root window, which the server sends to
// every client that asks, regardless of focus and of other clients' grabs. The monitor has its own
// X connection and never blocks on it: the owner watches fd() for readability (and calls
// dispatchPending() before its loop sleeps, because a reply read by pointerPosition() can pull
// events into the connection's queue without the socket becoming readable again). Handlers run
// inside dispatchPending(), on the thread that calls it; the object is not thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/Geometry.h"

namespace cvl {

// A point in global screen coordinates: X root-window pixels, origin at the top-left corner of the
// screen, x to the right and y downwards (X11 has no separate point unit).
using ScreenPoint = Point;

// Event types, numbered as bit positions in an InputEventMask. keyDown is a key that types: pressing
// a modifier key alone (Shift, Control, Alt, Super, the locks) is not one.
enum class InputEventType : int { leftMouseDown = 1, rightMouseDown = 3, keyDown = 10 };

using InputEventMask = std::uint64_t;
constexpr InputEventMask inputEventMask(InputEventType type) { return InputEventMask{1} << static_cast<int>(type); }
constexpr InputEventMask kMouseDownMask =
    inputEventMask(InputEventType::leftMouseDown) | inputEventMask(InputEventType::rightMouseDown);  // 10
constexpr InputEventMask kKeyDownMask = inputEventMask(InputEventType::keyDown);                     // 1024

using InputMonitorToken = std::uint64_t;

// A press as a monitor sees it. `time` is host-clock seconds (platform/HostClock.h) of the moment
// the X server took the press in, so a handler that runs late on a busy machine still knows when it
// happened.
struct InputEvent {
    InputEventType type;
    double time;
};

// The host-clock time of an X server time stamp (milliseconds, wrapping at 2^32), read at host
// time `now`. A local server stamps with the same monotonic clock, so the stamp is at most a little
// in the past; a stamp that is not (a remote server's clock) gives `now`.
double hostTimeOfServerStamp(std::uint32_t stampMilliseconds, double now);

class InputMonitor {
public:
    using Handler = std::function<void(const InputEvent&)>;

    // Connects to `display` (the DISPLAY environment variable when empty). Throws MediaError when
    // the X server cannot be reached.
    explicit InputMonitor(const std::string& display = {});
    ~InputMonitor();
    InputMonitor(const InputMonitor&) = delete;
    InputMonitor& operator=(const InputMonitor&) = delete;

    // The pointer's current position; empty when the server does not answer (the connection broke).
    std::optional<ScreenPoint> pointerPosition();

    // Whether this process may monitor key presses of other applications. X11 lets any client read
    // raw key events, so the check is: the XInput 2.2 extension is present, and key monitoring has
    // not been switched off with CVL_NO_KEY_MONITORING=1 in the environment. It asks nothing of the
    // user and answers for this moment only.
    bool keyMonitoringAllowed() const;

    // Installs a monitor for the event types in `mask` (only the types above are delivered; a mask
    // with none of them installs nothing). Empty when nothing could be installed: no XInput 2.2, a
    // mask without known types, or a server error.
    std::optional<InputMonitorToken> addGlobalMonitor(InputEventMask mask, Handler handler);
    // Unknown or already removed tokens are ignored.
    void removeMonitor(InputMonitorToken token);
    std::size_t monitorCount() const { return monitors_.size(); }

    // The X connection's socket, to watch for readability.
    int fd() const;
    // Reads every event already received and runs the matching handlers. Returns the number of
    // handler calls. A handler may add or remove monitors.
    int dispatchPending();
    // The server went away (or the connection failed); fd() then stays readable for ever, so the
    // owner stops watching it. Nothing more is delivered.
    bool connectionBroken() const;
    // Sends any buffered requests and waits until the server has processed them, so that events
    // caused by earlier requests of other clients that the server handled first are queued here.
    void sync();

private:
    struct Connection;
    struct Monitor {
        InputEventMask mask;
        std::shared_ptr<Handler> handler;
    };
    bool updateSelection();

    std::unique_ptr<Connection> conn_;
    std::map<InputMonitorToken, Monitor> monitors_;
    InputMonitorToken nextToken_ = 1;
    InputEventMask selected_ = 0;
};

}  // namespace cvl
