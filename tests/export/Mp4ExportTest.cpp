// The MP4 side of an export when drawing a frame goes wrong or a stop comes while a frame is being
// drawn: the frames reach the encoder from the thread that draws them, so both must still end
// the export with its usual sentence and leave no file.
#include "export/Mp4Export.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "export/ExportJob.h"
#include "model/CVLError.h"
#include "support/ProjectFixture.h"
#include "support/TempFolder.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;

// Draws grey frames; at frame `at` it either gives up or stops the job while the frame is being
// drawn (and then finishes the frame).
class TroubledCompositor final : public VideoCompositor {
public:
    enum class Trouble { failure, stop };
    TroubledCompositor(int at, Trouble trouble, ExportJob* job) : at_(at), trouble_(trouble), job_(job) {}

    void startVideoCompositionRequest(std::shared_ptr<AsynchronousVideoCompositionRequest> request) override {
        if (count_++ == at_) {
            if (trouble_ == Trouble::failure) {
                request->finishWithError(MediaError(MediaError::Kind::cannotDraw, "the test compositor gave up"));
                return;
            }
            job_->cancel();
        }
        auto frame = request->renderContext().newPixelBuffer();
        frame->fill(0xFF808080u);
        request->finishWithComposedVideoFrame(std::move(frame));
    }

private:
    int at_;
    Trouble trouble_;
    ExportJob* job_;
    int count_ = 0;
};

class Mp4ExportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        movie_ = new test::ProjectFolder();
        ok_ = movie_->make(test::RecordingSpec().size(320, 180).lasting(2).sound({2}));
    }
    static void TearDownTestSuite() {
        delete movie_;
        movie_ = nullptr;
    }
    void SetUp() override {
        if (!ok_) GTEST_SKIP() << "the ffmpeg tool could not make the test movie";
    }

    static inline test::ProjectFolder* movie_ = nullptr;
    static inline bool ok_ = false;
    test::TempFolder target_;
};

TEST_F(Mp4ExportTest, TroubleWhileAFrameIsDrawnEndsTheExportAsBeforeAndLeavesNoFile) {
    using Trouble = TroubledCompositor::Trouble;
    struct Case {
        const char* name;
        int at;
        Trouble trouble;
        CVLError::Kind kind;
        std::string detail;
    };
    const Case cases[] = {
        // What went wrong by its kind, the compositor's own words after it.
        {"failure at the first frame", 0, Trouble::failure, CVLError::Kind::cannotWrite,
         "A frame could not be drawn (the test compositor gave up)."},
        {"failure later", 5, Trouble::failure, CVLError::Kind::cannotWrite,
         "A frame could not be drawn (the test compositor gave up)."},
        {"stop at the first frame", 0, Trouble::stop, CVLError::Kind::cancelled, ""},
        {"stop later", 5, Trouble::stop, CVLError::Kind::cancelled, ""},
    };
    const Layout::Size size{320, 180};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuiltComposition built = CompositionBuilder::buildNow(movie_->project, movie_->path(), size, 30, true);
        ASSERT_FALSE(built.composition.tracks(MediaType::audio).empty()) << "the sound is pumped beside the frames";
        ExportJob job;
        built.videoComposition.customVideoCompositor = [&c, &job] {
            return std::make_shared<TroubledCompositor>(c.at, c.trouble, &job);
        };
        const fs::path to = target_.path() / "clip.mp4";
        std::atomic<double> reached{0};
        try {
            Mp4Export::write(job, built, VideoCodec::h264, to, [&](double v) { reached = v; });
            FAIL() << "the export finished";
        } catch (const CVLError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            if (!c.detail.empty()) {
                EXPECT_EQ(e.detail(), c.detail);
            }
        }
        EXPECT_FALSE(fs::exists(to));
        EXPECT_LT(reached.load(), 0.5) << "the export ended at the troubled frame, not at the end";
    }
}

}  // namespace
}  // namespace cvl
