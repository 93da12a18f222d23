/*
 * Runs whole exports on small generated recordings and probes the resulting movies for codec,
 * size, frame count and length. The first tests call ExportJob in-process, covering the options,
 * progress, cancelling and failures; the last one starts the command-line tool and stops it with
 * real signals. Expected numbers follow from the edited length, so a change to the fixture's
 * duration or to editDown changes them too. Progress callbacks may come from another thread, so
 * what they share with a test is atomic or behind a mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>

#include "export/ExportJob.h"
#include "model/CVLError.h"
#include "support/ProjectFixture.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;

// Progress values as reported, from whichever thread.
struct ProgressLog {
    std::mutex mutex;
    std::vector<double> values;
    // The returned function holds a pointer to this log, so the log has to outlive the run that
    // reports to it.
    ExportJob::Progress callback() {
        return [this](double v) {
            std::lock_guard lock(mutex);
            values.push_back(v);
        };
    }
};

// Runs the call and hands back the CVLError it throws, so that a test can look at kind and text.
// Other exception types pass through and fail the test in GoogleTest. When nothing is thrown the
// failure is recorded, and the value returned after it only lets the caller carry on.
template <class F>
CVLError exportError(F&& call) {
    try {
        call();
    } catch (const CVLError& e) {
        return e;
    }
    ADD_FAILURE() << "no CVLError";
    return CVLError::nothingLeft();
}

// Trim 0.5...3.5, cut 1.0...1.5, 2.0...3.0 at double speed: four half-second pieces, 2 s of output.
void editDown(Project& project) {
    // Kept are 0.5 to 1.0, 1.5 to 2.0, 2.0 to 3.0 and 3.0 to 3.5. The third piece lasts a second
    // but plays in half of one, so 0.5 + 0.5 + 0.5 + 0.5 = 2 s.
    project.edit.trimStart = 0.5;
    project.edit.trimEnd = 3.5;
    project.edit.cuts = {TimeSpan{UUID::random(), 1.0, 1.5}};
    project.edit.speeds = {SpeedSpan{UUID::random(), 2.0, 3.0, 2.0}};
}

// The rate is width x height x fps times 0.11 bits for H.264 and 0.07 for HEVC: 1920 x 1080 x 30 =
// 62,208,000, which gives 6,842,880 and 4,354,560. The last case would come to 437,944,320 and is
// held at the ceiling of 120,000,000.
TEST(ExportJob, BitRateRule) {
    EXPECT_EQ(ExportJob::averageBitRate(1920, 1080, 30, VideoCodec::h264), 6'842'880);
    EXPECT_EQ(ExportJob::averageBitRate(1920, 1080, 30, VideoCodec::hevc), 4'354'560);
    EXPECT_EQ(ExportJob::averageBitRate(3840, 2160, 60, VideoCodec::h264), 54'743'040);
    EXPECT_EQ(ExportJob::averageBitRate(7680, 4320, 120, VideoCodec::h264), 120'000'000);
}

TEST(ExportJob, Mp4MatchesTheOptionsAndTheEditedLength) {
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().lasting(4).sound({4, 3}).webcam(3, 0.5)));
    editDown(folder.project);

    const struct {
        VideoCodec codec;
        AspectChoice aspect;
        std::int64_t fps;
        bool includeAudio;
        std::string codecName, profile, width, height, rate;
        // Frames are the 2 s left by editDown times the rate: 60 at 30 fps, 48 at 24.
        int frames, audioStreams;
    } cases[] = {
        {VideoCodec::h264, AspectChoice::wide, 30, true, "h264", "High", "1280", "720", "30/1", 60, 1},
        {VideoCodec::hevc, AspectChoice::tall, 24, false, "hevc", "Main", "720", "1280", "24/1", 48, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codecName);
        // Each case edits its own copy, so the aspect and sound choice of one do not reach the
        // next.
        Project project = folder.project;
        project.edit.aspect = c.aspect;
        project.edit.includeAudio = c.includeAudio;
        ExportOptions options;
        options.codec = c.codec;
        options.resolution = ExportResolution::p720;
        options.fps = c.fps;
        const fs::path out = folder / "out.mp4";
        std::ofstream(out) << "an older export";  // replaced

        ExportJob job;
        ProgressLog progress;
        job.run(project, folder.path(), options, out, progress.callback());

        const auto streams = test::probeMovie(out);
        ASSERT_EQ(test::countStreams(streams, "video"), 1);
        // The video stream has to come first in the file; the codec_type check below fails if
        // sound takes its place.
        const auto& video = streams[0];
        EXPECT_EQ(video.at("codec_type"), "video");
        EXPECT_EQ(video.at("codec_name"), c.codecName);
        EXPECT_EQ(video.at("profile"), c.profile);
        EXPECT_EQ(video.at("width"), c.width);
        EXPECT_EQ(video.at("height"), c.height);
        EXPECT_EQ(video.at("avg_frame_rate"), c.rate);
        EXPECT_EQ(video.at("nb_frames"), std::to_string(c.frames));
        EXPECT_NEAR(std::atof(video.at("duration").c_str()), 2.0, 0.01);
        EXPECT_EQ(test::countStreams(streams, "audio"), c.audioStreams);
        for (const auto& s : streams) {
            if (s.at("codec_type") != "audio") continue;
            EXPECT_EQ(s.at("codec_name"), "aac");
            EXPECT_EQ(s.at("sample_rate"), "48000");
            EXPECT_EQ(s.at("channels"), "2");
            // The tolerance is wider than for the picture because AAC is stored in blocks of 1024
            // samples, about 21 ms at 48 kHz, so the sound cannot end at just any moment.
            EXPECT_NEAR(std::atof(s.at("duration").c_str()), 2.0, 0.05);
        }
        // With the index ahead of the media data, a player can start before it has the whole file.
        EXPECT_TRUE(test::moovBeforeMdat(out));

        std::lock_guard lock(progress.mutex);
        ASSERT_FALSE(progress.values.empty());
        // Exactly 1.0 is reported once, as the last value, and stands for a finished export.
        // Earlier values stay in the range from 0 up to but not including 1; whether they rise
        // steadily is not checked here.
        EXPECT_EQ(progress.values.back(), 1.0);
        for (std::size_t i = 0; i + 1 < progress.values.size(); ++i) {
            EXPECT_GE(progress.values[i], 0.0);
            EXPECT_LT(progress.values[i], 1.0);
        }
    }
}

TEST(ExportJob, MovieWithoutSoundGivesNoSoundTrack) {
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().lasting(1).sound({})));
    ExportOptions options;
    options.resolution = ExportResolution::p720;
    ExportJob job;
    job.run(folder.project, folder.path(), options, folder / "out.mp4", nullptr);
    const auto streams = test::probeMovie(folder / "out.mp4");
    EXPECT_EQ(test::countStreams(streams, "video"), 1);
    EXPECT_EQ(test::countStreams(streams, "audio"), 0);
    // One second at the default 30 fps.
    EXPECT_EQ(streams.at(0).at("nb_frames"), "30");
}

TEST(ExportJob, FrameRatesOutsideOneTo120FollowTheVideoComposition) {
    // The encoder gets the rate the frames come at, never a zero or negative bit rate.
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().lasting(2).sound({})));
    // Both rates end up as one frame per second, so the 2 s recording gives two frames.
    for (const std::int64_t fps : {0, -5}) {
        ExportOptions options;
        options.resolution = ExportResolution::p720;
        options.fps = fps;
        ExportJob job;
        job.run(folder.project, folder.path(), options, folder / "out.mp4", nullptr);
        const auto streams = test::probeMovie(folder / "out.mp4");
        ASSERT_EQ(test::countStreams(streams, "video"), 1);
        EXPECT_EQ(streams[0].at("avg_frame_rate"), "1/1") << fps;
        EXPECT_EQ(streams[0].at("nb_frames"), "2") << fps;
    }
}

TEST(ExportJob, StoppingRemovesThePartialFile) {
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().lasting(4).sound({4})));
    ExportOptions options;
    options.resolution = ExportResolution::p720;
    const fs::path out = folder / "out.mp4";

    // Stopped half-way, from the progress callback (another thread than the caller's).
    ExportJob job;
    // Atomic because the callback writes it on another thread than the one that checks it.
    std::atomic<bool> reachedEnd{false};
    const CVLError stopped = exportError([&] {
        job.run(folder.project, folder.path(), options, out, [&](double v) {
            if (v >= 0.3) job.cancel();
            if (v == 1.0) reachedEnd = true;
        });
    });
    EXPECT_EQ(stopped.kind(), CVLError::Kind::cancelled);
    EXPECT_EQ(stopped.description(), "The export was stopped.");
    // A cancelled run must not report 1.0, or a listener would take it for a finished export.
    EXPECT_FALSE(reachedEnd);
    EXPECT_FALSE(fs::exists(out));

    // Stopped at the last frame, before the file is finished: still stopped, still no file. The
    // first second alone, so as not to encode all four to get there.
    ExportJob late;
    Project oneSecond = folder.project;
    oneSecond.edit.trimEnd = 1.0;
    // The last frame of 30 reports 29/30, about 0.967. The small margin below absorbs
    // floating-point rounding, and v < 1.0 keeps the cancel from waiting for the final report,
    // when it would be too late.
    const double lastFrame = (1.0 * 30 - 1) / (1.0 * 30);
    EXPECT_EQ(exportError([&] {
                  late.run(oneSecond, folder.path(), options, out, [&](double v) {
                      if (v >= lastFrame - 1e-9 && v < 1.0) late.cancel();
                  });
              }).kind(),
              CVLError::Kind::cancelled);
    EXPECT_FALSE(fs::exists(out));

    // Stopped before it starts: nothing is left behind either, and the flag stays set.
    ExportJob early;
    // The run must not clear the flag when it begins, or a stop requested just before the start
    // would be lost. A cancelled job therefore stays cancelled, which is why each scenario here
    // has a job of its own.
    early.cancel();
    EXPECT_EQ(exportError([&] { early.run(folder.project, folder.path(), options, out, nullptr); }).kind(),
              CVLError::Kind::cancelled);
    EXPECT_TRUE(early.cancelled());
    EXPECT_FALSE(fs::exists(out));
}

TEST(ExportJob, FailuresLeaveNoFile) {
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().lasting(1).sound({})));
    ExportOptions options;
    options.resolution = ExportResolution::p720;
    const fs::path out = folder / "out.mp4";

    Project missing = folder.project;
    missing.meta.videoFile = "nowhere.mov";
    // The same job serves all three failures below, so a failed run has to leave it fit for
    // another.
    ExportJob job;
    const CVLError error = exportError([&] { job.run(missing, folder.path(), options, out, nullptr); });
    EXPECT_EQ(error.description(), "The recording could not be read. The recording file is missing.");
    EXPECT_FALSE(fs::exists(out));

    // An unreadable movie: the media layer's own error.
    std::ofstream(folder / "broken.mov") << "this is no movie";
    Project broken = folder.project;
    broken.meta.videoFile = "broken.mov";
    // A movie that cannot be opened leaves the job as a MediaError, not a CVLError, so a caller
    // that catches only CVLError would miss it.
    EXPECT_THROW(job.run(broken, folder.path(), options, out, nullptr), MediaError);
    EXPECT_FALSE(fs::exists(out));

    // A target whose folder does not exist: the writer's own text after the fixed sentence.
    const CVLError unwritable =
        exportError([&] { job.run(folder.project, folder.path(), options, folder / "no" / "out.mp4", nullptr); });
    EXPECT_EQ(unwritable.kind(), CVLError::Kind::cannotWrite);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test for the prefix.
    EXPECT_EQ(unwritable.description().rfind("The export could not be written. ", 0), 0u);
    EXPECT_FALSE(unwritable.detail().empty());
}

// The limit applies to the edited output, not to the recording: 16 s alone would pass, 16 / 0.25 =
// 64 s does not.
TEST(ExportJob, GifOverSixtySecondsIsRefusedBeforeAnythingIsWritten) {
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().size(160, 100).lasting(16).sound({})));
    // 16 s at a quarter speed: 64 s of output.
    folder.project.edit.speeds = {SpeedSpan{UUID::random(), 0, 16, 0.25}};
    ExportOptions options;
    options.format = ExportOptions::Format::gif;
    const fs::path out = folder / "out.gif";
    std::ofstream(out) << "an older export";
    ExportJob job;
    const CVLError error = exportError([&] { job.run(folder.project, folder.path(), options, out, nullptr); });
    EXPECT_EQ(error.kind(), CVLError::Kind::tooLong);
    EXPECT_EQ(error.description(),
              "GIFs are limited to 60 seconds. Trim, cut or speed up parts, or export an MP4 instead.");
    EXPECT_TRUE(fs::exists(out));  // refused before the target is touched
}

// The command-line driver, built next to this test program.
fs::path exportTool() { return fs::read_symlink("/proc/self/exe").parent_path() / "corvella-export"; }

struct ToolRun {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string errors;
};

// Runs the driver; when stopAt is set, sends `signal` once it reports that much progress.
ToolRun runTool(const std::vector<std::string>& args, std::optional<int> stopAt = std::nullopt, int signal = SIGINT) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t pid = ::fork();
    // The child sends its error output into the pipe and turns into the tool. If that fails it
    // leaves with status 127 through _exit, which skips the exit handlers and buffered output
    // copied from the test program.
    if (pid == 0) {
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        // The array holds bare pointers into tool and args, which stay alive until execv takes
        // over, and it must end with a null pointer.
        std::vector<char*> argv;
        const std::string tool = exportTool().string();
        argv.push_back(const_cast<char*>(tool.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent has closed its own writing end by now; while that stayed open, the loop below
    // would never see the end of the output.
    ToolRun run;
    FILE* err = ::fdopen(pipeFds[0], "r");
    char line[1024];
    bool signalled = false;
    // Everything is read before waitpid. The other way round, a tool that filled the pipe would
    // block on writing while the parent waited for it to exit.
    while (std::fgets(line, sizeof line, err) != nullptr) {
        run.errors += line;
        int percent = 0;
        // The escaped bytes are the UTF-8 ellipsis in the tool's progress line, and %% stands for
        // a literal percent sign. Lines of another shape convert no number and are passed over.
        // The flag makes sure that only one signal is sent, although later lines also reach the
        // threshold.
        if (stopAt && !signalled && std::sscanf(line, "Exporting\xE2\x80\xA6 %d%%", &percent) == 1 &&
            percent >= *stopAt) {
            ::kill(pid, signal);
            signalled = true;
        }
    }
    std::fclose(err);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A tool killed by the signal itself counts as -1, so an expected status of 130 proves that it
    // caught the signal and ended on its own terms.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(ExportTool, ExportsAndStopsCleanly) {
    if (!fs::exists(exportTool())) GTEST_SKIP() << "corvella-export is not built";
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().lasting(3).sound({3})));
    const std::string out = (folder / "out.mp4").string();

    // The options reach the movie whatever its length: a second of it is encoded (HEVC at 720p is
    // the slowest encoder this program has), the full three are there to be stopped below.
    const Project whole = folder.project;
    folder.project.edit.trimEnd = 1.0;
    // The tool is another process and reads the project from disk, so edits made in memory count
    // only once saved. The full project is saved again after this run for the same reason.
    folder.save();
    const ToolRun done =
        runTool({folder.path().string(), out, "--codec", "hevc", "--resolution", "720", "--fps", "10"});
    EXPECT_EQ(done.status, 0) << done.errors;
    folder.project = whole;
    folder.save();
    const auto streams = test::probeMovie(out);
    ASSERT_FALSE(streams.empty());
    EXPECT_EQ(streams[0].at("codec_name"), "hevc");
    EXPECT_EQ(streams[0].at("height"), "720");
    EXPECT_EQ(streams[0].at("avg_frame_rate"), "10/1");

    // A stopped export leaves the earlier file where it was, whole, and no temporary file.
    const auto earlier = fs::file_size(out);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // The three signals must end alike: same status, same message, the earlier movie's size
        // unchanged and no .part file in the folder.
        const ToolRun stopped = runTool({folder.path().string(), out, "--resolution", "720"}, 10, signal);
        EXPECT_EQ(stopped.status, 130) << stopped.errors;
        EXPECT_NE(stopped.errors.find("The export was stopped."), std::string::npos);
        EXPECT_EQ(fs::file_size(out), earlier);
        for (const auto& entry : fs::directory_iterator(folder.path()))
            EXPECT_FALSE(entry.path().extension() == ".part") << entry.path();
    }

    // Status 1 stands for an export that failed, here for want of a project folder, and 2 for an
    // option value the tool does not accept.
    const ToolRun missing = runTool({(folder / "nothing").string(), out});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(runTool({folder.path().string(), out, "--resolution", "1000"}).status, 2);
}

}  // namespace
}  // namespace cvl
