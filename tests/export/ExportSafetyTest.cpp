// Exports never destroy a file: the destination is replaced in one step and only when it is a
// regular file that the export does not read from.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "export/ExportFolder.h"
#include "export/ExportJob.h"
#include "support/ProjectFixture.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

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

// No hidden temporary file is left in the folder.
void expectNoLeftovers(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
}

TEST(ExportFolderMove, ReplacesARegularFileInOneStepAndLeavesNothingBehind) {
    test::TempFolder dir;
    writeText(dir / "staged.mp4", "new movie");
    writeText(dir / "chosen.mp4", "old movie");
    ExportFolder::moveIntoPlace(dir / "staged.mp4", dir / "chosen.mp4");
    EXPECT_EQ(contentOf(dir / "chosen.mp4"), "new movie");
    EXPECT_FALSE(fs::exists(dir / "staged.mp4"));

    // Onto nothing, and onto itself (the destination is the staging file): both end with the file.
    writeText(dir / "staged.mp4", "another");
    ExportFolder::moveIntoPlace(dir / "staged.mp4", dir / "fresh.mp4");
    EXPECT_EQ(contentOf(dir / "fresh.mp4"), "another");
    ExportFolder::moveIntoPlace(dir / "fresh.mp4", dir / "fresh.mp4");
    EXPECT_EQ(contentOf(dir / "fresh.mp4"), "another");
    expectNoLeftovers(dir.path());
}

TEST(ExportFolderMove, CopiesAcrossFileSystemsThroughATemporaryBesideTheDestination) {
    // /dev/shm is a file system of its own on Linux; without it the case cannot be made here.
    std::error_code ec;
    if (!fs::is_directory("/dev/shm", ec) || ::access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
    test::TempFolder dir;
    const fs::path staged = fs::path("/dev/shm") / ("cvl-staged-" + std::to_string(::getpid()) + ".mp4");
    writeText(staged, std::string(3'000'000, 'm'));
    writeText(dir / "chosen.mp4", "old");
    struct stat a {
    }, b{};
    ::stat(staged.c_str(), &a);
    ::stat(dir.path().c_str(), &b);
    if (a.st_dev == b.st_dev) {
        fs::remove(staged);
        GTEST_SKIP() << "/dev/shm is on the same file system";
    }
    ExportFolder::moveIntoPlace(staged, dir / "chosen.mp4");
    EXPECT_EQ(fs::file_size(dir / "chosen.mp4"), 3'000'000u);
    EXPECT_FALSE(fs::exists(staged));
    expectNoLeftovers(dir.path());
}

TEST(ExportFolderMove, RefusesAnythingButARegularFileAndKeepsIt) {
    test::TempFolder dir;
    fs::create_directory(dir / "folder.mp4");
    ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
    for (const char* name : {"folder.mp4", "pipe.mp4"}) {
        SCOPED_TRACE(name);
        writeText(dir / "staged.mp4", "new movie");
        const CVLError error = exportError([&] { ExportFolder::moveIntoPlace(dir / "staged.mp4", dir / name); });
        EXPECT_EQ(error.kind(), CVLError::Kind::cannotWrite);
        EXPECT_NE(error.detail().find(name), std::string::npos) << error.detail();
        EXPECT_FALSE(fs::exists(dir / "staged.mp4"));  // the staged file goes, as after a failed move
    }
    EXPECT_TRUE(fs::is_directory(dir / "folder.mp4"));
    EXPECT_TRUE(fs::is_fifo(dir / "pipe.mp4"));
}

TEST(ExportDestination, TheExportsOwnInputsAreRefusedByIdentity) {
    test::TempFolder dir;
    Project project;
    project.meta.videoFile = "screen.mov";
    project.meta.webcamFile = "webcam.mov";
    project.edit.background = Background::image("back.png");
    for (const char* name : {"screen.mov", "webcam.mov", "back.png", "project.json", "other.mp4"})
        writeText(dir / name, name);
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "screen.mov", dir / "link.mp4");

    const struct {
        fs::path destination;
        bool refused;
    } cases[] = {
        {dir / "screen.mov", true},   {dir / "sub" / ".." / "webcam.mov", true},  // another spelling of the same file
        {dir / "project.json", true}, {dir / "back.png", true},
        {dir / "link.mp4", true},  // a link to the screen movie
        {dir / "other.mp4", false},   {dir / "new.mp4", false},
        {dir / "sub", true},  // a folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        if (c.refused) {
            const CVLError error =
                exportError([&] { ExportJob::checkDestination(project, dir.path(), c.destination); });
            EXPECT_EQ(error.kind(), CVLError::Kind::cannotWrite);
            EXPECT_EQ(error.description().rfind("The export could not be written. “", 0), 0u) << error.description();
        } else {
            EXPECT_NO_THROW(ExportJob::checkDestination(project, dir.path(), c.destination));
        }
    }
    EXPECT_EQ(contentOf(dir / "screen.mov"), "screen.mov");
}

TEST(ExportResult, NoticesSayWhatWasMissingOrDamaged) {
    ExportResult clean{10, 9.8, 0, 0};
    EXPECT_FALSE(clean.shortfall());
    EXPECT_EQ(clean.notice(), "");
    ExportResult cut{10, 5, 0, 0};
    EXPECT_TRUE(cut.shortfall());
    EXPECT_EQ(cut.notice(),
              "The recording's media ends after 5.0 seconds of the 10.0 the project expects, so the export is "
              "incomplete.");
    ExportResult damaged{10, 10, 2, 1};
    EXPECT_EQ(damaged.notice(),
              "The recording is damaged: 3 pieces of picture or sound could not be read and were left out.");
}

}  // namespace
}  // namespace cvl
