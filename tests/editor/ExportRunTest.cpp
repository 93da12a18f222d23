// The export progress model on its own: real exports of a small generated project into chosen
// places, stopping, failures, and destinations that must not be replaced.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "editor/ExportRun.h"
#include "export/ExportFolder.h"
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
    EXPECT_EQ(*run.error(), "The export could not be written. There is no permission to write “Clip.mp4” there.");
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
    EXPECT_EQ(*run.error(), "The export could not be written. The folder for “Clip.mp4” does not exist.");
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
    // What a second export clears shows at its start; it need not run to the end.
    run.stop();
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

// ---------------------------------------------------------------------------------------------
// Destinations that must not be replaced, and exports that end without a file: the destination is
// as it was afterwards, the project's own files are untouched, and nothing is left in the staging
// folder or beside the destination.

struct DestinationCase {
    std::string name;
    // Makes what is at the destination, in `out` (the test's folder), and returns the destination;
    // `project` is the project's folder.
    std::function<fs::path(const fs::path& out, const fs::path& project)> prepare;
    std::string says;  // a part of the error; empty: the export ends without a message (a stop)
    std::function<void(const fs::path& destination)> check;
    bool stopOnTheWay = false;  // stops at the first progress report past 0
    long fileSizeLimit = 0;     // every file written stops growing at this many bytes: a full disk
};

void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.name; }

const std::string kOld = "an earlier export the user keeps";

fs::path earlierExport(const fs::path& out, const fs::path&) {
    std::ofstream(out / "kept.mp4") << kOld;
    return out / "kept.mp4";
}

void earlierExportIntact(const fs::path& destination) { EXPECT_EQ(readAll(destination), kOld); }

std::vector<DestinationCase> destinationCases() {
    return {
        {"DeviceNode",
         [](const fs::path& out, const fs::path&) {
             // The null device's numbers, made in the test's own folder (a pipe stands in where
             // nodes cannot be made).
             const fs::path node = out / "null.mp4";
             if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) ::mkfifo(node.c_str(), 0600);
             return node;
         },
         "is not an ordinary file, so it cannot be replaced.",
         [](const fs::path& node) { EXPECT_TRUE(fs::is_character_file(node) || fs::is_fifo(node)); }},
        {"EmptyFolder",
         [](const fs::path& out, const fs::path&) {
             fs::create_directory(out / "folder.mp4");
             return out / "folder.mp4";
         },
         "is a folder; choose a file name inside it instead.",
         [](const fs::path& folder) {
             EXPECT_TRUE(fs::is_directory(folder));
             EXPECT_TRUE(fs::is_empty(folder));
         }},
        {"ProjectFileThroughALink",
         [](const fs::path& out, const fs::path& project) {
             fs::create_symlink(project / "project.json", out / "link.mp4");
             return out / "link.mp4";
         },
         "is one of the files the export reads from", [](const fs::path& link) { EXPECT_TRUE(fs::is_symlink(link)); }},
        {"ScreenMovieThroughALinkedFolder",
         [](const fs::path& out, const fs::path& project) {
             fs::create_directory_symlink(project, out / "linked");
             return out / "linked" / "screen.mov";
         },
         "is one of the files the export reads from", [](const fs::path&) {}},
        {"ExistingFileSurvivesAFullDisk", earlierExport, "The file grew larger than this system allows.",
         earlierExportIntact, false, 100'000},
        {"ExistingFileSurvivesAStopOnTheWay", earlierExport, "", earlierExportIntact, true},
    };
}

class ExportRunDestinations : public ExportRunTest, public testing::WithParamInterface<DestinationCase> {};

TEST_P(ExportRunDestinations, LeaveTheDestinationAndTheProjectAsTheyWere) {
    const DestinationCase& c = GetParam();
    std::map<fs::path, std::string> before;
    for (const auto& entry : fs::directory_iterator(project_->path())) before[entry.path()] = readAll(entry.path());
    const fs::path destination = c.prepare(out_.path(), project_->path());

    ExportRun run;
    ExportOptions options = small();
    if (c.stopOnTheWay) options.resolution = ExportResolution::p2160;  // slow enough to be stopped on the way
    run.setOptions(options);
    QObject::connect(&run, &ExportRun::progressChanged, [&] {
        if (c.stopOnTheWay && run.progress().value_or(0) > 0) run.stop();
    });
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    if (c.fileSizeLimit > 0) {
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        const rlimit limit{rlim_t(c.fileSizeLimit), saved.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    run.start(project_->project, project_->path(), destination);
    const bool ended = waitIdle(run);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_TRUE(ended);

    EXPECT_FALSE(run.result());
    EXPECT_FALSE(run.notice());
    if (c.says.empty()) {
        EXPECT_FALSE(run.error()) << *run.error();
    } else {
        ASSERT_TRUE(run.error());
        EXPECT_EQ(run.error()->rfind("The export could not be written. ", 0), 0u) << *run.error();
        EXPECT_NE(run.error()->find(c.says), std::string::npos) << *run.error();
    }
    c.check(destination);
    for (const auto& [file, content] : before) EXPECT_EQ(readAll(file), content) << file;
    EXPECT_EQ(std::size_t(std::distance(fs::directory_iterator(project_->path()), {})), before.size());
    EXPECT_TRUE(fs::is_empty(ExportFolder::path()));
    for (const auto& entry : fs::directory_iterator(out_.path()))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportRunDestinations, testing::ValuesIn(destinationCases()),
                         [](const testing::TestParamInfo<DestinationCase>& info) { return info.param.name; });

}  // namespace
}  // namespace cvl
