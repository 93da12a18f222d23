// The controller's start and stop paths with a scripted capture: every message, the guards, the
// countdown and the elapsed time. The live recordings are in RecorderLiveTest.cpp.

#include <QDateTime>
#include <QLocale>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <ostream>

#include "capture/WebcamRecorder.h"
#include "model/CVLError.h"
#include "model/Project.h"
#include "recorder/Recorder.h"
#include "store/RecordingProject.h"
#include "support/RecorderTestSupport.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the recorder's listing, start, countdown and stop against a FakeDesktop whose fields script
// the platform: content, permissions, free space, the capture's errors and the movie it leaves.
// The usual path is list(), start(), stop() in that order, since a start without a listing does
// nothing. Each of these helpers keeps the event loop going until the recorder's state says that
// the step is over. Two tables pair the ways a start or a recording can end with the message each
// must give. Results are read from the recorder, the store's folders and projects, and the
// desktop's counters.
const QString kMicrophoneNotice = QStringLiteral(
    "The microphone is not allowed, so this recording has no voice. Check that a microphone is connected and not "
    "muted in the sound settings.");
const QString kCameraNotice = QStringLiteral("The camera is not allowed, so this recording has no webcam bubble.");

class RecorderFlow : public ::testing::Test {
protected:
    void SetUp() override {
        test::anyApp();
        store_ = std::make_unique<ProjectStore>(dir_ / "Projects");
        recorder_ = std::make_unique<Recorder>(desktop_.platform());
        // The tests begin with no countdown and no sound, so each turns on just what it is about
        // and no permission notice gets in the way of the message it expects.
        RecordOptions o = recorder_->options();
        o.countdown = 0;
        o.microphone = false;
        o.systemAudio = false;
        recorder_->setOptions(o);
    }

    // The wait ends for a failed listing as well, since loading() turns false either way. A caller
    // that needs a good one checks ready() or the message.
    void list() {
        [[maybe_unused]] auto t = recorder_->loadContent();
        ASSERT_TRUE(test::waitFor([&] { return !recorder_->loading(); }));
    }
    // Starts and waits until the start has ended, one way or the other.
    void start() {
        [[maybe_unused]] auto t = recorder_->start(*store_);
        // This says only that the attempt is over; phase() tells whether a recording runs. The
        // first frame may come later, so tests that need it wait for firstFrameTime() too.
        ASSERT_TRUE(test::waitFor([&] { return !recorder_->starting(); }, 10000));
    }
    // On an idle recorder the wait is met at once, which lets the guard test call this with
    // nothing to stop.
    void stop() {
        [[maybe_unused]] auto t = recorder_->stop();
        ASSERT_TRUE(test::waitFor([&] { return recorder_->phase().isIdle(); }, 10000));
    }
    // Counts what lies in the store's root, so 0 shows that a refused or undone start left no
    // recording folder.
    std::size_t folders() const { return test::entries(store_->root()); }

    // Members are destroyed from the last to the first: the recorder goes while the store and
    // desktop it works with still exist, and the temporary folder goes last.
    test::TempFolder dir_{"cvl-recorder"};
    test::FakeDesktop desktop_;
    std::unique_ptr<ProjectStore> store_;
    std::unique_ptr<Recorder> recorder_;
};

// --- Listing

TEST_F(RecorderFlow, ListingKeepsCapturableWindowsAndValidChoices) {
    // The defaults describe an ordinary window on the screen, so each row below spells out only
    // what makes it special. Without an app the window has no owner.
    auto window = [](std::uint32_t id, const char* title, std::optional<std::string> app, ScreenRect frame,
                     bool onScreen = true, int layer = 0) {
        CapturableWindow w;
        w.windowID = id;
        w.title = title;
        if (app) w.owningApplication = CapturableApplication{*app, *app, 1};
        w.frame = frame;
        w.isOnScreen = onScreen;
        w.windowLayer = layer;
        return w;
    };
    // Windows 1 to 6 each break one rule: off screen, on layer 20, 119 wide, 79 high, owned by
    // Corvella itself, without a title. Window 7 shows that a missing owner is accepted, and 8 has
    // exactly the smallest size, 120 x 80.
    desktop_.content.windows = {
        window(1, "Hidden", "Editor", {0, 0, 400, 300}, false), window(2, "Dock", "Panel", {0, 0, 400, 300}, true, 20),
        window(3, "Narrow", "Editor", {0, 0, 119, 300}),        window(4, "Low", "Editor", {0, 0, 400, 79}),
        window(5, "Ours", "Corvella", {0, 0, 400, 300}),        window(6, "", "Editor", {0, 0, 400, 300}),
        window(7, "Ownerless", std::nullopt, {0, 0, 400, 300}), window(8, "Smallest", "Editor", {0, 0, 120, 80}),
        window(9, "Terminal", "Term", {0, 0, 800, 600}),
    };
    // Both choices are made before the listing: 9 is going to be listed, 12345 is not.
    recorder_->setWindowID(9);
    recorder_->setDisplayID(12345);
    list();
    std::vector<std::uint32_t> ids;
    for (const auto& w : recorder_->windows()) ids.push_back(w.windowID);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{7, 8, 9}));
    EXPECT_EQ(recorder_->windowID(), 9u) << "a listed choice is kept";
    EXPECT_EQ(recorder_->displayID(), 77u) << "an unlisted display falls back to the first";
    EXPECT_TRUE(recorder_->ready());
    EXPECT_FALSE(recorder_->hasMessage());

    desktop_.content.windows.clear();
    list();
    // With nothing left to fall back to, the choice becomes empty and does not keep the old
    // number.
    EXPECT_EQ(recorder_->windowID(), std::nullopt);
    EXPECT_EQ(recorder_->windowName(window(1, "notes.txt", std::nullopt, {})), QStringLiteral("App: notes.txt"));
    EXPECT_EQ(recorder_->windowName(window(1, "notes.txt", "Gedit", {})), QStringLiteral("Gedit: notes.txt"));
    CapturableDisplay unknown;
    unknown.name = "NOWHERE-9";
    unknown.width = 1440;
    unknown.height = 900;
    EXPECT_EQ(recorder_->displayName(unknown), QStringLiteral("Display (1440×900)"));
}

TEST_F(RecorderFlow, AFailedListingRefusesStartsAndKeepsTheLists) {
    list();
    ASSERT_TRUE(recorder_->ready());
    desktop_.listingFails = true;
    // Made after the good listing, so it sees only the change from ready to not ready. That has to
    // be announced once, not again when the listing fails.
    QSignalSpy ready(recorder_.get(), &Recorder::readyChanged);
    list();
    EXPECT_EQ(recorder_->message(),
              QStringLiteral("Corvella cannot list the screens and windows to record. It records X11 sessions: on "
                             "Wayland, log in with an X11 session, then press Try again."));
    EXPECT_FALSE(recorder_->ready());
    EXPECT_EQ(ready.count(), 1);
    // The lists and the choice of the last good listing survive the failure; only ready() keeps a
    // start from using them.
    EXPECT_EQ(recorder_->displays().size(), 1u);
    EXPECT_EQ(recorder_->displayID(), 77u);
    start();
    EXPECT_EQ(folders(), 0u);
    EXPECT_TRUE(recorder_->phase().isIdle());

    desktop_.listingFails = false;
    list();
    EXPECT_FALSE(recorder_->hasMessage()) << "a good listing clears the message";
}

// Returns a writer for the script to run later, when the capture leaves its movie; the frame count
// is copied into it. The writer returns void, which ASSERT_TRUE needs.
std::function<void(const fs::path&)> movieOf(int frames) {
    return [frames](const fs::path& path) { ASSERT_TRUE(test::writeMovie(path, frames)); };
}

// --- Start: every refusal and failure

struct StartCase {
    const char* name;
    std::function<void(Recorder&, test::FakeDesktop&)> setup;
    QString message;
    bool records;  // the recording goes on
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

// RecorderFlow is already a GoogleTest fixture, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class RecorderStart : public RecorderFlow, public ::testing::WithParamInterface<StartCase> {};

TEST_P(RecorderStart, EndsWithItsMessage) {
    const StartCase& c = GetParam();
    if (c.records) desktop_.script.movie = movieOf(30);
    list();
    // Raised so that the end of the test can see whether the start closed the sheet or left it
    // open.
    recorder_->setShowSheet(true);
    // Runs after list(), because a listing replaces an unlisted choice by the first display.
    // Display 5 of DisplayMissing would never reach start() otherwise.
    c.setup(*recorder_, desktop_);
    start();

    EXPECT_EQ(recorder_->message(), c.message);
    EXPECT_FALSE(recorder_->starting());
    EXPECT_EQ(recorder_->phase(), c.records ? RecorderPhase::recording() : RecorderPhase::idle());
    if (c.records) {
        EXPECT_EQ(folders(), 1u);
        EXPECT_FALSE(recorder_->showSheet());
        EXPECT_EQ(desktop_.hidden, 1);
        // A stop before the first frame would end with "Nothing was recorded" in place of the
        // notice that is checked next.
        ASSERT_TRUE(test::waitFor([&] { return recorder_->firstFrameTime().has_value(); }));
        stop();
        EXPECT_EQ(recorder_->message(), c.message) << "a notice of the start stays after a clean stop";
        EXPECT_EQ(store_->projects().size(), 1u);
    } else {
        EXPECT_EQ(folders(), 0u) << "no folder is left behind";
        // The windows go before the capture starts; one that does not start brings them back.
        const bool captureTried = c.message.startsWith(QStringLiteral("The recording could not start"));
        // A file that cannot be made fails before the windows are hidden, so both counters stay 0.
        // A capture that does not start has hidden them once and must bring them back once.
        EXPECT_EQ(desktop_.hidden, captureTried ? 1 : 0);
        EXPECT_EQ(desktop_.unhidden, desktop_.hidden);
        EXPECT_FALSE(recorder_->recordingFolder());
        // Refusals before the capture is made leave the sheet open; a capture that does not start
        // comes after the sheet closed.
        EXPECT_EQ(recorder_->showSheet(), !c.message.startsWith(QStringLiteral("The recording could not start")));
    }
}

// No such device exists, so the recorder object can be made and the failure comes when it is
// started.
std::unique_ptr<WebcamRecorder> brokenCamera() {
    return std::make_unique<WebcamRecorder>(CameraSource{"v4l2", "/dev/no-such-camera", "none", false});
}

// Rows that end in false stay idle and leave no folder; rows that end in true record, with a
// notice or with no message. The rows named WithAFullStop give a reason that already ends in one:
// it must not be doubled at the end or in the middle of the message.
const StartCase kStartCases[] = {
    {"WindowMissing",
     [](Recorder& r, auto&) {
         r.setKind(RecordKind::window);
         r.setWindowID(999);
     },
     "Choose a window.", false},
    {"DisplayMissing", [](Recorder& r, auto&) { r.setDisplayID(5); }, "Choose a display.", false},
    {"NoArea", [](Recorder& r, auto&) { r.setKind(RecordKind::area); }, "Choose the area first.", false},
    {"AreaTooNarrow",
     [](Recorder& r, auto&) {
         r.setKind(RecordKind::area);
         r.setArea(ScreenRect{100, 100, 39, 200});
     },
     "Choose the area first.", false},
    {"AreaMostlyOffTheDisplay",
     [](Recorder& r, auto&) {
         r.setKind(RecordKind::area);
         r.setArea(ScreenRect{1890, 0, 100, 100});  // 30 points left inside
     },
     "Choose the area again.", false},
    {"FileCannotBeMade", [](Recorder&, auto& d) { d.captureCannotBeMade = "No space left on device"; },
     "The recording file could not be made: No space left on device.", false},
    {"FileCannotBeMadeWithAFullStop", [](Recorder&, auto& d) { d.captureCannotBeMade = "The disk is full."; },
     "The recording file could not be made: The disk is full.", false},
    {"CaptureCannotStart", [](Recorder&, auto& d) { d.script.startError = "the display went away"; },
     "The recording could not start: the display went away. Check that the display is still connected and try "
     "again.",
     false},
    {"CaptureCannotStartWithAFullStop", [](Recorder&, auto& d) { d.script.startError = "The window to capture has closed."; },
     "The recording could not start: The window to capture has closed. Check that the display is still connected "
     "and try again.",
     false},
    {"MicrophoneRefused",
     [](Recorder& r, auto& d) {
         d.microphone = false;
         auto o = r.options();
         o.microphone = true;
         r.setOptions(o);
     },
     kMicrophoneNotice, true},
    {"MicrophoneAndCameraRefused",
     [](Recorder& r, auto& d) {
         // Both are refused but there is one message, and the camera's notice is the one that
         // remains.
         d.microphone = false;
         d.camera = false;
         auto o = r.options();
         o.microphone = o.webcam = true;
         r.setOptions(o);
     },
     kCameraNotice, true},
    {"NoCameraAtAll",
     [](Recorder& r, auto& d) {
         d.camera = false;
         // This turns the refusal into "No camera was found". With camera false alone, as in the
         // row above, the notice says that the camera is not allowed.
         r.platform().cameraExists = [] { return false; };
         auto o = r.options();
         o.webcam = true;
         r.setOptions(o);
     },
     "No camera was found, so this recording has no webcam bubble.", true},
    {"WebcamDoesNotStart",
     [](Recorder& r, auto&) {
         r.platform().makeWebcam = &brokenCamera;
         auto o = r.options();
         o.webcam = true;
         r.setOptions(o);
     },
     "The webcam could not be started, so this recording has no webcam bubble.", true},
    {"AreaClippedAtTheRightEdge",
     [](Recorder& r, auto&) {
         r.setKind(RecordKind::area);
         r.setArea(ScreenRect{1850, 10, 100, 100});  // 70 points left inside
     },
     QString(), true},
};

INSTANTIATE_TEST_SUITE_P(Paths, RecorderStart, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderFlow, CaptureThatCannotStartUndoesEverythingAndBringsTheMainWindowBack) {
    desktop_.script.startError = "no such window";
    list();
    start();
    EXPECT_EQ(desktop_.mainWindowShown, 1);
    EXPECT_EQ(folders(), 0u);
    EXPECT_FALSE(recorder_->recordingFolder());
    // A failed start must give back everything that holds off another one; ready() is false while
    // a start is under way.
    EXPECT_TRUE(recorder_->ready()) << "a new start may begin";
}

TEST_F(RecorderFlow, AreaIsClippedToTheDisplayAndMovedToGlobalPoints) {
    // The display begins at x = 1920, yet the rectangle for the capture stays relative to the
    // display: it starts at 1850, not at 3770. It is cut at the display's right edge, 1920 - 1850
    // = 70 wide, and the movie gets that size.
    desktop_.content.displays.front().frame = {1920, 0, 1920, 1080};  // a second display, right of the first
    list();
    recorder_->setKind(RecordKind::area);
    recorder_->setArea(ScreenRect{1850, 10, 100, 100});
    start();
    ASSERT_TRUE(desktop_.capture);
    ASSERT_TRUE(desktop_.capture->configuration_.sourceRect);
    EXPECT_EQ(*desktop_.capture->configuration_.sourceRect, (ScreenRect{1850, 10, 70, 100}));
    EXPECT_EQ(desktop_.capture->configuration_.width, 70);
    EXPECT_EQ(desktop_.capture->configuration_.height, 100);
    EXPECT_EQ(recorder_->area(), (ScreenRect{1850, 10, 100, 100})) << "the chosen area itself stays";
    stop();
}

// --- Stop: every message

struct StopCase {
    const char* name;
    test::CaptureScript script;
    std::optional<std::string> reason;  // the capture ends by itself with this error
    QString message;                    // empty: none
    bool saved;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

// Has the signature of a movie writer, so a script can use it where others use movieOf(). The file
// exists but cannot be read as a movie.
void garbage(const fs::path& path) { std::ofstream(path) << "not a movie"; }

class RecorderStop : public RecorderFlow, public ::testing::WithParamInterface<StopCase> {};

TEST_P(RecorderStop, EndsWithItsMessage) {
    const StopCase& c = GetParam();
    desktop_.script = c.script;
    list();
    start();
    ASSERT_TRUE(recorder_->phase().isRecording());
    // A script without a first frame has nothing to wait for, and the first half of the condition
    // ends the wait at once.
    ASSERT_TRUE(test::waitFor([&] { return !c.script.firstFrame || recorder_->firstFrameTime().has_value(); }));
    // Copied now, because the recorder gives up its recordingFolder() when it becomes idle, and
    // the checks at the end still need the path.
    const fs::path folder = *recorder_->recordingFolder();
    if (c.reason) {
        // The capture reports its own end and nobody calls stop(), so the recorder has to finish
        // and become idle by itself.
        desktop_.capture->endByItself(c.reason);
        ASSERT_TRUE(test::waitFor([&] { return recorder_->phase().isIdle(); }, 10000));
    } else {
        stop();
    }

    if (c.message.isEmpty()) {
        EXPECT_FALSE(recorder_->hasMessage()) << recorder_->message().toStdString();
    } else {
        EXPECT_EQ(recorder_->message(), c.message);
    }
    EXPECT_EQ(desktop_.unhidden, 1);
    EXPECT_GE(desktop_.mainWindowShown, 1);
    EXPECT_FALSE(recorder_->recordingFolder());
    // Pending saves are carried out here, before project.json is looked for.
    store_->flushSaves();
    if (c.saved) {
        ASSERT_EQ(store_->projects().size(), 1u);
        EXPECT_EQ(store_->selection(), store_->projects().front().id);
        EXPECT_TRUE(fs::exists(folder / "project.json"));
    } else {
        EXPECT_TRUE(store_->projects().empty());
        EXPECT_FALSE(fs::exists(folder)) << "the folder of a recording that saved nothing is removed";
    }
}

// Put together from CVLError's own description, so this expectation follows a change of that
// wording.
const QString kTooShort = QStringLiteral("The recording could not be read back: ") +
                          QString::fromStdString(CVLError::cannotRead("The file is empty.").description());

test::CaptureScript noFrame() {
    test::CaptureScript s;
    s.firstFrame = false;
    return s;
}
// The defaults describe a capture that finished normally and has nothing to report, so a row names
// only its departure from that.
test::CaptureScript writes(std::function<void(const fs::path&)> movie, bool completed = true,
                           std::optional<std::string> notice = std::nullopt) {
    test::CaptureScript s;
    s.movie = std::move(movie);
    s.completed = completed;
    s.notice = std::move(notice);
    return s;
}

// Two frames are too short to keep and four are enough. When several things go wrong the capture's
// own reason wins: over the error of reading the file back in TooShortWithReason, and over both an
// unfinished file and a notice in EarlyStopOverNotice. The wording depends on what is left: no
// frame at all, a file that cannot be used, or a movie that is kept.
const StopCase kStopCases[] = {
    {"NothingRecorded", noFrame(), std::nullopt,
     "Nothing was recorded. If the screen stayed still from the start, try again and move something on screen.", false},
    {"NothingRecordedWithReason", noFrame(), "the window was closed",
     "The recording stopped before anything was saved: the window was closed.", false},
    {"NothingRecordedWithAFullStop", noFrame(), "The captured window was closed.",
     "The recording stopped before anything was saved: The captured window was closed.", false},
    {"UnreadableWithReason", writes(garbage), "the sound server went away",
     "The recording stopped and nothing could be saved: the sound server went away.", false},
    {"TooShort", writes(movieOf(2)), std::nullopt, kTooShort, false},
    {"TooShortWithReason", writes(movieOf(2)), "the display was unplugged",
     "The recording stopped and nothing could be saved: the display was unplugged.", false},
    {"JustLongEnough", writes(movieOf(4)), std::nullopt, QString(), true},
    {"EarlyStop", writes(movieOf(30)), "the display was unplugged",
     "The recording stopped early (the display was unplugged). What was recorded up to then has been kept.", true},
    {"EarlyStopWithAFullStop", writes(movieOf(30)), "The captured window was closed.",
     "The recording stopped early (The captured window was closed). What was recorded up to then has been kept.",
     true},
    {"NotFinishedNormally", writes(movieOf(30), false), std::nullopt,
     "The recording file could not be finished normally. What could be read back has been kept.", true},
    {"CaptureNotice",
     writes(movieOf(30), true,
            "The computer's sound stopped arriving 0.3 seconds into the recording; the recording is silent where it "
            "is missing."),
     std::nullopt,
     "The computer's sound stopped arriving 0.3 seconds into the recording; the recording is silent where it is "
     "missing.",
     true},
    {"EarlyStopOverNotice", writes(movieOf(30), false, "The computer's sound stopped arriving."), "the window closed",
     "The recording stopped early (the window closed). What was recorded up to then has been kept.", true},
};

INSTANTIATE_TEST_SUITE_P(Paths, RecorderStop, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Disk space and the pointer log on disk

const QString kDiskFullAtStart =
    QStringLiteral("The disk is almost full. Free some space, then start the recording again.");
const QString kDiskFullStopped = QStringLiteral(
    "The disk is almost full, so the recording was stopped. What was recorded up to then has been kept.");
constexpr std::uintmax_t kMB = 1024 * 1024;

TEST_F(RecorderFlow, StartsOnlyWithRoomForTheMovieAndTheProject) {
    // A 1920 x 1080 recording without sound writes about 3 MB a second: the reserve is its least,
    // 64 MB.
    struct Case {
        std::uintmax_t free;
        bool starts;
    };
    // 63 and 65 MB lie on either side of the 64 MB reserve. The rounds share one recorder, so the
    // last one also shows that a start succeeds after two refusals.
    for (const Case c : {Case{10 * kMB, false}, Case{63 * kMB, false}, Case{65 * kMB, true}}) {
        SCOPED_TRACE(c.free / kMB);
        desktop_.freeBytes = c.free;
        desktop_.script.movie = movieOf(30);
        recorder_->clearMessage();
        list();
        start();
        EXPECT_EQ(recorder_->phase().isRecording(), c.starts);
        if (c.starts) {
            EXPECT_FALSE(recorder_->hasMessage());
            // Free space is put far out of reach before the stop, so a shortage cannot end this
            // recording first. The shift needs the wide type, as 1 << 40 does not fit an int.
            desktop_.freeBytes = std::uintmax_t{1} << 40;
            stop();
        } else {
            EXPECT_EQ(recorder_->message(), kDiskFullAtStart);
            EXPECT_EQ(folders(), 0u) << "no folder is made for a refused start";
            EXPECT_TRUE(recorder_->ready());
        }
    }
}

TEST_F(RecorderFlow, ADiskFillingUpStopsTheRecordingAndTheProjectIsSaved) {
    desktop_.script.movie = movieOf(30);
    list();
    start();
    ASSERT_TRUE(recorder_->phase().isRecording());
    const fs::path folder = *recorder_->recordingFolder();
    // The space drops only after the start has passed its own check. No stop() follows: the
    // recorder has to notice the shortage while it records, and the wait gives it ten seconds.
    desktop_.freeBytes = 20 * kMB;
    ASSERT_TRUE(test::waitFor([&] { return recorder_->phase().isIdle(); }, 10000)) << "the recording went on";
    EXPECT_EQ(recorder_->message(), kDiskFullStopped);
    ASSERT_EQ(store_->projects().size(), 1u);
    EXPECT_EQ(store_->selection(), store_->projects().front().id);
    store_->flushSaves();
    EXPECT_TRUE(fs::exists(folder / "project.json"));
}

TEST_F(RecorderFlow, ThePointerLogIsOnDiskUntilTheProjectFileIsWritten) {
    desktop_.script.movie = movieOf(30);
    list();
    start();
    ASSERT_TRUE(test::waitFor([&] { return recorder_->firstFrameTime().has_value(); }));
    // Copied while the recording runs; after the stop the recorder no longer names its folder.
    const fs::path folder = *recorder_->recordingFolder();
    const fs::path log = folder / "pointer.log";
    // Written from the start, with what a recovery needs to read it alone.
    ASSERT_TRUE(test::waitFor([&] {
        // The file is opened afresh for each poll, since the log grows while the recorder writes.
        // The region line is matched with the line break before and after it, so a half-written
        // one does not count.
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("\nregion 0 0 1920 1080\n") != std::string::npos && text.find("\nfirst ") != std::string::npos;
    }));
    stop();
    // The log may go only when project.json is there to take its place, so both are checked after
    // the saves are done.
    store_->flushSaves();
    EXPECT_TRUE(fs::exists(folder / "project.json"));
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(RecorderFlow, AProjectFileThatCannotBeWrittenKeepsTheRecordingForTheNextLaunch) {
    desktop_.script.movie = movieOf(30);
    list();
    start();
    const fs::path folder = *recorder_->recordingFolder();
    fs::create_directories(folder / "project.json");  // no file can replace a folder
    stop();
    // The failure shows only when the save is carried out, so the message is read after this.
    store_->flushSaves();
    EXPECT_EQ(recorder_->message(),
              QStringLiteral("The recording is kept on disk, but its project could not be saved. Free some space: "
                             "it comes back as a project the next time Corvella starts."));
    // The movie and the pointer log both have to stay, as the project is to be brought back from
    // them at the next launch.
    EXPECT_TRUE(fs::exists(folder / "screen.mov"));
    EXPECT_TRUE(fs::exists(folder / "pointer.log"));
}

TEST_F(RecorderFlow, UnreadableMovieSaysWhyItCannotBeReadBack) {
    desktop_.script.movie = garbage;
    list();
    start();
    ASSERT_TRUE(test::waitFor([&] { return recorder_->firstFrameTime().has_value(); }));
    stop();
    const QString prefix = QStringLiteral("The recording could not be read back: ");
    EXPECT_TRUE(recorder_->message().startsWith(prefix)) << recorder_->message().toStdString();
    // The reason comes from the movie reader, so its words are not fixed here; there only has to
    // be one after the prefix.
    EXPECT_GT(recorder_->message().size(), prefix.size() + 3);
    EXPECT_TRUE(store_->projects().empty());
    EXPECT_EQ(folders(), 0u);
}

// --- Guards

TEST_F(RecorderFlow, GuardsKeepSecondStartsAndStopsOut) {
    // Nothing happens without a listing.
    start();
    EXPECT_FALSE(recorder_->hasMessage());
    EXPECT_EQ(folders(), 0u);
    // A stop while idle changes nothing.
    stop();
    EXPECT_EQ(desktop_.unhidden, 0);

    desktop_.script.movie = movieOf(30);
    list();
    auto o = recorder_->options();
    // One second of countdown is enough to try the shortcut and a stop before the recording
    // begins.
    o.countdown = 1;
    recorder_->setOptions(o);
    // Two starts at once: the second finds `starting` set and does nothing.
    [[maybe_unused]] auto first = recorder_->start(*store_);
    // The flag has to be up as soon as the first call returns, before any event is handled. It is
    // what turns the second call away.
    EXPECT_TRUE(recorder_->starting());
    EXPECT_FALSE(recorder_->ready());
    [[maybe_unused]] auto second = recorder_->start(*store_);
    ASSERT_TRUE(test::waitFor([&] { return recorder_->phase().isCountdown(); }));
    // During the countdown the shortcut and stop do nothing.
    recorder_->shortcutPressed();
    [[maybe_unused]] auto early = recorder_->stop();
    // A stop acts on a running recording only, so the count goes on from 1 and the recording still
    // begins.
    EXPECT_EQ(recorder_->phase(), RecorderPhase::countdown(1));
    EXPECT_EQ(desktop_.mainWindowShown, 0);
    ASSERT_TRUE(test::waitFor([&] { return recorder_->phase().isRecording(); }));
    EXPECT_EQ(folders(), 1u);
    [[maybe_unused]] auto third = recorder_->start(*store_);
    EXPECT_EQ(folders(), 1u) << "a start while recording does nothing";

    // Two stops at once (the hot key pressed twice): the second returns at once.
    recorder_->shortcutPressed();
    // While recording, the shortcut stops. The phase must change before the call returns, because
    // the next calls recognise a stop under way by it.
    EXPECT_TRUE(recorder_->phase().isFinishing());
    recorder_->shortcutPressed();
    [[maybe_unused]] auto again = recorder_->stop();
    desktop_.capture->endByItself(std::string("late news"));  // ignored while finishing
    ASSERT_TRUE(test::waitFor([&] { return recorder_->phase().isIdle(); }, 10000));
    EXPECT_EQ(store_->projects().size(), 1u);
    EXPECT_EQ(desktop_.unhidden, 1);
    // The late reason given above must not turn up as a message about an early stop.
    EXPECT_FALSE(recorder_->hasMessage());

    // Idle again: the shortcut brings the main window forward and asks for the sheet.
    recorder_->shortcutPressed();
    // Once for the recording that ended and once for this press.
    EXPECT_EQ(desktop_.mainWindowShown, 2);
    EXPECT_TRUE(recorder_->showSheet());
}

TEST_F(RecorderFlow, ShortcutDuringAStartWithoutCountdownAsksForTheSheetAgain) {
    list();
    [[maybe_unused]] auto t = recorder_->start(*store_);
    ASSERT_TRUE(recorder_->starting());
    // Without a countdown the phase is still idle while starting() is already true. The shortcut
    // therefore acts as on an idle recorder and asks for the sheet, and the start goes on
    // undisturbed.
    ASSERT_TRUE(recorder_->phase().isIdle());
    recorder_->shortcutPressed();
    EXPECT_TRUE(recorder_->showSheet());
    ASSERT_TRUE(test::waitFor([&] { return recorder_->phase().isRecording(); }));
    stop();
}

// --- Countdown and elapsed time

TEST_F(RecorderFlow, CountdownShowsEachNumberForASecondThenTheCaptureStarts) {
    list();
    auto o = recorder_->options();
    o.countdown = 3;
    recorder_->setOptions(o);
    recorder_->setShowSheet(true);

    std::vector<std::pair<RecorderPhase, double>> phases;
    // Each number's end is checked against a timer of our own started when the number shows,
    // due half a second after the next number: timers fire in the order they fall due, however
    // late a loaded machine runs them both, so a number shown for longer than a second and a half
    // is seen as such without a clock threshold.
    std::vector<std::size_t> overstayed;
    QObject timers;  // destroyed first: no check runs after the test
    // Connected before the start so that the first number is caught. Each entry pairs the phase
    // with the host time of its change, and the gaps between entries are checked below.
    QObject::connect(recorder_.get(), &Recorder::phaseChanged, recorder_.get(), [&] {
        phases.emplace_back(recorder_->phase(), hostNow());
        if (!recorder_->phase().isRecording())
            QTimer::singleShot(1500, Qt::PreciseTimer, &timers, [&, shown = phases.size()] {
                // An unchanged size means that no phase followed within 1.5 seconds. Sizes count
                // from 1 and phases from 0: when the first number stays too long, shown is 1 and 0
                // is noted.
                if (phases.size() == shown) overstayed.push_back(shown - 1);
            });
    });
    double sheetClosed = 0;
    // The sheet was raised before this connection, so the change that arrives here is the start
    // closing it.
    QObject::connect(recorder_.get(), &Recorder::showSheetChanged, recorder_.get(), [&] { sheetClosed = hostNow(); });

    start();
    ASSERT_TRUE(recorder_->phase().isRecording());
    // Fatal when it fails, since the checks below index four entries: the numbers 3, 2 and 1, then
    // the recording.
    ASSERT_EQ(phases.size(), 4u);
    EXPECT_EQ(phases[0].first, RecorderPhase::countdown(3));
    EXPECT_EQ(phases[1].first, RecorderPhase::countdown(2));
    EXPECT_EQ(phases[2].first, RecorderPhase::countdown(1));
    EXPECT_EQ(phases[3].first, RecorderPhase::recording());
    // Timers never fire early; a loaded machine may make them late.
    for (int i = 0; i < 3; ++i) EXPECT_GE(phases[i + 1].second - phases[i].second, 0.98) << i;
    // The text after the macro is evaluated only on failure, so front() is not called on an empty
    // list.
    EXPECT_TRUE(overstayed.empty()) << "number " << overstayed.front() << " stayed longer than its second";
    // Three numbers of a second each make 3 seconds; 0.02 of that is allowed for the clock
    // readings.
    EXPECT_GE(desktop_.capture->startedAt - sheetClosed, 2.98) << "the capture starts 3 s after the sheet closed";
    EXPECT_LE(desktop_.capture->startedAt, phases[3].second) << "and when the last number goes";
    stop();
}

TEST_F(RecorderFlow, ElapsedCountsWholeSecondsCutTowardsZero) {
    list();
    // The spy counts the signals, and the list below adds the value and time of each. Both are
    // connected before the start, so an announcement of 0 would be caught as well.
    QSignalSpy elapsed(recorder_.get(), &Recorder::elapsedChanged);
    std::vector<std::pair<int, double>> changes;  // each value as announced, and when
    QObject::connect(recorder_.get(), &Recorder::elapsedChanged, recorder_.get(),
                     [&] { changes.emplace_back(recorder_->elapsed(), hostNow()); });
    double recordingFrom = 0;  // the count starts when the phase turns to recording
    QObject::connect(recorder_.get(), &Recorder::phaseChanged, recorder_.get(), [&] {
        if (recorder_->phase().isRecording()) recordingFrom = hostNow();
    });
    start();
    EXPECT_EQ(recorder_->elapsed(), 0);
    ASSERT_TRUE(test::waitFor([&] { return recorder_->elapsed() == 2; }, 30000));
    EXPECT_EQ(elapsed.count(), 2) << "only changes are announced";
    // Checked before the entries are used, and fatal so that a missing change is not indexed.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].first, 1);
    // Cut towards zero: 0 until a whole second has passed, never rounded up at half a second.
    EXPECT_GE(changes[0].second - recordingFrom, 0.99);
    EXPECT_GE(changes[1].second - recordingFrom, 1.99);
    stop();
    EXPECT_EQ(recorder_->elapsed(), 2) << "the last value stays until the next start";
}

TEST_F(RecorderFlow, ChoosingAnAreaSwitchesTheKindAndEscapeChangesNothing) {
    list();
    desktop_.picked = std::nullopt;
    [[maybe_unused]] auto a = recorder_->chooseArea();
    // Nothing changes that could be waited for, so the task gets a fixed 20 ms to end. The next
    // pick changes the kind, and that is waited for instead.
    QTest::qWait(20);
    EXPECT_EQ(recorder_->kind(), RecordKind::display);
    EXPECT_FALSE(recorder_->area());

    desktop_.picked = ScreenRect{10, 20, 300, 200};
    [[maybe_unused]] auto b = recorder_->chooseArea();
    ASSERT_TRUE(test::waitFor([&] { return recorder_->kind() == RecordKind::area; }));
    EXPECT_EQ(recorder_->area(), (ScreenRect{10, 20, 300, 200}));
    EXPECT_TRUE(recorder_->ready());

    recorder_->setDisplayID(std::nullopt);
    // 50 x 50 would be accepted as an area, so finding the old one afterwards shows that the
    // answer was not taken without a display.
    desktop_.picked = ScreenRect{0, 0, 50, 50};
    [[maybe_unused]] auto c = recorder_->chooseArea();
    QTest::qWait(20);
    EXPECT_EQ(recorder_->area(), (ScreenRect{10, 20, 300, 200})) << "no display, no pick";
    EXPECT_FALSE(recorder_->ready());
}

TEST(RecordingName, DayMonthYearAndTheHourWithAnUpperCaseMarker) {
    // Fixed here so that the expected month and marker do not depend on the settings of the
    // machine.
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    EXPECT_EQ(recordingName(QDateTime(QDate(2026, 12, 17), QTime(10, 47, 31)), english),
              QStringLiteral("Recording 17 Dec 2026, 10:47 AM"));
    // 21:05 becomes 9:05 PM; the day and the hour carry no leading zero, the minutes do.
    EXPECT_EQ(recordingName(QDateTime(QDate(2027, 3, 5), QTime(21, 5)), english),
              QStringLiteral("Recording 5 Mar 2027, 9:05 PM"));
    // Midnight reads 12:00 AM, and the marker stays in upper case with the British locale too.
    EXPECT_EQ(recordingName(QDateTime(QDate(2027, 1, 1), QTime(0, 0)), QLocale(QLocale::English, QLocale::UnitedKingdom)),
              QStringLiteral("Recording 1 Jan 2027, 12:00 AM"));
}

TEST_F(RecorderFlow, ListingsAnnounceOnlyChangedLists) {
    list();
    // Both spies are made after the first listing, which fills the empty lists and counts as a
    // change.
    QSignalSpy displays(recorder_.get(), &Recorder::displaysChanged);
    QSignalSpy windows(recorder_.get(), &Recorder::windowsChanged);
    list();
    EXPECT_EQ(displays.count(), 0);
    EXPECT_EQ(windows.count(), 0);
    // A new title alone makes the window list a different one, although the window itself stays
    // the same. The display list must keep quiet.
    desktop_.content.windows.front().title = "Editor — renamed";
    list();
    EXPECT_EQ(displays.count(), 0);
    EXPECT_EQ(windows.count(), 1);
    desktop_.content.displays.front().width = 1280;
    list();
    EXPECT_EQ(displays.count(), 1);
    EXPECT_EQ(windows.count(), 1);
}

}  // namespace
}  // namespace cvl

namespace cvl {
namespace {

// The camera's test picture through the real webcam recorder, with a scripted screen capture.
class RecorderWebcam : public RecorderFlow {
protected:
    void SetUp() override {
        // The base makes the recorder, so it has to run before the platform and options are
        // changed here.
        RecorderFlow::SetUp();
        recorder_->platform().makeWebcam = [] {
            // A generated picture of 320 x 240 at 30 frames a second takes the place of a device,
            // so no camera is needed.
            return std::make_unique<WebcamRecorder>(CameraSource::testPattern(320, 240, 30));
        };
        desktop_.script.movie = movieOf(30);
        auto o = recorder_->options();
        o.webcam = true;
        recorder_->setOptions(o);
        // Listed here already, so a test can go straight to record().
        list();
    }
    // Makes one whole recording and returns a reference into the store's list, good only while
    // that list stays unchanged. The checks are EXPECT ones because ASSERT needs a function that
    // returns void. The callback, if given, runs between the first frame and the stop.
    const Project& record(const std::function<void(const fs::path&)>& whileRecording = nullptr) {
        start();
        EXPECT_TRUE(recorder_->phase().isRecording());
        EXPECT_TRUE(test::waitFor([&] { return recorder_->firstFrameTime().has_value(); }));
        if (whileRecording) whileRecording(*recorder_->recordingFolder());
        // Gives the camera some time to deliver frames before the stop.
        QTest::qWait(300);
        stop();
        store_->flushSaves();
        EXPECT_FALSE(store_->projects().empty()) << recorder_->message().toStdString();
        return store_->projects().front();
    }
};

TEST_F(RecorderWebcam, WebcamMovieIsPlacedOnTheRecordingClock) {
    const Project& p = record();
    ASSERT_EQ(p.meta.webcamFile, std::optional<std::string>("webcam.mov"));
    EXPECT_TRUE(fs::exists(store_->folder(p.id) / "webcam.mov"));
    // The scripted capture's first frame comes right after the start, the camera before it.
    EXPECT_LE(p.meta.webcamOffset, 0.0);
    // The offset is the camera's start measured from the first screen frame: at -0.5 the webcam
    // movie would begin half a second earlier. Three seconds is the bound for a start that has no
    // countdown.
    EXPECT_GT(p.meta.webcamOffset, -3.0);
    EXPECT_TRUE(p.meta.webcamMirrored);
}

TEST_F(RecorderWebcam, WebcamWhoseFileIsGoneIsLeftOut) {
    const Project& p = record([](const fs::path& folder) {
        // The file has to exist first; a removal that came too early would find nothing, and the
        // camera could still make the file afterwards.
        ASSERT_TRUE(test::waitFor([&] { return fs::exists(folder / "webcam.mov"); }));
        fs::remove(folder / "webcam.mov");
    });
    EXPECT_EQ(p.meta.webcamFile, std::nullopt);
    // The offset belongs to the webcam file and goes back to 0 when there is none.
    EXPECT_EQ(p.meta.webcamOffset, 0);
}

TEST_F(RecorderFlow, RecordingsOfOneMinuteShareTheirNameNotTheirIdentifier) {
    desktop_.script.movie = movieOf(30);
    list();
    // Named by the minute they were made in: one that turns during the test leaves no name to expect.
    const QString atStart = recordingName(QDateTime::currentDateTime(), QLocale::system());
    for (int i = 0; i < 2; ++i) {
        start();
        ASSERT_TRUE(test::waitFor([&] { return recorder_->firstFrameTime().has_value(); }));
        stop();
    }
    ASSERT_EQ(store_->projects().size(), 2u);
    const Project& a = store_->projects()[0];
    const Project& b = store_->projects()[1];
    EXPECT_NE(a.id, b.id);
    const QString atEnd = recordingName(QDateTime::currentDateTime(), QLocale::system());
    // Skipped only here, after the identifiers have been compared, as those must differ whatever
    // the time. The names are equal just when both recordings fall in the same minute, since a
    // name carries no seconds.
    if (atStart != atEnd) GTEST_SKIP() << "the minute turned during the recordings";
    EXPECT_EQ(QString::fromStdString(b.name), QString::fromStdString(a.name));
    EXPECT_EQ(QString::fromStdString(a.name), atStart);
    EXPECT_TRUE(a.edit.zooms.empty()) << "no clicks, no zooms";
    EXPECT_EQ(a.meta.source, RecordingSource::mac);
    EXPECT_EQ(a.version, 1);
}

}  // namespace
}  // namespace cvl
