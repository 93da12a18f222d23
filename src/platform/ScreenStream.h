#pragma once
// The screen-capture stream: frames of a display, of a rectangle of a display, or of one window,
// delivered on a serial queue the caller names. Sound is not part of it: the computer's sound and
// the microphone are captured by platform/Sound.h, and the recording's owner runs those captures
// beside the stream and decides when the movie begins.
//
//  - Frames are 32-bit BGRA, or the movie encoders' 4:2:0 when the configuration asks for it, at
//    the configured pixel size (scaled with libswscale), at most one per minimumFrameInterval,
//    without the real pointer. Each frame carries a status (frameStatus() of
//    the sample): complete (0) when the picture changed since the last frame, as X DAMAGE reports;
//    idle (1) once when the picture stops changing (it carries the last picture again). The first
//    frame is always complete.
//  - Presentation times are host-clock seconds (platform/HostClock.h) as MediaTime at timescale
//    1 000 000 000: the moment the picture was read.
//  - At most queueDepth frames wait on the queue or run in the handler at any time; a frame that
//    would exceed it is dropped and counted.
//  - A window is captured through XComposite, so it is recorded even when covered; it is captured
//    with its window-manager frame. When it closes, the stream stops with an error.
//
// X11 cannot leave single applications out of a display picture (the application hides its own
// windows while recording instead). Likewise the program's own sound stays in the output's monitor.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/MediaError.h"
#include "base/MediaTime.h"
#include "media/PixelBuffer.h"
#include "media/SampleBuffer.h"
#include "platform/Screens.h"

namespace cvl {

class SerialQueue;

enum class StreamOutputType { screen = 0, audio = 1, microphone = 2 };

enum class FrameStatus { complete = 0, idle = 1 };

struct ContentFilter {
    enum class Kind { display, window };
    Kind kind = Kind::display;
    std::uint32_t displayID = 0;
    std::uint32_t windowID = 0;
    double pointPixelScale = 1.0;
    std::string displayName;  // the X display; empty means $DISPLAY

    static ContentFilter display(const CapturableDisplay& display);
    // The window alone, independent of what covers it.
    static ContentFilter desktopIndependentWindow(const CapturableWindow& window);
};

struct StreamConfiguration {
    int width = 1920;  // pixels of every delivered frame
    int height = 1080;
    // BGRA, or yuv420 for frames that go straight to a movie encoder: the picture is converted as
    // it is read, in one pass over the screen's pixels, instead of copied and converted later.
    PixelFormat pixelFormat = PixelFormat::bgra;
    MediaTime minimumFrameInterval = MediaTime(1, 60);
    int queueDepth = 3;  // 1...16
    // The sound recorded with the picture. The stream itself captures none: the recording's owner
    // reads these and runs the sound captures (platform/Sound.h) beside it.
    bool capturesAudio = false;
    int sampleRate = 48000;
    int channelCount = 2;
    bool captureMicrophone = false;
    // A display filter's rectangle to capture, in display points with the origin at the display's
    // top-left corner; absent means the whole display.
    std::optional<ScreenRect> sourceRect;
};

struct ScreenStreamStats {
    std::int64_t completeFrames = 0;  // delivered with status complete
    std::int64_t idleFrames = 0;      // delivered with status idle
    std::int64_t droppedFrames = 0;   // not delivered because queueDepth frames were waiting
};

class ScreenStream {
public:
    // Called on the output's queue for each sample, one at a time per queue.
    using SampleHandler = std::function<void(const SampleBuffer&, StreamOutputType)>;
    // Called at most once, on a thread of the stream, when the stream stops by itself after it
    // started (the window closed, the display went away). Not called for stops
    // asked for with stopCapture. It must neither destroy nor stop the stream: stopCapture waits
    // for the very thread the handler runs on. Hop to another thread to do either.
    using StopHandler = std::function<void(const MediaError&)>;
    using Completion = std::function<void(std::optional<MediaError>)>;

    ScreenStream(ContentFilter filter, StreamConfiguration configuration, StopHandler delegate);
    ~ScreenStream();  // runs pending asynchronous starts and stops, then stops
    ScreenStream(const ScreenStream&) = delete;
    ScreenStream& operator=(const ScreenStream&) = delete;

    // Before the start; only StreamOutputType::screen. Throws MediaError for another type, when
    // the type already has an output, the stream has started, or the queue is missing.
    void addStreamOutput(StreamOutputType type, SampleHandler handler, std::shared_ptr<SerialQueue> queue);

    // Starts the picture thread; the first frame is read as soon as the display or window is
    // open. Throws MediaError with a readable message when the display or the window cannot be
    // captured, or the configuration is not usable. Once only.
    void startCapture();
    // Stops everything; after it returns no new sample is posted (samples already posted still
    // run on their queues). Safe to call more than once and before a start.
    void stopCapture();

    // The same, run on the stream's own control thread; the completion is called there.
    void startCapture(Completion completion);
    void stopCapture(Completion completion);

    ScreenStreamStats stats() const;
    const StreamConfiguration& configuration() const { return configuration_; }
    const ContentFilter& filter() const { return filter_; }

private:
    struct Impl;
    ContentFilter filter_;
    StreamConfiguration configuration_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cvl
