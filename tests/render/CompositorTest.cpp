/*
 * Sends requests through CVLCompositor and checks the frames or errors that come back, often
 * against what FrameRenderer::render draws directly from the same plan. An instruction carries the
 * plan, the source frames are filed by track ID, and the context sets the size and format of the
 * result. compose() turns the asynchronous request into a blocking call by waiting on a future
 * that the completion fulfils. The last test queues its requests without waiting and relies on the
 * compositor's destructor to finish them.
 */
#include "render/Compositor.h"

#include "media/Yuv420.h"
#include "render/RenderPlanFixture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

namespace cvl::test {
namespace {

// How a request ended: either the frame or the error is set, and the other is empty.
struct Outcome {
    std::shared_ptr<const PixelBuffer> frame;
    std::optional<MediaError> error;
};

using Frames = std::unordered_map<TrackID, std::shared_ptr<const PixelBuffer>>;

// Runs one request through a compositor and waits for its end.
Outcome compose(CVLCompositor& compositor, std::shared_ptr<const VideoCompositionInstruction> instruction,
                double seconds, Frames frames, int width, int height, PixelFormat format = PixelFormat::bgra) {
    // Shared with the completion, so the promise outlives the compositor thread's use of it.
    auto done = std::make_shared<std::promise<Outcome>>();
    auto future = done->get_future();
    auto context = std::make_shared<VideoCompositionRenderContext>(width, height, format);
    compositor.startVideoCompositionRequest(std::make_shared<AsynchronousVideoCompositionRequest>(
        std::move(instruction), MediaTime::fromSeconds(seconds, 600), std::move(frames), context,
        [done](std::shared_ptr<const PixelBuffer> frame, std::optional<MediaError> error) {
            done->set_value({std::move(frame), std::move(error)});
        }));
    // Blocks until the completion has run, so a request that is never finished would hang the test
    // here.
    return future.get();
}

// One minute from zero, longer than any output time requested in these tests.
TimeRange whole() { return TimeRange(MediaTime::fromSeconds(0, 600), MediaTime::fromSeconds(60, 600)); }

// Compares row by row, so padding at the end of a row does not count and the two buffers may have
// different strides. Four bytes per pixel are assumed, so this is for BGRA frames only.
bool same(const PixelBuffer& a, const PixelBuffer& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(a.row(y), b.row(y), std::size_t(a.width()) * 4) != 0) return false;
    return true;
}

// A screen picture with a different colour in each quarter, so scaling and turning show.
std::shared_ptr<PixelBuffer> quarters(int w, int h) {
    auto b = PixelBuffer::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b->pixels(y)[x] = y < h / 2 ? (x < w / 2 ? opaque(255, 255, 255) : opaque(0, 0, 255))
                                        : (x < w / 2 ? opaque(0, 255, 0) : opaque(255, 255, 0));
    return b;
}

TEST(CVLInstruction, RequiresTheScreenTrackThenTheWebcamTrack) {
    const Project p = plainProject(320, 180);
    const CVLInstruction screenOnly(whole(), makePlan(p, 320, 180, 3));
    // The IDs 3 and 5 are given to makePlan, so the list must come from the plan and not from
    // fixed track numbers. The order counts: screen first.
    EXPECT_EQ(screenOnly.requiredSourceTrackIDs(), (std::vector<TrackID>{3}));
    const CVLInstruction both(whole(), makePlan(p, 320, 180, 3, 5));
    EXPECT_EQ(both.requiredSourceTrackIDs(), (std::vector<TrackID>{3, 5}));
    EXPECT_EQ(both.timeRange().duration.seconds(), 60);
    EXPECT_EQ(both.plan()->screenTrackID(), 3);
}

TEST(CVLCompositor, ReportsItsTwoErrorsByKind) {
    CVLCompositor compositor;
    // An instruction of the base class has no plan to draw from. The compositor must end the
    // request with an error, for otherwise compose() would wait forever.
    auto foreign = std::make_shared<VideoCompositionInstruction>(whole());
    Outcome o = compose(compositor, foreign, 0, {}, 64, 36);
    ASSERT_TRUE(o.error);
    EXPECT_FALSE(o.frame);
    EXPECT_EQ(o.error->kind(), MediaError::Kind::misuse);
    EXPECT_STREQ(o.error->what(), "Unknown instruction");

    // A render context whose buffers cannot be made.
    auto instruction = std::make_shared<CVLInstruction>(whole(), makePlan(plainProject(64, 36), 64, 36));
    // At 4 bytes per pixel this frame would take 1.6 GB. The source frame and instruction are
    // good, so the error can only come from the missing buffer.
    o = compose(compositor, instruction, 0, {{1, solidPicture(64, 36, opaque(0, 255, 0))}}, 20000, 20000);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->kind(), MediaError::Kind::outOfMemory);
    EXPECT_STREQ(o.error->what(), "No frame buffer");
}

TEST(CVLCompositor, DrawsTheRecordingTimeOfTheOutputTime) {
    // Trimmed to start at 2 s, with a zoom in force from 1 s: output time 0 is drawn zoomed, at
    // recording time 2, and output time 1.5 at recording time 3.5.
    Project p = plainProject(320, 180);
    p.edit.trimStart = 2;
    p.edit.zooms = {{UUID::random(), 1, 10, 2, {0.3, 0.3}, false, false}};
    const auto plan = makePlan(p, 320, 180);
    auto instruction = std::make_shared<CVLInstruction>(whole(), plan);
    const auto screen = quarters(320, 180);
    CVLCompositor compositor(FrameRenderer::RenderOptions{2});
    for (auto [output, recording] : {std::pair{0.0, 2.0}, std::pair{1.5, 3.5}}) {
        SCOPED_TRACE(output);
        const Outcome o = compose(compositor, instruction, output, {{1, screen}}, 320, 180);
        ASSERT_FALSE(o.error) << o.error->what();
        // The expected frame is drawn at the recording time, output time plus trimStart: 0 + 2 = 2
        // and 1.5 + 2 = 3.5.
        EXPECT_TRUE(same(*o.frame, *FrameRenderer::render(*plan, screen.get(), nullptr, recording)));
    }
    // The counter-check: recording time 0 lies before the zoom, so its picture must differ.
    // Without this, the comparisons above would also pass if time had no effect on the drawing.
    const Outcome start = compose(compositor, instruction, 0, {{1, screen}}, 320, 180);
    EXPECT_FALSE(same(*start.frame, *FrameRenderer::render(*plan, screen.get(), nullptr, 0)));
}

TEST(CVLCompositor, TurnsScreenFramesUprightButNotWebcamFrames) {
    Project p = plainProject(180, 320);
    // Orientation 6 is a quarter turn, so the stored 320 × 180 frame becomes the 180 × 320 that
    // the project gives as its size.
    p.meta.orientation = 6;
    p.edit.showWebcam = true;
    p.meta.webcamMirrored = false;
    const auto plan = makePlan(p, 640, 360, 1, 2);
    const auto stored = quarters(320, 180);
    const auto cam = quarters(128, 72);
    CVLCompositor compositor;
    const Outcome o =
        compose(compositor, std::make_shared<CVLInstruction>(whole(), plan), 0, {{1, stored}, {2, cam}}, 640, 360);
    ASSERT_FALSE(o.error) << o.error->what();
    const auto upright = FrameRenderer::orient(stored, 6);
    // The expected picture takes the turned screen frame but the webcam frame as it was delivered.
    // Both sources have four different quarters, so a wrong turn of either would show.
    EXPECT_TRUE(same(*o.frame, *FrameRenderer::render(*plan, upright.get(), cam.get(), 0)));
    // Shows that the turn is visible in the result, so the match above means something.
    EXPECT_FALSE(same(*o.frame, *FrameRenderer::render(*plan, stored.get(), cam.get(), 0)));
}

TEST(CVLCompositor, WebcamFrameIsUsedOnlyWhenThePlanHasAWebcamTrack) {
    Project p = plainProject(320, 180);
    p.edit.showWebcam = true;
    const auto screen = solidPicture(320, 180, opaque(0, 255, 0));
    const auto cam = solidPicture(128, 72, opaque(0, 0, 255));
    CVLCompositor compositor;
    // Bottom right, size 0.24 of 180: the bubble's centre is near (293, 153).
    const Outcome with = compose(compositor, std::make_shared<CVLInstruction>(whole(), makePlan(p, 320, 180, 1, 2)), 0,
                                 {{1, screen}, {2, cam}}, 320, 180);
    // The bubble is 0.24 × 180 = 43.2 pixels across, so this point lies well inside it and shows
    // the webcam's plain colour.
    EXPECT_EQ(with.frame->at(293, 153), opaque(0, 0, 255));
    const Outcome without = compose(compositor, std::make_shared<CVLInstruction>(whole(), makePlan(p, 320, 180, 1)), 0,
                                    {{1, screen}, {2, cam}}, 320, 180);
    // The webcam frame is still handed in, but the plan names no track for it, so the screen shows
    // at the same point.
    EXPECT_EQ(without.frame->at(293, 153), opaque(0, 255, 0));
    // No screen frame: the background alone.
    const Outcome empty = compose(compositor, std::make_shared<CVLInstruction>(whole(), makePlan(p, 320, 180, 1, 2)), 0,
                                  {{2, cam}}, 320, 180);
    // Without a screen frame the webcam is left out too, although its frame and track are both
    // there: the bubble's place shows the background just as the middle does.
    EXPECT_EQ(empty.frame->at(293, 153), opaque(255, 0, 0));
    EXPECT_EQ(empty.frame->at(160, 90), opaque(255, 0, 0));
}

TEST(CVLCompositor, ScalesTheFrameToABufferOfAnotherSize) {
    Project p = plainProject(320, 180);
    // Padding puts a border of background around the picture, so the scaling is checked on the
    // whole frame and not just on the screen's part.
    p.edit.padding = 0.1;
    const auto plan = makePlan(p, 320, 180);
    const auto screen = quarters(320, 180);
    CVLCompositor compositor;
    const Outcome o = compose(compositor, std::make_shared<CVLInstruction>(whole(), plan), 0, {{1, screen}}, 640, 360);
    ASSERT_FALSE(o.error) << o.error->what();
    ASSERT_EQ(o.frame->width(), 640);
    // The first and last points below lie in the border, and the four between them in one quarter
    // of the picture each.
    const auto small = FrameRenderer::render(*plan, screen.get(), nullptr, 0);
    // Away from edges the doubled frame shows the same colours at twice the coordinates.
    for (auto [x, y] : {std::pair{5, 5}, std::pair{100, 60}, std::pair{220, 60}, std::pair{100, 120},
                        std::pair{220, 120}, std::pair{315, 175}}) {
        SCOPED_TRACE(testing::Message() << x << "," << y);
        // One pixel of the small frame covers a 2 × 2 block in the large one, and two opposite
        // corners of it are checked: (100, 60) goes to (200, 120) and (201, 121).
        EXPECT_EQ(o.frame->at(2 * x, 2 * y), small->at(x, y));
        EXPECT_EQ(o.frame->at(2 * x + 1, 2 * y + 1), small->at(x, y));
    }
}

// A context that asks for the encoders' 4:2:0 gets the frame it would have had in BGRA, converted,
// at the plan's size and scaled to another.
TEST(CVLCompositor, DrawsIntoTheFormatTheContextAsksFor) {
    Project p = plainProject(320, 180);
    p.edit.padding = 0.1;
    const auto plan = makePlan(p, 320, 180);
    const auto screen = quarters(320, 180);
    CVLCompositor compositor;
    EXPECT_TRUE(compositor.supportsPixelFormat(PixelFormat::yuv420));
    // The first size is the plan's own, and the second, twice as large, makes the compositor scale
    // as well.
    for (const auto& [w, h] : {std::pair{320, 180}, std::pair{640, 360}}) {
        SCOPED_TRACE(w);
        const auto instruction = std::make_shared<CVLInstruction>(whole(), plan);
        const Outcome bgra = compose(compositor, instruction, 0, {{1, screen}}, w, h);
        const Outcome yuv = compose(compositor, instruction, 0, {{1, screen}}, w, h, PixelFormat::yuv420);
        ASSERT_FALSE(bgra.error || yuv.error);
        ASSERT_EQ(yuv.frame->format(), PixelFormat::yuv420);
        auto expected = PixelBuffer::make(w, h, PixelFormat::yuv420);
        // The expected planes are converted from the finished BGRA frame, already scaled, so both
        // ways must agree to the byte at either size.
        bgraToYuv420(*bgra.frame, 0, h, *expected);
        // The three planes have their own widths, heights and strides. Only the picture's width of
        // each row is compared, as strides may differ and the bytes past the width carry no
        // picture.
        for (int i = 0; i < 3; ++i)
            for (int y = 0; y < expected->planeHeight(i); ++y)
                ASSERT_EQ(std::memcmp(yuv.frame->plane(i) + y * yuv.frame->planeStride(i),
                                      expected->plane(i) + y * expected->planeStride(i),
                                      std::size_t(expected->planeWidth(i))),
                          0)
                    << "plane " << i << " row " << y;
    }
}

TEST(CVLCompositor, FinishesEveryRequestOnceInOrderBeforeItGoes) {
    const auto plan = makePlan(plainProject(64, 36), 64, 36);
    auto instruction = std::make_shared<CVLInstruction>(whole(), plan);
    auto foreign = std::make_shared<VideoCompositionInstruction>(whole());
    auto context = std::make_shared<VideoCompositionRenderContext>(64, 36);
    const auto screen = solidPicture(64, 36, opaque(0, 255, 0));
    // The completions run outside this thread and share these variables by reference, so they are
    // declared before the block and outlive the compositor.
    std::mutex mutex;
    std::vector<int> finished;
    int frames = 0, errors = 0;
    {
        CVLCompositor compositor;
        for (int i = 0; i < 40; ++i) {
            // Every tenth request carries the foreign instruction: 9, 19, 29 and 39, so 4 errors
            // and 36 frames. The cast gives both sides of the conditional the same type.
            compositor.startVideoCompositionRequest(std::make_shared<AsynchronousVideoCompositionRequest>(
                i % 10 == 9 ? foreign : std::static_pointer_cast<const VideoCompositionInstruction>(instruction),
                MediaTime::fromSeconds(i / 30.0, 600), Frames{{1, screen}}, context,
                [&, i](std::shared_ptr<const PixelBuffer> frame, std::optional<MediaError> error) {
                    std::lock_guard lock(mutex);
                    finished.push_back(i);
                    (frame ? frames : errors) += 1;
                    // A request ends with a frame or an error, never with both or neither.
                    EXPECT_NE(frame == nullptr, !error.has_value());
                }));
        }
    }  // the compositor finishes what was queued before it goes
    std::vector<int> expected(40);
    for (int i = 0; i < 40; ++i) expected[std::size_t(i)] = i;
    // Equality with 0 to 39 covers three things at once: none is lost, none finishes twice, and a
    // failing request neither overtakes the drawn ones nor holds up those after it.
    EXPECT_EQ(finished, expected);
    EXPECT_EQ(frames, 36);
    EXPECT_EQ(errors, 4);
}

}  // namespace
}  // namespace cvl::test
