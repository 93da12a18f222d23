#include "platform/ScreenStream.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "base/Dispatch.h"
#include "media/Yuv420.h"
#include "platform/HostClock.h"
#include "support/PrivateXServer.h"
#include "support/TestTone.h"
#include "support/XTestWindow.h"

namespace cvl {
namespace {

using ScreenStreamTest = test::OwnXDisplay;

// Collects what a stream delivers, checking that every sample arrives on the given queue.
struct Sink {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SampleBuffer> frames;
    std::vector<SampleBuffer> audio;
    std::vector<SampleBuffer> microphone;
    bool offQueue = false;
    // Runs before each sample is taken, on the queue: a test holds the queue with it.
    std::function<void()> beforeEach;
    // Last, so it is destroyed first and runs what is left on it while the rest still exists.
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("com.lumenwright.corvella.capture");

    ScreenStream::SampleHandler handler() {
        return [this](const SampleBuffer& s, StreamOutputType type) {
            if (beforeEach) beforeEach();
            std::lock_guard lock(mutex);
            if (!queue->isCurrent()) offQueue = true;
            (type == StreamOutputType::screen  ? frames
             : type == StreamOutputType::audio ? audio
                                               : microphone)
                .push_back(s);
            changed.notify_all();
        };
    }

    std::vector<SampleBuffer> complete() {
        std::lock_guard lock(mutex);
        std::vector<SampleBuffer> out;
        for (const auto& f : frames)
            if (f.frameStatus() == 0) out.push_back(f);
        return out;
    }

    bool waitForComplete(std::size_t n, double seconds = 3) {
        const double until = hostNow() + seconds;
        while (hostNow() < until) {
            if (complete().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

CapturableDisplay mainDisplay() { return getShareableContent(true, true).displays.front(); }

std::uint32_t rgb(std::uint32_t argb) { return argb & 0xffffff; }

TEST_F(ScreenStreamTest, DisplayFramesShowTheScreenAndChangeOnlyWithIt) {
    test::XTestWindow win(300, 200, 200, 100);
    win.fill(0xff0000);
    Sink sink;
    StreamConfiguration cfg;
    cfg.width = 1920;
    cfg.height = 1080;
    cfg.queueDepth = 6;
    ScreenStream stream(ContentFilter::display(mainDisplay()), cfg, nullptr);
    stream.addStreamOutput(StreamOutputType::screen, sink.handler(), sink.queue);
    const double before = hostNow();
    stream.startCapture();
    ASSERT_TRUE(sink.waitForComplete(1)) << stream.stats().completeFrames << " " << stream.stats().droppedFrames << " "
                                         << sink.frames.size();
    const double after = hostNow();

    // A still screen: no further complete frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sink.complete().size(), 1u);

    win.fill(0x00ff00);
    ASSERT_TRUE(sink.waitForComplete(2));
    stream.stopCapture();
    sink.queue->sync([] {});

    auto frames = sink.complete();
    const auto& first = *frames[0].imageBuffer();
    EXPECT_EQ(first.width(), 1920);
    EXPECT_EQ(first.height(), 1080);
    EXPECT_EQ(first.at(350, 250), 0xffff0000u);  // opaque red
    EXPECT_EQ(rgb(frames[1].imageBuffer()->at(350, 250)), 0x00ff00u);
    const double t0 = frames[0].presentationTime().seconds();
    EXPECT_GE(t0, before);
    EXPECT_LE(t0, after);
    EXPECT_GT(frames[1].presentationTime(), frames[0].presentationTime());
    EXPECT_FALSE(sink.offQueue);
    // The stop of a still picture was announced once.
    std::lock_guard lock(sink.mutex);
    int idle = 0;
    for (const auto& f : sink.frames) idle += f.frameStatus() == int(FrameStatus::idle);
    EXPECT_GE(idle, 1);
    EXPECT_EQ(stream.stats().completeFrames, 2);
}

struct AreaCase {
    const char* name;
    int windowX, windowY;
    ScreenRect source;
    int width, height;
    int probeX, probeY;      // where the window's colour must appear in the frame
    int outsideX, outsideY;  // where it must not
    PixelFormat format = PixelFormat::bgra;
};

// The Y, Cb and Cr samples of a yuv420 picture at a pixel.
std::array<int, 3> yuvAt(const PixelBuffer& p, int x, int y) {
    return {p.plane(0)[y * p.planeStride(0) + x], p.plane(1)[y / 2 * p.planeStride(1) + x / 2],
            p.plane(2)[y / 2 * p.planeStride(2) + x / 2]};
}

// What an opaque colour becomes in the encoders' 4:2:0.
std::array<int, 3> yuvOf(std::uint32_t rgb) {
    auto bgra = PixelBuffer::make(16, 2);
    bgra->fill(0xff000000u | rgb);
    auto yuv = PixelBuffer::make(16, 2, PixelFormat::yuv420);
    bgraToYuv420(*bgra, 0, 2, *yuv);
    return yuvAt(*yuv, 0, 0);
}

void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.name; }

using ScreenStreamArea = test::OwnXDisplayWithParam<AreaCase>;

TEST_P(ScreenStreamArea, CapturesTheRectangleAtTheConfiguredSize) {
    const auto& c = GetParam();
    test::XTestWindow win(c.windowX, c.windowY, 100, 100);
    win.fill(0x3366cc);
    Sink sink;
    StreamConfiguration cfg;
    cfg.width = c.width;
    cfg.height = c.height;
    cfg.sourceRect = c.source;
    cfg.pixelFormat = c.format;
    ScreenStream stream(ContentFilter::display(mainDisplay()), cfg, nullptr);
    stream.addStreamOutput(StreamOutputType::screen, sink.handler(), sink.queue);
    stream.startCapture();
    ASSERT_TRUE(sink.waitForComplete(1));
    stream.stopCapture();
    const auto frame = sink.complete().front().imageBuffer();
    EXPECT_EQ(frame->width(), c.width);
    EXPECT_EQ(frame->height(), c.height);
    ASSERT_EQ(frame->format(), c.format);
    if (c.format == PixelFormat::bgra) {
        EXPECT_EQ(rgb(frame->at(c.probeX, c.probeY)), 0x3366ccu);
        EXPECT_NE(rgb(frame->at(c.outsideX, c.outsideY)), 0x3366ccu);
        return;
    }
    // Converted as it was read (or by the scaler, within two code values of that).
    const auto expected = yuvOf(0x3366cc);
    const auto inside = yuvAt(*frame, c.probeX, c.probeY);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(inside[i], expected[i], 2) << "plane " << i;
    EXPECT_GT(std::abs(yuvAt(*frame, c.outsideX, c.outsideY)[0] - expected[0]), 10);
}

INSTANTIATE_TEST_SUITE_P(
    Areas, ScreenStreamArea,
    ::testing::Values(
        // The window at (500, 400) seen from an area at (450, 350): at (50, 50) of the frame.
        AreaCase{"SameSize", 500, 400, {450, 350, 400, 300}, 400, 300, 60, 60, 10, 10},
        AreaCase{"HalfSize", 500, 400, {450, 350, 400, 300}, 200, 150, 30, 30, 5, 5},
        // A rectangle reaching past the right edge is clipped to the display (to 120 x 100) and
        // the clipped part fills the frame: the window at x 1880 shows from x 80.
        AreaCase{"ClippedAtTheEdge", 1880, 400, {1800, 400, 300, 100}, 120, 100, 100, 50, 60, 50},
        // Frames for a movie encoder come in its 4:2:0, converted as they are read or scaled;
        // an odd width has a chroma column of its own.
        AreaCase{"SameSizeIn420", 500, 400, {450, 350, 400, 300}, 400, 300, 60, 60, 10, 10, PixelFormat::yuv420},
        AreaCase{"HalfSizeIn420", 500, 400, {450, 350, 400, 300}, 200, 150, 30, 30, 5, 5, PixelFormat::yuv420},
        AreaCase{"OddWidthIn420", 500, 400, {453, 350, 147, 300}, 147, 300, 146, 60, 10, 10, PixelFormat::yuv420}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScreenStreamTest, WindowIsCapturedWhenCoveredAndItsCloseStopsTheStream) {
    test::XTestWindow target(100, 100, 320, 240, "Target");
    target.fill(0xcc2200);
    test::XTestWindow cover(50, 50, 500, 400, "Cover");
    cover.fill(0x0022cc);
    const auto content = getShareableContent(true, true);
    const CapturableWindow* w = nullptr;
    for (const auto& each : content.windows)
        if (each.windowID == target.id()) w = &each;
    ASSERT_NE(w, nullptr);

    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> stopped;
    Sink sink;
    StreamConfiguration cfg;
    cfg.width = 320;
    cfg.height = 240;
    ScreenStream stream(ContentFilter::desktopIndependentWindow(*w), cfg, [&](const MediaError& e) {
        std::lock_guard lock(m);
        stopped = e.what();
        cv.notify_all();
    });
    stream.addStreamOutput(StreamOutputType::screen, sink.handler(), sink.queue);
    stream.startCapture();
    ASSERT_TRUE(sink.waitForComplete(1));
    EXPECT_EQ(rgb(sink.complete().front().imageBuffer()->at(160, 120)), 0xcc2200u);

    target.fill(0x11aa11);  // drawn while covered
    ASSERT_TRUE(sink.waitForComplete(2));
    EXPECT_EQ(rgb(sink.complete().back().imageBuffer()->at(160, 120)), 0x11aa11u);

    target.destroy();
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(3), [&] { return stopped.has_value(); }));
    EXPECT_EQ(*stopped, "The captured window was closed.");
    lock.unlock();
    stream.stopCapture();
}

TEST_F(ScreenStreamTest, FramesBeyondTheQueueDepthAreDropped) {
    test::XTestWindow win(0, 0, 400, 300);
    win.animate(60);
    // The handler holds the queue until the drops are counted: no frame leaves it meanwhile, as
    // though the consumer had fallen far behind.
    Sink sink;
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool open = false;
    sink.beforeEach = [&] {
        std::unique_lock lock(gateMutex);
        gateChanged.wait(lock, [&] { return open; });
    };
    StreamConfiguration cfg;
    cfg.width = 400;
    cfg.height = 300;
    cfg.queueDepth = 2;
    cfg.sourceRect = ScreenRect{0, 0, 400, 300};
    ScreenStream stream(ContentFilter::display(mainDisplay()), cfg, nullptr);
    stream.addStreamOutput(StreamOutputType::screen, sink.handler(), sink.queue);
    stream.startCapture();
    const double until = hostNow() + 60;  // a ceiling only: the animation changes 60 times a second
    while (stream.stats().droppedFrames <= 10 && hostNow() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto stats = stream.stats();
    {
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gateChanged.notify_all();
    stream.stopCapture();
    win.stopAnimation();
    EXPECT_GT(stats.droppedFrames, 10);
    EXPECT_LE(stats.completeFrames, 10);
}

// Sound is captured beside the stream, not by it (capture/CaptureSession runs both): a sound
// output is refused rather than silently never fed.
TEST_F(ScreenStreamTest, SoundOutputsAreRefused) {
    Sink sink;
    StreamConfiguration cfg;
    cfg.width = 640;
    cfg.height = 360;
    ScreenStream stream(ContentFilter::display(mainDisplay()), cfg, nullptr);
    stream.addStreamOutput(StreamOutputType::screen, sink.handler(), sink.queue);
    for (auto type : {StreamOutputType::audio, StreamOutputType::microphone})
        EXPECT_THROW(stream.addStreamOutput(type, sink.handler(), sink.queue), MediaError);
    EXPECT_THROW(stream.addStreamOutput(StreamOutputType::screen, sink.handler(), sink.queue), MediaError);
}

TEST_F(ScreenStreamTest, UnusableRequestsAreRefused) {
    auto q = std::make_shared<SerialQueue>("test");
    StreamConfiguration outside;
    outside.sourceRect = ScreenRect{5000, 5000, 100, 100};
    ScreenStream b(ContentFilter::display(mainDisplay()), outside, nullptr);
    b.addStreamOutput(
        StreamOutputType::screen, [](const SampleBuffer&, StreamOutputType) {}, q);
    EXPECT_THROW(b.startCapture(), MediaError);

    CapturableWindow gone;
    gone.windowID = 0x7ffffff0;
    ScreenStream c(ContentFilter::desktopIndependentWindow(gone), StreamConfiguration{}, nullptr);
    try {
        c.startCapture();
        ADD_FAILURE() << "expected an error";
    } catch (const MediaError& e) {
        EXPECT_STREQ(e.what(), "The window to capture has closed.");
    }

    // The asynchronous form reports an unusable request through its completion.
    StreamConfiguration tooSmall;
    tooSmall.width = 1;
    ScreenStream d(ContentFilter::display(mainDisplay()), tooSmall, nullptr);
    std::promise<std::optional<MediaError>> done;
    d.startCapture([&](std::optional<MediaError> e) { done.set_value(e); });
    auto result = done.get_future().get();
    EXPECT_TRUE(result.has_value());
}

}  // namespace
}  // namespace cvl
