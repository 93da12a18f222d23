#pragma once
// Logs where the pointer is, when and where the left or right mouse button is pressed, and when
// keys are pressed, while a recording runs. The screen capture leaves the real pointer out of the
// picture; the editor draws its own pointer, click ripples and zooms from this log.
//
// Every entry is stamped on the host clock (platform/HostClock.h), the clock of the captured
// frames. Positions are global screen points: X root-window coordinates, origin at the top-left
// corner of the root window, y downwards (the coordinates of platform/Screens.h, in which the
// recording controller gives the captured rectangle).
//
// Main thread only: start, stop and result are called there, and the 60 Hz sampling tick and the
// button and key monitors are delivered there through the Qt event loop of the main thread (a
// QCoreApplication must exist before start()). The logger owns its tick and monitors, so once it
// is destroyed they do nothing.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "model/Project.h"
#include "platform/Input.h"
#include "platform/InputTicker.h"
#include "platform/Screens.h"

class QSocketNotifier;

namespace cvl {

// The raw log and the rules that fill it and turn it into project data; no platform access, so the
// rules can be exercised with chosen times and positions.
struct PointerLog {
    struct Sample {
        double t;  // host-clock seconds
        ScreenPoint p;
    };
    struct Click {
        double t;
        ScreenPoint p;
        bool right;
    };

    // The three lists of project data, in seconds of recording time.
    struct Result {
        std::vector<CursorSample> cursor;
        std::vector<ClickEvent> clicks;
        std::vector<double> keys;
    };

    std::vector<Sample> samples;  // appended in time order, never sorted
    std::vector<Click> clicks;
    std::vector<double> keys;

    // The sampling rule: a sample at the same position as the last one within 0.5 s of it is not
    // logged, so a still pointer adds about two samples a second. Answers whether it was appended.
    bool addSample(double t, ScreenPoint p);

    // firstFrame: host-clock seconds of the first captured frame; region: the captured rectangle in
    // global points; duration: the recording's length in seconds. Pointer samples from 0.25 s before
    // the first frame to 0.25 s after the end are kept (earlier ones at time 0) and may lie outside
    // 0...1; clicks and key presses are kept only within the recording, and clicks only inside the
    // region. An empty or degenerate region gives three empty lists. Each call gives the clicks new
    // identifiers.
    Result result(double firstFrame, const ScreenRect& region, double duration) const;
};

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
    // Stops the tick and removes the monitors; the log stays.
    void stop();
    // See PointerLog::result. Does not change the logger.
    Result result(double firstFrame, const ScreenRect& region, double duration) const {
        return log_.result(firstFrame, region, duration);
    }

    const std::vector<Sample>& samples() const { return log_.samples; }
    const std::vector<Click>& clicks() const { return log_.clicks; }
    const std::vector<double>& keys() const { return log_.keys; }
    bool logging() const { return timer_ != nullptr; }
    std::size_t monitorCount() const { return monitors_.size(); }

private:
    struct Timer;
    void sample();
    void click(bool right);

    PointerLog log_;
    std::unique_ptr<Timer> timer_;
    std::vector<InputMonitorToken> monitors_;
    std::unique_ptr<InputMonitor> input_;
    std::unique_ptr<QSocketNotifier> inputNotifier_;
};

}  // namespace cvl
