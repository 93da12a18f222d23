// Probing movies and importing video files, with movies made by the ffmpeg tool at test time.

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <utility>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "FileText.h"
#include "base/MediaError.h"
#include "model/CVLError.h"
#include "model/ProjectJson.h"
#include "store/ProjectStore.h"
#include "support/QtTestApp.h"
#include "support/SharedMedia.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

const std::string kFfmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y ";

// A one-second test picture, optionally with a tone, for one output of a run that writes several:
// its inputs and its output options, all but the output file. `first` is the number of the run's
// first input this output takes.
struct MovieOutput {
    std::string inputs, options;
};
MovieOutput movieOutput(int first, int width, int height, int fps, bool sound, const std::string& format = {}) {
    MovieOutput out;
    out.inputs = " -f lavfi -i testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
                 ":rate=" + std::to_string(fps) + ":duration=1";
    out.options = " -map " + std::to_string(first) + ":v";
    if (sound) {
        out.inputs += " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1";
        out.options += " -map " + std::to_string(first + 1) + ":a -c:a aac -shortest";
    }
    out.options += " -c:v libx264 -preset ultrafast -pix_fmt yuv420p";
    if (!format.empty()) out.options += " -f " + format;
    return out;
}

// The movies are made once per test run and read in place (support/SharedMedia.h). Each ffmpeg
// run costs most of a second before it writes anything, so one run writes all the new movies and
// a second all the turned copies of one of them (the turn is a tag in the track header that only
// a stream copy keeps in this version of the tool).
class MovieFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::pair<std::string, MovieOutput> made[] = {
            {"landscape.mp4", movieOutput(0, 320, 180, 25, true)},
            {"silent.mp4", movieOutput(2, 320, 180, 30, false)},
            {"square.mp4", movieOutput(3, 180, 180, 30, false)},
            {"raw.h264", movieOutput(4, 160, 90, 25, false, "h264")},
            {"tone.m4a", {" -f lavfi -i sine=duration=1", " -map 5:a -c:a aac"}},
        };
        const std::pair<std::string, int> turns[] = {{"turn270.mov", 270}, {"turn90.mov", 90}, {"turn180.mov", 180}};
        std::string inputs, outputs;
        for (const auto& [name, output] : made) {
            inputs += output.inputs;
            outputs += output.options + " '" + name + "'";
        }
        std::string copies = " -i silent.mp4";
        for (const auto& [name, degrees] : turns)
            copies += " -map 0 -c copy -metadata:s:v:0 rotate=" + std::to_string(degrees) + " '" + name + "'";
        const std::string commands = kFfmpeg + inputs + outputs + " && " + kFfmpeg + copies;
        folder_ = test::sharedFolder("movie-files", commands, [&](const fs::path& to) {
            return run("cd '" + to.string() + "' && " + commands);
        });
        for (const auto& [name, output] : made) media_[name] = folder_ / name;
        for (const auto& [name, degrees] : turns) media_[name] = folder_ / name;
        ok_ = !folder_.empty();
    }
    void SetUp() override {
        if (!ok_) GTEST_SKIP() << "the ffmpeg tool could not make the test movies";
    }

    // A movie made above, or a path in the same folder that names none.
    static fs::path movie(const std::string& name) {
        const auto found = media_.find(name);
        return found != media_.end() ? found->second : folder_ / name;
    }

    static inline fs::path folder_;
    static inline std::map<std::string, fs::path> media_;
    static bool ok_;
};
bool MovieFiles::ok_ = false;

// ---------------------------------------------------------------------------------------------

TEST(Orientation, ReadsQuarterAndHalfTurnsWithinTolerance) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        AffineTransform t;
        std::int64_t code;
    };
    const Case cases[] = {
        {{0, 1, -1, 0, 1080, 0}, 6},      {{0.005, 1, -1, 0, 0, 0}, 6},    {{0.02, 1, -1, 0, 0, 0}, 1},
        {{0, -1, 1, 0, 0, 1920}, 8},      {{-1, 0, 0, -1, 1920, 1080}, 3}, {{-1.009, 0.009, 0, -0.991, 0, 0}, 3},
        {AffineTransform::identity(), 1}, {{1, 0, 0, -1, 0, 0}, 1},  // a mirror is no turn
        {{nan, 1, -1, 0, 0, 0}, 1},       {{0, 2, -2, 0, 0, 0}, 1},  // scaled, not a pure turn
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProjectStore::orientation(c.t), c.code) << c.t.a << " " << c.t.b << " " << c.t.c << " " << c.t.d;
}

TEST_F(MovieFiles, ReadMetaDescribesThePictureAsShown) {
    struct Case {
        std::string file;
        std::int64_t orientation;
        double width, height, fps;
        bool hasAudio;
    };
    const Case cases[] = {
        {"landscape.mp4", 1, 320, 180, 25, true}, {"silent.mp4", 1, 320, 180, 30, false},
        {"turn270.mov", 6, 180, 320, 30, false},  {"turn90.mov", 8, 180, 320, 30, false},
        {"turn180.mov", 3, 320, 180, 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const RecordingMeta meta = ProjectStore::readMeta(movie(c.file));
        EXPECT_EQ(meta.videoFile, c.file);
        EXPECT_EQ(meta.orientation, c.orientation);
        EXPECT_EQ(meta.width, c.width);
        EXPECT_EQ(meta.height, c.height);
        EXPECT_EQ(meta.fps, c.fps);
        EXPECT_EQ(meta.hasAudio, c.hasAudio);
        EXPECT_NEAR(meta.duration, 1.0, 0.05);
        // The rest as for a new recording.
        EXPECT_EQ(meta.source, RecordingSource::mac);
        EXPECT_TRUE(meta.cursor.empty());
        EXPECT_TRUE(meta.clicks.empty());
        EXPECT_TRUE(meta.keys.empty());
        EXPECT_FALSE(meta.webcamFile.has_value());
        EXPECT_EQ(meta.webcamOffset, 0);
        EXPECT_TRUE(meta.webcamMirrored);
    }
}

TEST_F(MovieFiles, ReadMetaOfAMovieWithoutKnownLengthGivesZeroDuration) {
    const RecordingMeta meta = ProjectStore::readMeta(movie("raw.h264"));
    EXPECT_EQ(meta.duration, 0);
    EXPECT_EQ(meta.width, 160);
}

TEST_F(MovieFiles, ReadMetaFailures) {
    try {
        ProjectStore::readMeta(movie("tone.m4a"));
        FAIL() << "a sound-only file probed";
    } catch (const CVLError& e) {
        EXPECT_EQ(e.kind(), CVLError::Kind::noVideo);
        EXPECT_STREQ(e.what(), "This file has no video in it.");
    }
    EXPECT_THROW(ProjectStore::readMeta(movie("missing.mp4")), MediaError);
    TempFolder junk;
    test::writeText(junk.path() / "notes.mov", "not a movie at all");
    EXPECT_THROW(ProjectStore::readMeta(junk.path() / "notes.mov"), MediaError);
}

TEST_F(MovieFiles, ReadMetaAsyncHandsBackTheResultOrTheError) {
    EXPECT_EQ(ProjectStore::readMetaAsync(movie("turn270.mov")).get().orientation, 6);
    auto failing = ProjectStore::readMetaAsync(movie("tone.m4a"));
    EXPECT_THROW(failing.get(), CVLError);
}

// ---------------------------------------------------------------------------------------------
// Importing

class Import : public MovieFiles {
protected:
    void SetUp() override {
        MovieFiles::SetUp();
        test::qtApp();
    }

    // Runs the import through the event loop and hands back what it ended with.
    ProjectStore::ImportResult importNow(ProjectStore& store, const fs::path& from, std::optional<std::string> name) {
        std::optional<ProjectStore::ImportResult> result;
        store.importVideo(from, std::move(name), [&](ProjectStore::ImportResult r) { result = std::move(r); });
        EXPECT_FALSE(result.has_value()) << "the completion must come from the event loop, not the call";
        EXPECT_TRUE(test::runLoopUntil([&] { return result.has_value(); }, std::chrono::seconds(20)));
        EXPECT_EQ(store.importsRunning(), 0u);
        return result.value_or(ProjectStore::ImportResult{});
    }

    // Entries of the store's root: folders of projects and of imports under way.
    static std::vector<fs::path> entries(const ProjectStore& store) {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(store.root())) out.push_back(e.path());
        return out;
    }

    TempFolder root_;
    TempFolder sources_;
};

TEST_F(Import, NamesTheCopyAndTheProjectFromTheSourceFile) {
    const fs::path noExtension = sources_.path() / "recording";
    const fs::path dotOnly = sources_.path() / ".mp4";
    fs::copy_file(movie("silent.mp4"), sources_.path() / "Clip.MOV");
    fs::copy_file(movie("silent.mp4"), noExtension);
    fs::copy_file(movie("silent.mp4"), dotOnly);
    fs::copy_file(movie("silent.mp4"), sources_.path() / "Talk.mp4");
    struct Case {
        std::string source;
        std::optional<std::string> name;
        std::string projectName, videoFile;
    };
    const Case cases[] = {
        {"Clip.MOV", std::nullopt, "Clip", "screen.mov"},
        {"recording", std::nullopt, "recording", "screen.mov"},
        {"Talk.mp4", std::nullopt, "Talk", "screen.mp4"},
        {"Talk.mp4", std::string("Launch demo"), "Launch demo", "screen.mp4"},
        {"Talk.mp4", std::string(), "Imported video", "screen.mp4"},
        {".mp4", std::nullopt, "Imported video", "screen.mp4"},
    };
    ProjectStore store(root_.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const ProjectStore::ImportResult result = importNow(store, sources_.path() / c.source, c.name);
        ASSERT_TRUE(result.ok()) << result.errorText();
        const Project& p = result.get();
        EXPECT_EQ(p.name, c.projectName);
        EXPECT_EQ(p.meta.videoFile, c.videoFile);
        const fs::path copy = store.folder(p.id) / c.videoFile;
        ASSERT_TRUE(fs::exists(copy));
        EXPECT_EQ(fs::file_size(copy), fs::file_size(sources_.path() / c.source));
        EXPECT_TRUE(fs::exists(sources_.path() / c.source)) << "the source is copied, not moved";
    }
}

TEST_F(Import, MakesASavedProjectWithImportDefaultsAtTheFront) {
    ProjectStore store(root_.path());
    Project older;
    older.name = "Older";
    ASSERT_TRUE(store.save(older));

    const ProjectStore::ImportResult result = importNow(store, movie("landscape.mp4"), std::nullopt);
    ASSERT_TRUE(result.ok()) << result.errorText();
    const Project& p = result.get();

    EXPECT_EQ(p.meta.source, RecordingSource::imported);
    EXPECT_TRUE(p.meta.hasAudio);
    EXPECT_EQ(p.meta.width, 320);
    EXPECT_EQ(p.meta.fps, 25);
    EXPECT_TRUE(p.meta.clicks.empty());
    EXPECT_TRUE(p.meta.cursor.empty());
    EXPECT_FALSE(p.edit.showCursor);
    EXPECT_TRUE(p.edit.zooms.empty());
    EXPECT_EQ(p.edit.aspect, AspectChoice::wide);
    EXPECT_EQ(p.version, 1);
    EditSettings expected;  // everything else is the default
    expected.showCursor = false;
    EXPECT_EQ(p.edit, expected);

    ASSERT_EQ(store.projects().size(), 2u);
    EXPECT_EQ(store.projects().front().id, p.id);
    EXPECT_EQ(store.projects().front(), p);
    // On disk: a new store finds it, movie and all.
    ProjectStore reloaded(root_.path());
    ASSERT_TRUE(reloaded.project(p.id).has_value());
    EXPECT_EQ(reloaded.project(p.id)->meta.videoFile, "screen.mp4");
    EXPECT_TRUE(fs::exists(reloaded.folder(p.id) / "screen.mp4"));
}

TEST_F(Import, AspectFollowsTheRotatedSize) {
    struct Case {
        std::string file;
        AspectChoice aspect;
        double width, height;
    };
    const Case cases[] = {
        {"turn270.mov", AspectChoice::tall, 180, 320},
        {"turn90.mov", AspectChoice::tall, 180, 320},
        {"turn180.mov", AspectChoice::wide, 320, 180},
        {"square.mp4", AspectChoice::wide, 180, 180},
    };
    ProjectStore store(root_.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const ProjectStore::ImportResult result = importNow(store, movie(c.file), std::nullopt);
        ASSERT_TRUE(result.ok()) << result.errorText();
        EXPECT_EQ(result.get().edit.aspect, c.aspect);
        EXPECT_EQ(result.get().meta.width, c.width);
        EXPECT_EQ(result.get().meta.height, c.height);
    }
}

TEST_F(Import, FailureLeavesNoFolderAndPassesTheErrorOn) {
    TempFolder junk;
    test::writeText(junk.path() / "notes.mp4", "not a movie at all");
    // A named pipe that nobody writes to: opening it for reading would wait forever.
    ASSERT_EQ(::mkfifo((junk.path() / "pipe.mov").c_str(), 0600), 0);
    ProjectStore store(root_.path());
    Project kept;
    ASSERT_TRUE(store.save(kept));
    const std::vector<Project> before = store.projects();

    struct Case {
        fs::path source;
        std::string message;  // a part of the error's sentence
    };
    const Case cases[] = {
        {movie("tone.m4a"), "This file has no video in it."},
        {sources_.path() / "missing.mov", "“missing.mov” could not be copied"},
        {sources_.path(), "could not be copied"},  // a folder
        // The probe reads the copy ("screen.mp4"), but the sentence names the file the user chose.
        {junk.path() / "notes.mp4", "“notes.mp4” could not be opened: "},
        {junk.path() / "pipe.mov", "“pipe.mov” could not be copied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const ProjectStore::ImportResult result = importNow(store, c.source, std::nullopt);
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.errorText().find(c.message), std::string::npos) << result.errorText();
        EXPECT_EQ(result.errorText().find("screen."), std::string::npos) << result.errorText();
        EXPECT_EQ(store.projects(), before);
        EXPECT_EQ(entries(store).size(), 1u) << "only the kept project's folder remains";
    }
    // The sound-only file's error is the no-video case itself, unchanged.
    const ProjectStore::ImportResult sound = importNow(store, movie("tone.m4a"), std::nullopt);
    EXPECT_THROW(sound.get(), CVLError);
}

// A project file that cannot be written (a full disk) fails the import with the store's message
// and removes the folder with the copied movie, which no list would ever show or remove.
TEST_F(Import, AFailedSaveFailsTheImportAndLeavesNothing) {
    ProjectStore store(root_.path());
    std::optional<ProjectStore::ImportResult> result;
    store.importVideo(movie("silent.mp4"), std::nullopt, [&](ProjectStore::ImportResult r) { result = std::move(r); });
    // The copy is under way on its own thread; make the project file impossible to write.
    ASSERT_EQ(entries(store).size(), 1u);
    const fs::path folder = entries(store).front();
    fs::create_directories(folder / "project.json" / "in-the-way");
    ASSERT_TRUE(test::runLoopUntil([&] { return result.has_value(); }, std::chrono::seconds(20)));
    ASSERT_FALSE(result->ok());
    ASSERT_TRUE(store.lastError().has_value());
    EXPECT_EQ(store.lastError()->rfind("The project could not be saved: ", 0), 0u);
    EXPECT_EQ(result->errorText(), *store.lastError());
    EXPECT_TRUE(store.projects().empty());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(store.importsRunning(), 0u);
}

TEST_F(Import, AStoreGoingAwayMidImportLeavesNothing) {
    bool called = false;
    fs::path root = root_.path() / "store";
    {
        ProjectStore store(root);
        store.importVideo(movie("landscape.mp4"), std::nullopt, [&](ProjectStore::ImportResult) { called = true; });
        EXPECT_EQ(store.importsRunning(), 1u);
    }
    test::runLoopFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(called);
    EXPECT_TRUE(fs::is_empty(root));
}

}  // namespace
}  // namespace cvl
