#pragma once
// Logs where the pointer is, when and where the left or right mouse button is pressed, and when
// keys are pressed, while a recording runs. The screen capture leaves the real pointer out of the
// picture; the editor draws its own pointer, click ripples and zooms from this log.
//
// Every entry is stamped on the host clock (platform/HostClock.h), the clock of the captured
// frames: a sample when it is taken, a click or key press when the X server took it in (a busy
// main loop may run its handler later). Positions are global screen points: X root-window
// coordinates, origin at the top-left corner of the root window, y downwards (the coordinates of
// platform/Screens.h, in which the recording controller gives the captured rectangle).
//
// Main thread only: start, stop and result are called there, and the 60 Hz sampling tick and the
// button and key monitors are delivered there through the Qt event loop of the main thread (a
// QCoreApplication must exist before start()). The logger owns its tick and monitors, so once it
// is destroyed they do nothing.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <memory>
#include <optional>
#include <vector>

#include "model/PointerLog.h"
#include "model/Project.h"
#include "platform/Input.h"
#include "platform/InputTicker.h"
#include "platform/Screens.h"

class QSocketNotifier;

namespace cvl {

class PointerLogger {
public:
    using Sample = PointerLog::Sample;
    using Click = PointerLog::Click;
    using Result = PointerLog::Result;

    // The sampling tick: 60 times a second.
    static constexpr std::chrono::nanoseconds kSampleInterval{16'666'667};

    PointerLogger();
    ~PointerLogger();
    PointerLogger(const PointerLogger&) = delete;
    PointerLogger& operator=(const PointerLogger&) = delete;

    // Starts the sampling tick and the button monitor, and the key monitor when key monitoring is
    // allowed at this moment (InputMonitor::keyMonitoringAllowed); returns at once. Nothing is
    // reported: without an X display no entry is ever logged. A second call while logging does
    // nothing.
    void start();
    // Stops the tick, takes in the presses the X server has already sent, and removes the
    // monitors; the log stays (and what is kept on disk is written out).
    void stop();

    // Keeps the log on disk as well, in `file` (RecordingLog's form, model/PointerLog.h), from this
    // call on: the region at once, then every entry as it is logged, written out at least every
    // half second while logging, so a recording cut off by a crash keeps its pointer data up to
    // then. Call before start(). A file that cannot be made or written is given up silently: the
    // log in memory is what a normal stop uses.
    void keepOnDisk(const std::filesystem::path& file, const ScreenRect& region);
    // The facts the file needs to be read back alone, written out at once: the first captured
    // frame and the webcam movie's start, host-clock seconds.
    void noteFirstFrame(double t);
    void noteWebcamStart(double t);
    // See PointerLog::result. Does not change the logger.
    Result result(double firstFrame, const ScreenRect& region, double duration) const {
        return log_.result(firstFrame, region, duration);
    }

    const PointerLog& log() const { return log_; }
    const std::vector<Sample>& samples() const { return log_.samples; }
    const std::vector<Click>& clicks() const { return log_.clicks; }
    const std::vector<double>& keys() const { return log_.keys; }
    bool logging() const { return timer_ != nullptr; }
    std::size_t monitorCount() const { return monitors_.size(); }

private:
    struct Timer;
    class File;
    void sample();
    void click(double t, bool right);

    PointerLog log_;
    std::unique_ptr<Timer> timer_;
    std::vector<InputMonitorToken> monitors_;
    std::unique_ptr<InputMonitor> input_;
    std::unique_ptr<QSocketNotifier> inputNotifier_;
    std::unique_ptr<File> file_;
};

}  // namespace cvl
