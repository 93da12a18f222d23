// The export progress model on its own: real exports of a small generated project into chosen
// places, stopping, failures, and the move over an existing destination.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "editor/ExportRun.h"
#include "support/ProjectFixture.h"
#include "support/QtWidgetsApp.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ExportRunTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::widgetsApp();
        project_ = new test::ProjectFolder;
        ASSERT_TRUE(project_->make(test::RecordingSpec().lasting(2).size(160, 100).sound({2})));
    }
    static void TearDownTestSuite() {
        delete project_;
        project_ = nullptr;
    }
    void SetUp() override {
        // A private staging folder for each test, so parallel runs never share staging files.
        qputenv("XDG_CACHE_HOME", QByteArray((out_.path() / "cache").c_str()));
    }
    // 720p keeps the exports of these tests short.
    static ExportOptions small() {
        ExportOptions o;
        o.resolution = ExportResolution::p720;
        return o;
    }
    // Waits until the run has no job any more.
    static bool waitIdle(ExportRun& run, int ms = 60000) {
        return QTest::qWaitFor([&] { return !run.job(); }, ms);
    }

    static test::ProjectFolder* project_;
    test::TempFolder out_{"cvl-export-run"};
};
test::ProjectFolder* ExportRunTest::project_ = nullptr;

TEST_F(ExportRunTest, StartsIdleWithTheDefaultChoices) {
    ExportRun run;
    EXPECT_EQ(run.options(), ExportOptions{});
    EXPECT_EQ(run.options().resolution, ExportResolution::p1080);
    EXPECT_EQ(run.options().gifLongSide, 480);
    EXPECT_FALSE(run.progress());
    EXPECT_FALSE(run.result());
    EXPECT_FALSE(run.error());
    EXPECT_FALSE(run.job());
}

TEST_F(ExportRunTest, ExportsAnMp4OverAnExistingFileAndReportsProgress) {
    ExportRun run;
    ExportOptions options;
    options.resolution = ExportResolution::p720;
    run.setOptions(options);
    const fs::path destination = out_ / "Result.mp4";
    std::ofstream(destination) << "old file";
    QSignalSpy progress(&run, &ExportRun::progressChanged);
    run.start(project_->project, project_->path(), destination);
    ASSERT_TRUE(run.job());
    EXPECT_EQ(run.progress(), 0.0);
    ASSERT_TRUE(waitIdle(run));
    EXPECT_FALSE(run.error()) << *run.error();
    ASSERT_EQ(run.result(), destination);
    EXPECT_FALSE(run.progress());
    EXPECT_GE(progress.count(), 2);  // 0 at the start, something on the way, absent at the end
    const auto video = test::ffprobeVideo(destination);
    EXPECT_EQ(video.at("codec_name"), "h264");
    EXPECT_EQ(video.at("width"), "1280");
    EXPECT_EQ(video.at("height"), "720");
    EXPECT_FALSE(fs::exists(ExportRun::stagingFile(project_->project.name, ExportOptions::Format::mp4)));
}

TEST_F(ExportRunTest, StartWhileRunningChangesNothing) {
    ExportRun run;
    run.setOptions(small());
    run.start(project_->project, project_->path(), out_ / "a.mp4");
    const auto job = run.job();
    run.setOptions(ExportOptions{ExportOptions::Format::gif});
    run.start(project_->project, project_->path(), out_ / "b.gif");
    EXPECT_EQ(run.job(), job);
    ASSERT_TRUE(waitIdle(run));
    EXPECT_EQ(run.result(), out_ / "a.mp4");  // the options copied at the start were used
    EXPECT_FALSE(fs::exists(out_ / "b.gif"));
}

TEST_F(ExportRunTest, StopEndsWithoutResultOrMessageAndKeepsTheOldFile) {
    ExportRun run;
    const fs::path destination = out_ / "Kept.mp4";
    std::ofstream(destination) << "old file";
    ExportOptions options;
    options.resolution = ExportResolution::p2160;  // slow enough to be stopped on the way
    run.setOptions(options);
    run.start(project_->project, project_->path(), destination);
    run.stop();
    ASSERT_TRUE(waitIdle(run));
    EXPECT_FALSE(run.result());
    EXPECT_FALSE(run.error());
    EXPECT_FALSE(run.progress());
    EXPECT_EQ(readAll(destination), "old file");
    EXPECT_FALSE(fs::exists(ExportRun::stagingFile(project_->project.name, ExportOptions::Format::mp4)));
}

TEST_F(ExportRunTest, UnwritableDestinationFailsWithTheWriteErrorAndKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    const fs::path locked = out_ / "locked";
    fs::create_directories(locked);
    std::ofstream(locked / "Clip.mp4") << "old file";
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    ExportRun run;
    run.setOptions(small());
    run.start(project_->project, project_->path(), locked / "Clip.mp4");
    ASSERT_TRUE(waitIdle(run));
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_TRUE(run.error());
    EXPECT_EQ(run.error()->rfind("The export could not be written. ", 0), 0u) << *run.error();
    EXPECT_NE(run.error()->find((locked / "Clip.mp4").string()), std::string::npos);
    EXPECT_FALSE(run.result());
    EXPECT_EQ(readAll(locked / "Clip.mp4"), "old file");
    EXPECT_FALSE(fs::exists(ExportRun::stagingFile(project_->project.name, ExportOptions::Format::mp4)));
}

// A destination inside something that is not a folder fails for every user, root included.
TEST_F(ExportRunTest, DestinationThatCannotExistFailsWithTheWriteError) {
    std::ofstream(out_ / "plain-file") << "x";
    ExportRun run;
    run.setOptions(small());
    run.start(project_->project, project_->path(), out_ / "plain-file" / "Clip.mp4");
    ASSERT_TRUE(waitIdle(run));
    ASSERT_TRUE(run.error());
    EXPECT_EQ(*run.error(), "The export could not be written. It could not be moved to " +
                                (out_ / "plain-file" / "Clip.mp4").string() + ": Not a directory.");
    EXPECT_FALSE(run.result());
    EXPECT_FALSE(fs::exists(ExportRun::stagingFile(project_->project.name, ExportOptions::Format::mp4)));
}

TEST_F(ExportRunTest, WithoutDestinationTheFileStaysInStaging) {
    ExportRun run;
    run.setOptions(ExportOptions{ExportOptions::Format::gif});
    Project named = project_->project;
    named.name = "a/b:c";
    run.start(named, project_->path(), std::nullopt);
    ASSERT_TRUE(waitIdle(run));
    ASSERT_TRUE(run.result());
    EXPECT_EQ(run.result()->filename(), "a-b-c.gif");
    EXPECT_EQ(*run.result(), ExportRun::stagingFile(named.name, ExportOptions::Format::gif));
    EXPECT_EQ(test::ffprobeVideo(*run.result()).at("codec_name"), "gif");
}

TEST_F(ExportRunTest, ANewExportClearsTheLastResultAtOnce) {
    ExportRun run;
    run.setOptions(small());
    run.start(project_->project, project_->path(), out_ / "one.mp4");
    ASSERT_TRUE(waitIdle(run));
    ASSERT_TRUE(run.result());
    run.start(project_->project, project_->path(), out_ / "two.mp4");
    EXPECT_FALSE(run.result());
    EXPECT_EQ(run.progress(), 0.0);
    ASSERT_TRUE(waitIdle(run));
}

TEST_F(ExportRunTest, DestroyingARunningExportStopsItAndLeavesNoFile) {
    const fs::path destination = out_ / "gone.mp4";
    {
        ExportRun run;
        run.start(project_->project, project_->path(), destination);
    }
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(ExportRun::stagingFile(project_->project.name, ExportOptions::Format::mp4)));
}

// Replacing across file systems: a copy beside the destination renamed over it. /dev/shm is a
// different file system from the temporary folder on most machines; skipped where it is not.
TEST(ExportRunMove, AcrossFileSystemsReplacesTheDestinationWhole) {
    test::TempFolder here{"cvl-move"};
    const fs::path shm = "/dev/shm";
    struct stat a {
    }, b{};
    if (::stat(here.path().c_str(), &a) != 0 || ::stat(shm.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system";
    const fs::path from = shm / ("cvl-move-" + UUID::random().text());
    std::ofstream(from) << "new file";
    std::ofstream(here / "to.mp4") << "old";
    ExportRun::moveIntoPlace(from, here / "to.mp4");
    EXPECT_EQ(readAll(here / "to.mp4"), "new file");
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(std::distance(fs::directory_iterator(here.path()), {}), 1);  // no partial copy left
}

TEST(ExportRunMove, IntoAMissingFolderFailsAndRemovesTheStagingFile) {
    test::TempFolder here{"cvl-move"};
    std::ofstream(here / "staged.mp4") << "new";
    try {
        ExportRun::moveIntoPlace(here / "staged.mp4", here / "missing" / "to.mp4");
        FAIL() << "no error";
    } catch (const CVLError& e) {
        EXPECT_EQ(e.kind(), CVLError::Kind::cannotWrite);
        EXPECT_NE(e.description().find("No such file or directory"), std::string::npos) << e.description();
    }
    EXPECT_FALSE(fs::exists(here / "staged.mp4"));
}

}  // namespace
}  // namespace cvl
