// Recordings cut off before their project was saved come back as projects when the store is made;
// every other folder is left exactly as it was.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileText.h"
#include "model/PointerLog.h"
#include "model/ProjectJson.h"
#include "media/PreviewProxy.h"
#include "store/ProjectStore.h"
#include "support/QtTestApp.h"
#include "support/SharedMedia.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;
using test::readText;
using test::TempFolder;
using test::writeText;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The ffmpeg command line of a fragmented movie as the recorder writes it, of `seconds` at
// 320 x 180, with a tone; all but the output file.
std::string recordingCommand(double seconds) {
    return "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x180:rate=30:duration=" +
           std::to_string(seconds) + " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" +
           std::to_string(seconds) +
           " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest"
           " -movflags +frag_keyframe+empty_moov";
}

// Every file under `root` with its bytes: what "left exactly as it was" compares.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(e.path(), root).string();
        files[name] = e.is_regular_file() ? readText(e.path()) : std::string("<folder>");
    }
    return files;
}

class Recovery : public ::testing::Test {
protected:
    // One movie, made once per test run (support/SharedMedia.h), stands in for the screen and the
    // webcam of every folder.
    static void SetUpTestSuite() {
        const std::string command = recordingCommand(4);
        recording_ = test::sharedFile("cut-off", "mov", command,
                                      [&](const fs::path& to) { return run(command + " '" + to.string() + "'"); });
        ok_ = !recording_.empty();
    }
    void SetUp() override {
        if (!ok_) GTEST_SKIP() << "the ffmpeg tool could not make the test movies";
        test::qtApp();
    }

    // A folder as a recording killed mid-way leaves it: the movie, maybe the webcam movie and the
    // pointer log, no project file.
    fs::path cutOff(const std::string& name, bool webcam, const std::string& log) {
        const fs::path folder = root.path() / name;
        fs::create_directories(folder);
        fs::copy_file(recording_, folder / "screen.mov");
        if (webcam) fs::copy_file(recording_, folder / "webcam.mov");
        if (!log.empty()) writeText(folder / RecordingLog::kFileName, log);
        return folder;
    }

    static inline fs::path recording_;
    static bool ok_;
    TempFolder root;
};
bool Recovery::ok_ = false;

// Region 640 x 360 at (100, 50); time zero at host second 500.
std::string pointerLog(bool withWebcam) {
    std::string log = RecordingLog::headerLine() + RecordingLog::regionLine({100, 50, 640, 360});
    for (int i = 0; i < 60; ++i) log += RecordingLog::sampleLine({499.9 + i * 0.05, {200.0 + i, 100}});
    log += RecordingLog::firstFrameLine(500);
    if (withWebcam) log += RecordingLog::webcamLine(499.75);
    log += RecordingLog::clickLine({500.5, {420, 230}, false});   // x 0.5, y 0.5
    log += RecordingLog::clickLine({501.0, {900, 230}, false});   // outside the region: dropped
    log += RecordingLog::clickLine({502.0, {260, 140}, true});    // x 0.25, y 0.25
    log += RecordingLog::keyLine(501.5);
    log += "c 503.5 420 2";  // cut off mid-line by the kill
    return log;
}

TEST_F(Recovery, ACutOffRecordingBecomesTheProjectAStopWouldHaveMade) {
    const UUID id = UUID::random();
    const fs::path folder = cutOff(id.text(), true, pointerLog(true));
    const auto before = snapshot(folder);

    ProjectStore store(root.path());
    EXPECT_EQ(store.recovered(), 1);
    EXPECT_EQ(store.unreadable(), 0);
    ASSERT_EQ(store.projects().size(), 1u);
    const Project& p = store.projects().front();
    EXPECT_EQ(p.id, id);
    EXPECT_TRUE(p.name.starts_with("Recording ")) << p.name;
    EXPECT_NEAR(p.meta.duration, 4.0, 0.1);
    EXPECT_EQ(p.meta.width, 320);
    EXPECT_TRUE(p.meta.hasAudio);
    EXPECT_EQ(p.meta.source, RecordingSource::mac);
    ASSERT_EQ(p.meta.clicks.size(), 2u);
    EXPECT_DOUBLE_EQ(p.meta.clicks[0].t, 0.5);
    EXPECT_DOUBLE_EQ(p.meta.clicks[0].x, 0.5);
    EXPECT_DOUBLE_EQ(p.meta.clicks[1].y, 0.25);
    EXPECT_TRUE(p.meta.clicks[1].right);
    EXPECT_EQ(p.meta.keys, std::vector<double>{1.5});
    EXPECT_FALSE(p.meta.cursor.empty());
    EXPECT_FALSE(p.edit.zooms.empty());
    EXPECT_EQ(p.edit.aspect, AspectChoice::wide);
    EXPECT_EQ(p.meta.webcamFile, std::optional<std::string>("webcam.mov"));
    EXPECT_DOUBLE_EQ(p.meta.webcamOffset, -0.25);

    // Saved, and nothing that was there before is changed or removed.
    store.flushSaves();
    const Project onDisk = decodeProject(readText(folder / "project.json"));
    EXPECT_EQ(onDisk.id, id);
    EXPECT_EQ(onDisk.meta.clicks.size(), 2u);
    auto after = snapshot(folder);
    after.erase("project.json");
    EXPECT_EQ(after, before);

    // The next launch loads it as any project: not recovered again, not twice in the list.
    ProjectStore again(root.path());
    EXPECT_EQ(again.recovered(), 0);
    ASSERT_EQ(again.projects().size(), 1u);
    EXPECT_EQ(again.projects().front().name, p.name);
}

TEST_F(Recovery, WithoutAPointerLogOrAWebcamThatOpensTheRecordingComesBackWithoutThem) {
    const fs::path plain = cutOff(UUID::random().text(), false, "");
    const fs::path badWebcam = cutOff(UUID::random().text(), false, pointerLog(true));
    writeText(badWebcam / "webcam.mov", "not a movie");
    ProjectStore store(root.path());
    EXPECT_EQ(store.recovered(), 2);
    ASSERT_EQ(store.projects().size(), 2u);
    for (const Project& p : store.projects()) {
        EXPECT_FALSE(p.meta.webcamFile.has_value());
        if (p.id.text() == plain.filename().string()) {
            EXPECT_TRUE(p.meta.clicks.empty());
            EXPECT_TRUE(p.edit.zooms.empty());
        } else {
            EXPECT_EQ(p.meta.clicks.size(), 2u);
        }
    }
}

// A preview copy cut off by a kill leaves its part file in the project's folder; the next launch
// removes that file and nothing else, in a saved project's folder and in a recovered one.
TEST_F(Recovery, LoadingRemovesAPreviewCopysLeftoverPartFileAndNothingElse) {
    const fs::path saved = cutOff(UUID::random().text(), true, pointerLog(true));
    {
        ProjectStore first(root.path());
        ASSERT_EQ(first.recovered(), 1);
        first.flushSaves();
    }
    const fs::path recovering = cutOff(UUID::random().text(), true, pointerLog(true));

    struct Case {
        std::string file;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"screen.preview.part.mov", false}, {"screen.mov", true},        {"project.json", true},
        {"webcam.mov", true},               {"screen.preview.mov", true}, {RecordingLog::kFileName, true},
    };
    for (const fs::path& folder : {saved, recovering}) {
        writeText(folder / "screen.preview.mov", "a finished copy");
        writeText(folder / "screen.preview.part.mov", "a copy cut off mid-way");
    }
    EXPECT_EQ(previewproxy::partPathFor(saved / "screen.mov"), saved / "screen.preview.part.mov");

    ProjectStore store(root.path());
    EXPECT_EQ(store.recovered(), 1);
    EXPECT_EQ(store.projects().size(), 2u);
    store.flushSaves();
    for (const fs::path& folder : {saved, recovering}) {
        for (const Case& c : cases) {
            EXPECT_EQ(fs::exists(folder / c.file), c.kept)
                << c.file << (folder == saved ? " in a saved project" : " in a recovered one");
        }
    }
    EXPECT_EQ(readText(saved / "screen.preview.mov"), "a finished copy");
}

TEST_F(Recovery, FoldersThatAreNotRecordingsAreLeftExactlyAsTheyWere) {
    // No movie; a movie that cannot be read; a recording under a name that is not an identifier;
    // one under the lower-case spelling of an identifier; a loose file named as a movie.
    writeText(root.path() / UUID::random().text() / "notes.txt", "keep me");
    writeText(root.path() / UUID::random().text() / RecordingLog::kFileName, pointerLog(false));
    const fs::path unreadable = root.path() / UUID::random().text();
    writeText(unreadable / "screen.mov", std::string(5000, 'x'));
    writeText(unreadable / RecordingLog::kFileName, pointerLog(false));
    cutOff("Holiday", false, pointerLog(false));
    std::string lower = UUID::random().text();
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    cutOff(lower, false, "");
    fs::create_directories(root.path() / UUID::random().text() / "screen.mov");  // a folder, not a file
    const auto before = snapshot(root.path());

    {
        ProjectStore store(root.path());
        EXPECT_EQ(store.recovered(), 0);
        EXPECT_EQ(store.unreadable(), 0);
        EXPECT_TRUE(store.projects().empty());
        store.flushSaves();
    }
    EXPECT_EQ(snapshot(root.path()), before);
}

}  // namespace
}  // namespace cvl
