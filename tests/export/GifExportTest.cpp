// GIF exports of a project whose screen movie is made at test time, read back with giflib.

#include "export/GifExport.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "export/ExportJob.h"
#include "model/CVLError.h"
#include "model/Layout.h"
#include "support/FrameNumberMedia.h"
#include "support/GifReadBack.h"
#include "support/ProjectFixture.h"
#include "support/TempFolder.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;

// Checks two pure calculations without making a movie: the delay is the reciprocal of the rate
// once that rate is held between 1 and 50, and the capacity is the number of frames to make room
// for.
TEST(GifExportNumbers, DelayAndCapacity) {
    struct Case {
        std::int64_t fps;
        double total;
        double delay;
        std::size_t capacity;
    };
    // The expected capacity is total times the held rate, rounded up, plus one: 4.25 seconds at 10
    // gives 42.5, so 43, then 44. A total of zero still counts as 0.001 seconds, which rounds up
    // to one frame and gives 2.
    const Case cases[] = {
        {10, 4.25, 0.1, 44},
        {15, 60.0, 1.0 / 15, 901},
        {10, 0.0, 0.1, 2},  // at least a thousandth of a second
        {1, 5.0, 1.0, 6},
        // Below 2 frames a second the composition delivers one frame a second; the room follows.
        {0, 5.0, 1.0, 6},
        {-3, 2.5, 1.0, 4},
        // Above 50 frames a second GIF delays can no longer be honoured: the rate stops there.
        {100000, 3.0, 0.02, 151},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fps);
        EXPECT_DOUBLE_EQ(GifExport::frameDelay(c.fps), c.delay);
        EXPECT_EQ(GifExport::frameCapacity(c.fps, c.total), c.capacity);
    }
}

// Projects around test-pattern screen movies, each in its own folder as a recording leaves it.
class GifExportTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share these movies and must copy a project
    // before editing it. If the short movie fails, the long one is not attempted and ok_ stays
    // false.
    static void SetUpTestSuite() {
        short_ = new test::ProjectFolder();
        long_ = new test::ProjectFolder();
        // Sixty-one seconds leaves material beyond the 60.01 second trim used by the limit test.
        // The small picture and 5 frames a second keep it to about 305 frames.
        test::RecordingSpec longSpec = test::RecordingSpec().size(64, 36).lasting(61).sound({});
        longSpec.fps = 5;
        longSpec.keyInterval = 50;
        ok_ = short_->make(test::RecordingSpec().size(320, 180).lasting(2).sound({})) && long_->make(longSpec);
    }
    static void TearDownTestSuite() {
        delete short_;
        delete long_;
        short_ = long_ = nullptr;
    }
    // Skipping here keeps the test body from running, so a machine that cannot make the movies
    // reports skipped tests instead of failures.
    void SetUp() override {
        if (!ok_) GTEST_SKIP() << "the ffmpeg tool could not make the test movies";
    }

    static ExportOptions gifOptions(std::int64_t longSide, std::int64_t fps) {
        ExportOptions o;
        o.format = ExportOptions::Format::gif;
        o.gifLongSide = longSide;
        o.gifFPS = fps;
        return o;
    }

    // Progress values as reported, from whichever thread.
    struct Recorder {
        std::mutex m;
        std::vector<double> values;
        ExportJob::Progress callback() {
            return [this](double v) {
                std::lock_guard lock(m);
                values.push_back(v);
            };
        }
    };

    // Only builds a path and creates nothing. Each test has its own target folder, but the cases
    // looped over inside one test share it.
    fs::path out(const std::string& name) const { return target_.path() / name; }

    static test::ProjectFolder* short_;
    static test::ProjectFolder* long_;
    static bool ok_;
    test::TempFolder target_;
};
test::ProjectFolder* GifExportTest::short_ = nullptr;
test::ProjectFolder* GifExportTest::long_ = nullptr;
bool GifExportTest::ok_ = false;

TEST_F(GifExportTest, WritesALoopingGifAtTheGifSizeWithItsDelays) {
    struct Case {
        AspectChoice aspect;
        std::int64_t fps;
        std::size_t frames;
        // In hundredths of a second, the unit GIF stores. At 15 frames a second the frames end at
        // 6.67, 13.33 and 20, which round to 7, 13 and 20, so the delays are 7, 6 and 7. Rounding
        // the running time instead of each delay keeps the sum exact.
        int firstDelays[3];
    };
    const Case cases[] = {
        {AspectChoice::wide, 10, 20, {10, 10, 10}},
        {AspectChoice::tall, 15, 30, {7, 6, 7}},
        {AspectChoice::square, 1, 2, {100, 100, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fps);
        // A copy, so that the aspect set for one case does not leak into the shared project.
        Project p = short_->project;
        p.edit.aspect = c.aspect;
        const fs::path to = out("clip.gif");
        // The temporary stream closes at the end of this statement, so the old content is on disk
        // before the export starts.
        std::ofstream(to) << "an older export";  // replaced
        Recorder progress;
        ExportJob job;
        job.run(p, short_->path(), gifOptions(160, c.fps), to, progress.callback());

        const test::GifBack gif = test::readGif(to);
        ASSERT_TRUE(gif.ok) << gif.error;
        const Layout::Size size = Layout::gifSize(c.aspect, 160);
        EXPECT_EQ(gif.width, static_cast<int>(size.width));
        EXPECT_EQ(gif.height, static_cast<int>(size.height));
        // Zero is the GIF looping value for repeating without end.
        EXPECT_EQ(gif.loopCount, 0);
        // Must stop the test on a mismatch, because the loop below indexes the frames. The
        // one-frame-a-second case has two frames, so its third expected delay is never compared.
        ASSERT_EQ(gif.frames.size(), c.frames);
        for (std::size_t i = 0; i < std::min<std::size_t>(3, c.frames); ++i)
            EXPECT_EQ(gif.frames[i].delay, c.firstDelays[i]);
        EXPECT_EQ(gif.totalDelay(), 200) << "two seconds of output last two seconds";

        ASSERT_FALSE(progress.values.empty());
        EXPECT_EQ(progress.values.back(), 1.0);
        // Leaves out the last value: 1.0 may be reported only once, at the very end, and earlier
        // reports stay at or below 0.99.
        for (std::size_t i = 0; i + 1 < progress.values.size(); ++i) EXPECT_LE(progress.values[i], 0.99);
    }
}

// The limit is inclusive: exactly 60 seconds is written, 60.01 is refused. At one frame a second
// the accepted export has 60 frames of 100 hundredths each, 6000 in total.
TEST_F(GifExportTest, SixtySecondsOfOutputIsTheLimit) {
    struct Case {
        double trimEnd;
        bool refused;
    };
    for (const Case& c : {Case{60.0, false}, Case{60.01, true}}) {
        SCOPED_TRACE(c.trimEnd);
        Project p = long_->project;
        p.edit.trimEnd = c.trimEnd;
        // Separate names matter: the accepted case runs first and leaves its file, which would
        // otherwise make the check for a missing file fail.
        const fs::path to = out(c.refused ? "refused.gif" : "long.gif");
        ExportJob job;
        if (c.refused) {
            try {
                job.run(p, long_->path(), gifOptions(64, 1), to, {});
                // FAIL returns from the test rather than throwing, so the handler below does not
                // swallow it.
                FAIL() << "a GIF of more than sixty seconds was written";
            } catch (const CVLError& e) {
                EXPECT_EQ(e.kind(), CVLError::Kind::tooLong);
                EXPECT_STREQ(e.what(),
                             "GIFs are limited to 60 seconds. Trim, cut or speed up parts, or export an MP4 instead.");
            }
            EXPECT_FALSE(fs::exists(to));
        } else {
            job.run(p, long_->path(), gifOptions(64, 1), to, {});
            const test::GifBack gif = test::readGif(to);
            ASSERT_TRUE(gif.ok) << gif.error;
            EXPECT_EQ(gif.frames.size(), 60u);
            EXPECT_EQ(gif.totalDelay(), 6000);
        }
    }
}

// Covers a stop requested before run begins, which run has to honour rather than reset, and one
// requested from inside the progress callback partway through.
TEST_F(GifExportTest, StoppingLeavesNoFile) {
    for (bool early : {true, false}) {
        SCOPED_TRACE(early);
        const fs::path to = out("stopped.gif");
        ExportJob job;
        if (early) job.cancel();
        // Atomic because progress may be reported from another thread.
        std::atomic<int> reports = 0;
        try {
            job.run(short_->project, short_->path(), gifOptions(160, 10), to, [&](double v) {
                ++reports;
                EXPECT_LT(v, 1.0);
                // Any later report would cancel again, so cancel has to accept repeated calls.
                if (v >= 0.3) job.cancel();
            });
            FAIL() << "a stopped export finished";
        } catch (const CVLError& e) {
            EXPECT_EQ(e.kind(), CVLError::Kind::cancelled);
            EXPECT_STREQ(e.what(), CVLError::cancelled().what());
        }
        EXPECT_FALSE(fs::exists(to));
        // A job stopped before it starts may report nothing, so only the later stop requires a
        // report.
        if (!early) {
            EXPECT_GT(reports.load(), 0);
        }
    }
}

// Draws plain grey frames and gives up with an error at a chosen frame.
class FailingCompositor final : public VideoCompositor {
public:
    explicit FailingCompositor(int failAt) : failAt_(failAt) {}
    void startVideoCompositionRequest(std::shared_ptr<AsynchronousVideoCompositionRequest> request) override {
        // Counts from zero: 0 refuses the first request, 5 delivers five frames and refuses the
        // sixth. The plain counter relies on requests arriving one after another.
        if (count_++ == failAt_) {
            request->finishWithError(MediaError(MediaError::Kind::cannotDraw, "the test compositor gave up"));
            return;
        }
        auto frame = request->renderContext().newPixelBuffer();
        frame->fill(0xFF808080u);
        request->finishWithComposedVideoFrame(std::move(frame));
    }

private:
    int failAt_;
    int count_ = 0;
};

// Calls GifExport::write directly, because the compositor has to be replaced in the built
// composition before the export reads from it. Failing at 0 tests an export without a single
// frame, failing at 5 one that already has some.
TEST_F(GifExportTest, AReaderFailureLeavesNoFileAndPassesItsTextOn) {
    const Layout::Size size = Layout::gifSize(AspectChoice::wide, 96);
    for (int failAt : {0, 5}) {
        SCOPED_TRACE(failAt);
        BuiltComposition built = CompositionBuilder::buildNow(short_->project, short_->path(), size, 10, false);
        // The factory captures the number by value and makes a new compositor on each call, so
        // counting starts at zero again.
        built.videoComposition.customVideoCompositor = [failAt] { return std::make_shared<FailingCompositor>(failAt); };
        const fs::path to = out("failed.gif");
        ExportJob job;
        try {
            GifExport::write(job, built, 10, to, {});
            FAIL() << "an export with a failing compositor finished";
        } catch (const CVLError& e) {
            // The GIF path reports a drawing failure as cannotRead, whereas the MP4 tests expect
            // cannotWrite for the same compositor error.
            EXPECT_EQ(e.kind(), CVLError::Kind::cannotRead);
            // What went wrong by its kind, the compositor's own words after it.
            EXPECT_EQ(e.detail(), "A frame could not be drawn (the test compositor gave up).");
        }
        EXPECT_FALSE(fs::exists(to));
    }
}

// The parent folder is never created, so the export has to fail with a write error instead of
// making the folder itself.
TEST_F(GifExportTest, AFileThatCannotBeMadeIsAWriteError) {
    ExportJob job;
    try {
        job.run(short_->project, short_->path(), gifOptions(160, 10), out("missing-folder") / "clip.gif", {});
        FAIL() << "an export into a missing folder succeeded";
    } catch (const CVLError& e) {
        EXPECT_EQ(e.kind(), CVLError::Kind::cannotWrite);
        // The fixed sentence, then what went wrong, naming the file the user asked for.
        EXPECT_EQ(e.detail(), "The GIF file could not be made. The folder for “clip.gif” does not exist.");
    }
}

}  // namespace
}  // namespace cvl
