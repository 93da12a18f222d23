#pragma once
// Waits until windows that this program is hiding are off the screen: the X server has unmapped
// each of them together with the frame a window manager put around it, and, where a compositing
// manager draws the screen, that manager has drawn the screen again over where they were. A display
// capture started after that cannot catch them in its first picture (X11 has no way to leave one
// program's windows out of a picture of the screen).
//
// Make the watch before the windows are hidden, so that no event of their going is missed; then
// hide them (on any connection) and call wait(), on any one thread. The watch follows the server's
// structure events and, under a compositing manager, reads one pixel of the screen again whenever
// the screen is drawn on. Throws MediaError (noDevice) when the X server cannot be reached.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace cvl {

class UnmapWatch {
public:
    // `windows`: X ids of the program's top-level windows (client windows; the watch finds their
    // frames). Windows that are not on screen now are passed over.
    explicit UnmapWatch(const std::vector<std::uint32_t>& windows, const char* displayName = nullptr);
    ~UnmapWatch();
    UnmapWatch(const UnmapWatch&) = delete;
    UnmapWatch& operator=(const UnmapWatch&) = delete;

    // Blocks until none of the windows shows any more, or `ceiling` has passed; true when they are
    // gone (and drawn over, under a compositing manager) within it.
    bool wait(std::chrono::milliseconds ceiling);

    // Whether a compositing manager draws the screen (then wait() also waits for its repaint).
    bool compositing() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cvl
