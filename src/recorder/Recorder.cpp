/*
 * Takes a recording from the list of displays and windows to a saved project, in coroutines that
 * resume as each wait ends. loadContent() fills the lists and keeps the choices valid, start()
 * turns the choices into a running capture, tick() watches time, webcam and disk, and stop() ends
 * the capture and builds the project. phase_, starting_ and content_ decide which step may run,
 * and updateReady() combines them with the choices. job_ describes the recording under way, and a
 * serial number ties the capture's callbacks to it.
 */
#include "recorder/Recorder.h"

#include <QApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QLocale>
#include <QScreen>

#include <QCoroTimer>

#include <cmath>
#include <system_error>

#include "capture/CaptureSession.h"
#include "capture/PointerLogger.h"
#include "capture/WebcamRecorder.h"
#include "base/MediaError.h"
#include "recorder/CountdownPanel.h"
#include "store/Await.h"
#include "store/ProjectStore.h"
#include "store/Property.h"
#include "store/RecordingProject.h"

namespace cvl {

namespace fs = std::filesystem;

namespace {

// The least width and height of an area. start() applies it twice, to the area as chosen and to
// what is left after clipping to the display.
constexpr double kMinimumArea = 40;

// A folder of a recording that did not become a project; a failure to remove it is not reported.
void removeFolder(const fs::path& folder) {
    // With an error_code, remove_all reports a failure of the file system as a value instead of
    // throwing it into the coroutine that is cleaning up.
    std::error_code ec;
    fs::remove_all(folder, ec);
}

QString text(const std::string& s) { return QString::fromStdString(s); }

constexpr std::uintmax_t kMegabyte = 1024 * 1024;

// Room kept free while recording, so the movie can be finished (its last fragments and its index)
// and the project written: ten seconds of everything the recording writes, plus room for a long
// recording's project file, and never less than 64 MB.
std::uintmax_t diskReserve(PixelSize size, bool sound, bool microphone, bool webcam) {
    // Rates are in bits per second. With video at 40,000,000 and all three extras the sum is
    // 48,256,000, so ten seconds are 60,320,000 bytes, and with 16 MB added the reserve is
    // 77,097,216. With video at 20,000,000 the same sum gives 52,097,216, below 64 MB, so the
    // floor of 67,108,864 applies.
    std::uintmax_t bitsPerSecond = static_cast<std::uintmax_t>(CaptureSession::videoBitRate(size.width, size.height));
    if (sound) bitsPerSecond += 160'000;
    if (microphone) bitsPerSecond += 96'000;
    if (webcam) bitsPerSecond += 8'000'000;
    return std::max<std::uintmax_t>(64 * kMegabyte, bitsPerSecond / 8 * 10 + 16 * kMegabyte);
}

const char* kDiskFullAtStart = "The disk is almost full. Free some space, then start the recording again.";
const char* kDiskFullStopped =
    "The disk is almost full, so the recording was stopped. What was recorded up to then has been kept.";
const char* kProjectNotWritten =
    "The recording is kept on disk, but its project could not be saved. Free some space: it comes back as a "
    "project the next time Corvella starts.";

// A lower layer's reason as a part of the user's sentence, without a full stop of its own.
QString clause(const std::string& reason) { return text(reasonClause(reason)); }

// A fixed text followed by a reason, ending the sentence: "The recording file could not be made: " +
// "No space left on device" + ".".
QString withReason(const char* fixed, const std::string& reason) {
    return QString::fromUtf8(fixed) + clause(reason) + QLatin1Char('.');
}

// Widgets need a QApplication. Under a plain QCoreApplication or QGuiApplication, showCountdown()
// returns without making a panel, and the seconds are still counted.
bool widgetsAvailable() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

}  // namespace

// RecordSheet builds the object names of its segments from these strings, so changing one renames
// a control.
const char* rawValue(RecordKind kind) {
    switch (kind) {
        case RecordKind::display: return "display";
        case RecordKind::window: return "window";
        case RecordKind::area: return "area";
    }
    return "display";
}

// Both ways are tested together before each alone, so each of the four combinations gets its own
// sentence. The window is named just where there is no tray icon.
QString stopSentence(StopWays ways) {
    if (ways.tray && ways.hotKey) return QStringLiteral("Stop from the tray icon or with Ctrl+Alt+Super+R.");
    if (ways.hotKey) return QStringLiteral("Stop with Ctrl+Alt+Super+R or from Corvella's window.");
    if (ways.tray) return QStringLiteral("Stop from the tray icon.");
    return QStringLiteral("Stop from Corvella's window.");
}

Recorder::Recorder(RecorderPlatform platform, QObject* parent) : QObject(parent), platform_(std::move(platform)) {}

Recorder::~Recorder() = default;

// Made on the first call and never deleted, so its destructor does not run among the static
// destructors at exit.
Recorder& Recorder::shared() {
    static Recorder* recorder = new Recorder();  // lives as long as the process
    return *recorder;
}

// --- Published state

void Recorder::setPhase(RecorderPhase phase) {
    // An unchanged value ends here. Otherwise readiness is worked out again once the new phase is
    // stored; the setters for kind, display, window and area follow the same pattern.
    if (!assignProperty(phase_, phase, this, &Recorder::phaseChanged)) return;
    updateReady();
}

void Recorder::setShowSheet(bool show) { assignProperty(showSheet_, show, this, &Recorder::showSheetChanged); }

void Recorder::setLoading(bool loading) { assignProperty(loading_, loading, this, &Recorder::loadingChanged); }

void Recorder::setMessage(const QString& message) {
    // QString compares a null and an empty string as equal, so the null state is compared as well.
    // Going from null to empty therefore counts as a change and is announced.
    if (message_.isNull() == message.isNull() && message_ == message) return;
    message_ = message;
    emit messageChanged();
}

void Recorder::setElapsed(int seconds) { assignProperty(elapsed_, seconds, this, &Recorder::elapsedChanged); }

void Recorder::setOptions(const RecordOptions& options) {
    assignProperty(options_, options, this, &Recorder::optionsChanged);
}

void Recorder::setKind(RecordKind kind) {
    if (!assignProperty(kind_, kind, this, &Recorder::kindChanged)) return;
    updateReady();
}

void Recorder::setDisplayID(std::optional<std::uint32_t> id) {
    if (!assignProperty(displayID_, id, this, &Recorder::displayIDChanged)) return;
    updateReady();
}

void Recorder::setWindowID(std::optional<std::uint32_t> id) {
    if (!assignProperty(windowID_, id, this, &Recorder::windowIDChanged)) return;
    updateReady();
}

void Recorder::setArea(std::optional<ScreenRect> area) {
    if (!assignProperty(area_, area, this, &Recorder::areaChanged)) return;
    updateReady();
}

// True from the beginning of start() until the capture runs or the start is given up. It covers
// the waits in which the phase is still idle, when a second start must not begin.
void Recorder::setStarting(bool starting) {
    if (starting_ == starting) return;
    starting_ = starting;
    updateReady();
}

// Has no signal of its own and shows only through readiness. An empty value means there is no
// usable listing, which keeps ready() false whatever is chosen.
void Recorder::setContent(std::optional<ShareableContent> content) {
    content_ = std::move(content);
    updateReady();
}

bool Recorder::ready() const { return ready_; }

void Recorder::setStopWays(StopWays ways) { assignProperty(stopWays_, ways, this, &Recorder::stopWaysChanged); }

// Has to run after any change to content_, phase_, starting_, the kind, the two ids or the area.
// Only what the chosen kind needs is looked at: a window recording ignores an area that is too
// small. An area of exactly 40 by 40 passes, one of 39.5 by 200 does not.
void Recorder::updateReady() {
    bool ready = content_.has_value() && phase_.isIdle() && !starting_;
    if (ready) {
        switch (kind_) {
            case RecordKind::display: ready = displayID_.has_value(); break;
            case RecordKind::window: ready = windowID_.has_value(); break;
            case RecordKind::area:
                ready = displayID_.has_value() && area_.has_value() && area_->width >= kMinimumArea &&
                        area_->height >= kMinimumArea;
                break;
        }
    }
    assignProperty(ready_, ready, this, &Recorder::readyChanged);
}

// Has a value from just before the countdown until the recording has ended or failed to start.
std::optional<fs::path> Recorder::recordingFolder() const {
    if (!job_) return std::nullopt;
    return job_->folder;
}

// --- Listing

QCoro::Task<> Recorder::loadContent() {
    // Turns null if the recorder is destroyed while the coroutine waits. The coroutine may still
    // be resumed then, so after each co_await this is tested before any member is used.
    QPointer<Recorder> self(this);
    setLoading(true);
    // GCC 12 destroys some temporaries of a co_await expression twice; every awaiter is a named
    // local here for that reason.
    auto listingWork = offMainThread(this, "cvl.list", [list = platform_.listContent] { return list(); });
    auto listing = co_await listingWork;
    if (!self) co_return;
    if (!listing.ok()) {
        // Only the content is dropped, which makes ready() false. The published lists and the
        // chosen ids stay as they were until a later listing succeeds.
        setContent(std::nullopt);
        setMessage(
            QStringLiteral("Corvella cannot list the screens and windows to record. It records X11 sessions: on "
                           "Wayland, log in with an X11 session, then press Try again."));
        setLoading(false);
        co_return;
    }
    ShareableContent& content = listing.value();
    assignProperty(displays_, content.displays, this, &Recorder::displaysChanged);

    const std::optional<std::string> own = platform_.bundleIdentifier ? platform_.bundleIdentifier() : std::nullopt;
    std::vector<CapturableWindow> windows;
    for (const CapturableWindow& w : content.windows) {
        if (!w.isOnScreen) continue;
        // Only windows of the normal layer are offered, and below only those of at least 120 by
        // 80: one of 119 by 500 is left out.
        if (w.windowLayer != 0) continue;
        if (w.frame.width < 120 || w.frame.height < 80) continue;
        const std::optional<std::string> owner =
            w.owningApplication ? std::optional(w.owningApplication->bundleIdentifier) : std::nullopt;
        // Leaves out this program's own windows. Two empty optionals are equal too, so when the
        // platform gives no identifier, windows without an owner are left out as well.
        if (owner == own) continue;
        if (w.title.empty()) continue;
        windows.push_back(w);
    }
    assignProperty(windows_, std::move(windows), this, &Recorder::windowsChanged);

    const auto hasDisplay = [&](std::uint32_t id) {
        return std::any_of(displays_.begin(), displays_.end(), [&](const auto& d) { return d.displayID == id; });
    };
    // A choice that is still listed survives a new listing. Otherwise the first entry takes over,
    // or none if the list is empty: with displays 5 and 7 listed, a chosen 9 becomes 5. The
    // windows below are treated alike, against the filtered list.
    if (!displayID_ || !hasDisplay(*displayID_)) {
        setDisplayID(displays_.empty() ? std::nullopt : std::optional(displays_.front().displayID));
    }
    const auto hasWindow = [&](std::uint32_t id) {
        return std::any_of(windows_.begin(), windows_.end(), [&](const auto& w) { return w.windowID == id; });
    };
    if (!windowID_ || !hasWindow(*windowID_)) {
        setWindowID(windows_.empty() ? std::nullopt : std::optional(windows_.front().windowID));
    }
    // Moved only now because the loop above reads content.windows. This is the unfiltered listing,
    // and start() looks the chosen ids up in it.
    setContent(std::move(content));
    clearMessage();
    setLoading(false);
}

// Needs a QGuiApplication to ask for screens. Without one, or when no screen bears the display's
// name, the result is like "Display (1920×1080)".
QString Recorder::displayName(const CapturableDisplay& display) const {
    QString name = QStringLiteral("Display");
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        for (QScreen* screen : QGuiApplication::screens()) {
            if (screen->name() == text(display.name)) {
                name = screen->name();
                break;
            }
        }
    }
    return name + QStringLiteral(" (%1×%2)").arg(display.width).arg(display.height);
}

QString Recorder::windowName(const CapturableWindow& window) const {
    const QString app =
        window.owningApplication ? text(window.owningApplication->applicationName) : QStringLiteral("App");
    return app + QStringLiteral(": ") + text(window.title);
}

// --- Area

QCoro::Task<> Recorder::chooseArea() {
    if (!displayID_ || !platform_.pickArea) co_return;
    QPointer<Recorder> self(this);
    auto picking = platform_.pickArea(*displayID_);
    const std::optional<ScreenRect> picked = co_await picking;
    // A pick that was given up leaves the area and the kind as they were.
    if (!self || !picked) co_return;
    // The area is set before the kind, so when the kind becomes area there is already something to
    // judge and readiness does not drop for a moment.
    setArea(picked);
    setKind(RecordKind::area);
}

// --- Start

QCoro::Task<> Recorder::start(ProjectStore& store) {
    // The phase stays idle during the access questions, so it cannot by itself keep a second call
    // out; starting_ does that.
    if (!phase_.isIdle() || starting_ || !content_) co_return;
    setStarting(true);
    QPointer<Recorder> self(this);
    QPointer<ProjectStore> storeGuard(&store);

    // For refusals made before job_ is set and before a folder has been asked for: only the
    // starting flag has to be taken back.
    const auto refuse = [this](const char* why) {
        setMessage(QString::fromUtf8(why));
        setStarting(false);
    };

    ContentFilter filter;
    ScreenRect region;
    std::optional<ScreenRect> sourceRect;
    if (kind_ == RecordKind::window) {
        const auto& all = content_->windows;
        // An unset id and an id missing from the listing end alike, with `it` at the end. The
        // iterator is used only before the first wait, since a later listing may replace content_.
        auto it = windowID_
                      ? std::find_if(all.begin(), all.end(), [&](const auto& w) { return w.windowID == *windowID_; })
                      : all.end();
        if (it == all.end()) {
            refuse("Choose a window.");
            co_return;
        }
        filter = ContentFilter::desktopIndependentWindow(*it);
        region = it->frame;
    } else {
        const auto& all = content_->displays;
        auto it = displayID_
                      ? std::find_if(all.begin(), all.end(), [&](const auto& d) { return d.displayID == *displayID_; })
                      : all.end();
        if (it == all.end()) {
            refuse("Choose a display.");
            co_return;
        }
        filter = ContentFilter::display(*it);
        const ScreenRect bounds = it->frame;
        region = bounds;
        if (kind_ == RecordKind::area) {
            if (!area_ || area_->width < kMinimumArea || area_->height < kMinimumArea) {
                refuse("Choose the area first.");
                co_return;
            }
            // The area is relative to its display, so it is clipped against a rectangle at the
            // origin. On a display of 1920 x 1080 at (1920, 0), an area at (1800, 100) of 300 x
            // 200 is cut to 120 x 200. sourceRect keeps (1800, 100), while region becomes (3720,
            // 100) on the whole desktop.
            const ScreenRect clipped = area_->intersected({0, 0, bounds.width, bounds.height});
            if (clipped.isEmpty() || clipped.width < kMinimumArea || clipped.height < kMinimumArea) {
                refuse("Choose the area again.");
                co_return;
            }
            sourceRect = clipped;
            region = {clipped.x + bounds.x, clipped.y + bounds.y, clipped.width, clipped.height};
        }
    }

    const PixelSize size = capturePixelSize(region.width, region.height, filter.pointPixelScale);
    StreamConfiguration configuration = recordingStreamConfiguration(size, false, false);
    configuration.sourceRect = sourceRect;

    // A copy, so options changed during the waits below do not affect this recording halfway
    // through.
    const RecordOptions options = options_;
    configuration.capturesAudio = options.systemAudio;
    bool microphone = false;
    if (options.microphone) {
        auto asking =
            offMainThread(this, "cvl.access", [check = platform_.microphoneAccess] { return check && check(); });
        auto access = co_await asking;
        if (!self) co_return;
        // A failed question and a platform without a check both count as no access. The recording
        // goes on without the voice, and the message says so.
        microphone = access.ok() && access.value();
        if (!microphone) {
            setMessage(
                QStringLiteral("The microphone is not allowed, so this recording has no voice. Check that a "
                               "microphone is connected and not muted in the sound settings."));
        }
    }
    bool camera = false;
    if (options.webcam) {
        auto asking = offMainThread(this, "cvl.access", [check = platform_.cameraAccess] { return check && check(); });
        auto access = co_await asking;
        if (!self) co_return;
        camera = access.ok() && access.value();
        if (!camera) {
            // Asked only to choose the right sentence. A platform that cannot tell, or a question
            // that fails, counts as a camera that is present but not allowed.
            auto looking =
                offMainThread(this, "cvl.access", [exists = platform_.cameraExists] { return !exists || exists(); });
            auto present = co_await looking;
            if (!self) co_return;
            setMessage(present.ok() && !present.value()
                           ? QStringLiteral("No camera was found, so this recording has no webcam bubble.")
                           : QStringLiteral("The camera is not allowed, so this recording has no webcam bubble."));
        }
    }

    configuration.captureMicrophone = microphone;
    // The store came as a reference and may have gone during the waits above, so its guard is
    // tested before the reference is used again.
    if (!storeGuard) {
        setStarting(false);
        co_return;
    }
    // Reckoned from the access that was really given and not from the options, so a refused
    // microphone or camera reserves no room. The check comes before the new folder, so a refusal
    // has nothing to remove.
    const std::uintmax_t reserve = diskReserve(size, options.systemAudio, microphone, camera);
    if (!roomFor(store.root(), reserve)) {
        refuse(kDiskFullAtStart);
        co_return;
    }
    const ProjectStore::NewFolder made = store.newFolder();
    std::unique_ptr<RecordingCapture> session;
    try {
        session =
            platform_.makeCapture(made.folder / "screen.mov", size.width, size.height, options.systemAudio, microphone);
    } catch (const std::exception& e) {
        // job_ does not exist yet, so the folder has to be removed here; no later step would know
        // of it.
        removeFolder(made.folder);
        setMessage(withReason("The recording file could not be made: ", e.what()));
        setStarting(false);
        co_return;
    }

    // The sheet closes only after the last of the refusals above, so it stays open beside their
    // messages.
    setShowSheet(false);
    job_ = Job{made.id, made.folder, region, storeGuard, reserve};
    firstFrame_.reset();
    // Counting up makes news still queued from an earlier recording fail the comparison in the
    // handlers below.
    const std::uint64_t recording = ++recordingSerial_;

    if (options.countdown > 0 && platform_.watchClosedWindows) {
        // Without a compositing manager the countdown draws the screen it covers from a picture
        // taken as it first shows; the sheet that just closed must be gone from it.
        auto gone = offMainThread(this, "cvl.wait.unmap", [wait = platform_.watchClosedWindows()] {
            if (wait) wait();
            return true;
        });
        co_await gone;
        if (!self) co_return;
    }
    // A countdown of 3 shows 3, 2 and 1 for a second each. With 0 the loop is skipped and the
    // phase goes from idle straight to recording.
    for (int n = options.countdown; n >= 1; --n) {
        setPhase(RecorderPhase::countdown(n));
        showCountdown(n);
        // A precise timer: a coarse one may end a countdown second up to 5 % early.
        QTimer second;
        second.setTimerType(Qt::PreciseTimer);
        second.setSingleShot(true);
        second.start(1000);
        auto waiting = qCoro(second).waitForTimeout();
        co_await waiting;
        if (!self) co_return;
    }
    // Hidden before the capture starts, so the number is not part of the picture.
    hideCountdown();

    if (camera && platform_.makeWebcam) {
        std::unique_ptr<WebcamRecorder> webcam = platform_.makeWebcam();
        const fs::path webcamFile = made.folder / "webcam.mov";
        auto starting = answerOf<bool>(this, [&](std::function<void(bool)> answer) {
            webcam->start(webcamFile, [answer](bool ok) { answer(ok); });
        });
        const bool began = co_await starting;
        if (!self) co_return;
        // Only a webcam that has begun moves to webcam_. Otherwise the local object ends with this
        // block, and the later steps read a null webcam_ as no webcam.
        if (began) {
            webcam_ = std::move(webcam);
        } else {
            setMessage(QStringLiteral("The webcam could not be started, so this recording has no webcam bubble."));
        }
    }

    logger_ = std::make_unique<PointerLogger>();
    // On disk as it grows: a recording cut off before its project is saved keeps its clicks.
    logger_->keepOnDisk(made.folder / RecordingLog::kFileName, region);
    webcamNoted_ = false;
    diskFull_ = false;
    // The capture's news arrive on its threads; they only post to the main thread, where they
    // count for this recording only.
    session->onFirstFrame = [self, recording](double t) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, recording, t] {
                // All of this is tested on the main thread when the posted call runs: the recorder
                // may have gone, another recording may have begun or this one may have ended. An
                // unset firstFrame_ is what tells stop() that nothing was recorded.
                if (self && self->recordingSerial_ == recording && self->job_) {
                    self->firstFrame_ = t;
                    if (self->logger_) self->logger_->noteFirstFrame(t);
                }
            },
            Qt::QueuedConnection);
    };
    session->onStop = [self, recording](std::optional<MediaError> error) {
        std::optional<std::string> reason;
        if (error) reason = error->what();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, recording, reason] {
                // captureStopped() looks at the phase as well, so a stop reported while stop() is
                // already at work changes nothing.
                if (self && self->recordingSerial_ == recording) self->captureStopped(reason);
            },
            Qt::QueuedConnection);
    };
    stopReason_.reset();
    // Stored only once both handlers are set, and started further below, so no news from the
    // capture can come before there is someone to take it.
    session_ = std::move(session);
    // X11 cannot leave this program's windows out of a picture of the screen, so they go before the
    // capture starts (not after, as where the capture can leave them out), and the capture waits
    // until the X server has taken them off the screen: its first frame is time zero of the project
    // and the editor's poster.
    if (platform_.hideApplication) platform_.hideApplication();
    if (platform_.waitUntilHidden) {
        auto hiding = offMainThread(this, "cvl.wait.hidden", [wait = platform_.waitUntilHidden] {
            wait();
            return true;
        });
        co_await hiding;
        if (!self) co_return;
    }
    // Runs before the capture does, so the pointer is already being logged when the first frame
    // arrives.
    logger_->start();
    // answerOf lets the coroutine wait for an answer given through a callback. An empty optional
    // means the capture is running; otherwise it holds the reason it is not.
    auto capturing = answerOf<std::optional<MediaError>>(
        this,
        [&](std::function<void(std::optional<MediaError>)> answer) { session_->start(filter, configuration, answer); });
    const std::optional<MediaError> failure = co_await capturing;
    if (!self) co_return;

    if (!failure) {
        setPhase(RecorderPhase::recording());
        started_ = std::chrono::steady_clock::now();
        setElapsed(0);
        ticker_ = std::make_unique<QTimer>();
        // Two ticks a second for a display in whole seconds, so a new second shows at most about
        // half a second late.
        ticker_->setInterval(500);
        connect(ticker_.get(), &QTimer::timeout, this, &Recorder::tick);
        ticker_->start();
        // Cleared after the phase has left idle. The other way round, ready() would turn true for
        // a moment between the two.
        setStarting(false);
        co_return;
    }

    logger_->stop();
    // The webcam's file lies in the folder removed below, so its end is waited for first.
    if (webcam_) {
        auto ending =
            answerOf<bool>(this, [&](std::function<void(bool)> answer) { webcam_->stop([answer] { answer(true); }); });
        co_await ending;
        if (!self) co_return;
    }
    webcam_.reset();
    session_.reset();
    logger_.reset();
    job_.reset();
    // Uses the local copy of the path, as job_ has just been cleared.
    removeFolder(made.folder);
    setPhase(RecorderPhase::idle());
    if (platform_.unhideApplication) platform_.unhideApplication();
    setMessage(QStringLiteral("The recording could not start: ") + clause(failure->what()) +
               QStringLiteral(". Check that the display is still connected and try again."));
    if (platform_.showMainWindow) platform_.showMainWindow();
    // Last of all, so ready() stays false until the folder is gone and the message is set, even
    // though the phase is idle already.
    setStarting(false);
}

void Recorder::tick() {
    if (!started_) return;
    // Measured from the start and not counted in ticks, so late ticks do not add up, and a steady
    // clock ignores changes to the system time. After 12.9 seconds the result is 12.
    const std::chrono::duration<double> since = std::chrono::steady_clock::now() - *started_;
    setElapsed(static_cast<int>(std::trunc(since.count())));
    if (!phase_.isRecording() || !job_) return;
    // The webcam may not know its start time at the first tick, so it is asked at each one until
    // it answers, and the time is then noted once.
    if (webcam_ && logger_ && !webcamNoted_) {
        if (const std::optional<double> began = webcam_->started()) {
            logger_->noteWebcamStart(*began);
            webcamNoted_ = true;
        }
    }
    if (!roomFor(job_->folder, job_->reserve)) {
        // Set before the stop, since stop() reads it to choose its message. stop() leaves the
        // recording phase before its first wait, so a further tick would return above.
        diskFull_ = true;
        stopDetached();
    }
}

// Exactly the wanted number of bytes is enough. A platform that offers no way to ask counts as
// having room.
bool Recorder::roomFor(const fs::path& folder, std::uintmax_t bytes) const {
    if (!platform_.freeSpace) return true;
    const std::optional<std::uintmax_t> free = platform_.freeSpace(folder);
    return !free || *free >= bytes;  // a file system that cannot say is not held against the user
}

void Recorder::showCountdown(int n) {
    if (!widgetsAvailable()) return;
    // The compositing manager is asked about once, when the panel is made. The panel is hidden and
    // not destroyed between recordings, so the answer holds for them too.
    if (!countdownPanel_) countdownPanel_ = std::make_unique<CountdownPanel>(compositingManagerRuns());
    QScreen* screen = nullptr;
    if (displayID_) {
        for (const auto& d : displays_) {
            if (d.displayID != *displayID_) continue;
            for (QScreen* s : QGuiApplication::screens()) {
                if (s->name() == text(d.name)) screen = s;
            }
        }
    }
    // Taken when no display is chosen or no screen bears its name. A window recording also counts
    // down on the chosen display, whichever one the window is on.
    if (!screen) screen = QGuiApplication::primaryScreen();
    countdownPanel_->showNumber(n, screen);
}

void Recorder::hideCountdown() {
    if (countdownPanel_) countdownPanel_->hide();
}

// --- Shortcut and settings

void Recorder::shortcutPressed() {
    // The shortcut never starts a recording by itself: when idle it only brings up the window and
    // the sheet. During a countdown or while finishing it does nothing.
    switch (phase_.kind) {
        case RecorderPhase::Kind::idle:
            if (platform_.showMainWindow) platform_.showMainWindow();
            setShowSheet(true);
            break;
        case RecorderPhase::Kind::recording: stopDetached(); break;
        case RecorderPhase::Kind::countdown:
        case RecorderPhase::Kind::finishing: break;
    }
}

void Recorder::stopDetached() {
    // The task runs on by itself; its frame ends with it.
    [[maybe_unused]] auto task = stop();
}

void Recorder::captureStopped(std::optional<std::string> reason) {
    // Once stop() has begun the phase is finishing, so the end of the capture that stop() itself
    // asked for is not taken for an early one.
    if (!phase_.isRecording()) return;
    stopReason_ = std::move(reason);
    stopDetached();
}

void Recorder::openPrivacySettings() {
    if (platform_.openPrivacySettings) platform_.openPrivacySettings();
}

// --- Stop

QCoro::Task<> Recorder::stop() {
    // The ticker, the shortcut and the capture's own end can all ask for a stop. The phase changes
    // before the first wait, so the first request wins and later ones return here.
    if (!phase_.isRecording() || !session_ || !job_) co_return;
    setPhase(RecorderPhase::finishing());
    QPointer<Recorder> self(this);

    ticker_.reset();
    if (logger_) logger_->stop();

    auto stopping = answerOf<CaptureStopResult>(
        this, [&](std::function<void(CaptureStopResult)> answer) { session_->stop(answer); });
    const CaptureStopResult stopped = co_await stopping;
    if (!self) co_return;

    // Moved to a local, which leaves webcam_ null, while the start time can still be read from the
    // object further below.
    std::unique_ptr<WebcamRecorder> webcam = std::move(webcam_);
    if (webcam) {
        auto ending =
            answerOf<bool>(this, [&](std::function<void(bool)> answer) { webcam->stop([answer] { answer(true); }); });
        co_await ending;
        if (!self) co_return;
    }
    // Read before the session is destroyed, as the project's folder is taken from it.
    const fs::path movie = session_->path();
    session_.reset();

    // Taken and cleared in one step, so neither value can carry over to the next recording. job_
    // is copied because the code below still needs it across another wait.
    const std::optional<std::string> reason = std::exchange(stopReason_, std::nullopt);
    const bool diskStop = std::exchange(diskFull_, false);
    const Job job = *job_;

    if (!firstFrame_) {
        // Removes the whole folder, with the pointer log and any webcam file in it.
        removeFolder(job.folder);
        setMessage(reason ? withReason("The recording stopped before anything was saved: ", *reason)
                          : QStringLiteral("Nothing was recorded. If the screen stayed still from the start, try "
                                           "again and move something on screen."));
        finishStop();
        co_return;
    }

    RecordingFacts facts;
    facts.id = job.id;
    facts.folder = movie.parent_path();
    facts.firstFrame = firstFrame_;
    facts.region = job.region;
    if (logger_) facts.pointer = std::make_shared<const PointerLog>(logger_->log());
    if (webcam) facts.webcamStart = webcam->started();
    facts.when = dateNow();
    // The facts go to the other thread by value, and the pointer log they share is const, so no
    // recorder state is touched there.
    auto making = offMainThread(this, "cvl.rec.project", [facts] { return makeRecordingProject(facts); });
    auto made = co_await making;
    if (!self) co_return;
    if (!made.ok()) {
        removeFolder(job.folder);
        setMessage(reason ? withReason("The recording stopped and nothing could be saved: ", *reason)
                          : withReason("The recording could not be read back: ", errorMessage(made.error())));
        finishStop();
        co_return;
    }
    const Project& project = made.value();

    if (ProjectStore* store = job.store.data()) {
        // The log on disk is what a recovery would use; it goes once the project file is safe.
        const fs::path pointerFile = job.folder / RecordingLog::kFileName;
        // May run after this coroutine has ended and even after the recorder is gone: it owns its
        // copy of the path, and only the message needs a live recorder. After a failed write the
        // log stays on disk.
        store->save(project, [self, pointerFile](bool written) {
            if (written) {
                std::error_code ignored;
                fs::remove(pointerFile, ignored);
            } else if (self) {
                self->setMessage(QString::fromUtf8(kProjectNotWritten));
            }
        });
        store->setSelection(project.id);
    }

    // One message at most, the most telling first: a full disk outranks the capture's reason,
    // which outranks a notice, which outranks an unfinished file. A normal stop sets none.
    if (diskStop) {
        setMessage(QString::fromUtf8(kDiskFullStopped));
    } else if (reason) {
        setMessage(QStringLiteral("The recording stopped early (") + clause(*reason) +
                   QStringLiteral("). What was recorded up to then has been kept."));
    } else if (stopped.notice) {
        // The capture kept going but the recording is not whole (its sound stopped arriving, say):
        // shown where an early stop is shown, in the capture's own sentence.
        setMessage(text(*stopped.notice));
    } else if (!stopped.completed) {
        setMessage(QStringLiteral(
            "The recording file could not be finished normally. What could be read back has been kept."));
    }
    finishStop();
}

// Shared by the ways out of stop(), with or without a project. job_ is cleared before the phase
// turns idle, so whoever reacts to the phase finds no recording folder any more. Any message is
// already set when the main window comes back.
void Recorder::finishStop() {
    logger_.reset();
    job_.reset();
    setPhase(RecorderPhase::idle());
    if (platform_.unhideApplication) platform_.unhideApplication();
    if (platform_.showMainWindow) platform_.showMainWindow();
}

}  // namespace cvl
