#pragma once
// The recording controller: the one object that runs recordings, one at a time. It lists what can
// be captured, keeps the user's choices (they last until the application quits), checks that a
// start is possible, asks for microphone and camera access, prepares the project folder and the
// capture, counts down, starts the webcam, the pointer log and the screen capture, hides the
// application while recording, and on stop turns the recording into a saved, selected project with
// automatic zooms.
//
// Main thread only. Every published value is a Q_PROPERTY whose signal is emitted only when the
// value changes. The asynchronous operations are coroutines that suspend on the main thread's event
// loop; `starting` and `phase` (set before the first suspension) keep a second start or stop out.
// Nothing is thrown to the caller: every problem ends as one sentence in message().
//
// What the controller needs from the desktop (listing the screens, access checks, the capture, the
// webcam, the area picker, hiding the application) comes through RecorderPlatform, whose default is
// the real system; tests replace single members.

#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/Project.h"
#include "platform/Screens.h"
#include "recorder/RecorderPlatform.h"

namespace cvl {

class PointerLogger;
class ProjectStore;
class WebcamRecorder;
class CountdownPanel;

// What to record. Text values "display", "window", "area", in this order.
enum class RecordKind { display, window, area };
inline constexpr RecordKind kAllRecordKinds[] = {RecordKind::display, RecordKind::window, RecordKind::area};
const char* rawValue(RecordKind kind);

// The recording choices the sheet binds.
struct RecordOptions {
    bool microphone = true;
    bool systemAudio = true;  // the computer's own sound
    bool webcam = false;
    int countdown = 3;  // seconds before the capture starts; the sheet offers 0, 3 and 5
    friend bool operator==(const RecordOptions&, const RecordOptions&) = default;
};

// Where the controller is in a recording: idle, counting down (with the whole seconds still to
// count, from the countdown setting down to 1), recording, or finishing (stopping and saving).
struct RecorderPhase {
    enum class Kind { idle, countdown, recording, finishing };
    Kind kind = Kind::idle;
    int seconds = 0;  // countdown only; 0 otherwise

    static RecorderPhase idle() { return {}; }
    static RecorderPhase countdown(int n) { return {Kind::countdown, n}; }
    static RecorderPhase recording() { return {Kind::recording, 0}; }
    static RecorderPhase finishing() { return {Kind::finishing, 0}; }
    bool isIdle() const { return kind == Kind::idle; }
    bool isCountdown() const { return kind == Kind::countdown; }
    bool isRecording() const { return kind == Kind::recording; }
    bool isFinishing() const { return kind == Kind::finishing; }
    friend bool operator==(const RecorderPhase&, const RecorderPhase&) = default;
};

// The ways to stop a running recording that this desktop offers: the tray icon's menu and the
// global hot key. Without either, the application shows a window of its own with a stop button
// while recording (Corvella's window).
struct StopWays {
    bool tray = true;
    bool hotKey = true;
    friend bool operator==(const StopWays&, const StopWays&) = default;
};
// How to stop, in the words the sheet and the settings use: "Stop from the tray icon or with
// Ctrl+Alt+Super+R." and the sentences for a desktop without one or both of them.
QString stopSentence(StopWays ways);

class Recorder : public QObject {
    Q_OBJECT
    Q_PROPERTY(cvl::RecorderPhase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(bool showSheet READ showSheet WRITE setShowSheet NOTIFY showSheetChanged)
    Q_PROPERTY(std::vector<cvl::CapturableDisplay> displays READ displays NOTIFY displaysChanged)
    Q_PROPERTY(std::vector<cvl::CapturableWindow> windows READ windows NOTIFY windowsChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY messageChanged)
    Q_PROPERTY(int elapsed READ elapsed NOTIFY elapsedChanged)
    Q_PROPERTY(cvl::RecordOptions options READ options WRITE setOptions NOTIFY optionsChanged)
    Q_PROPERTY(cvl::RecordKind kind READ kind WRITE setKind NOTIFY kindChanged)
    Q_PROPERTY(std::optional<std::uint32_t> displayID READ displayID WRITE setDisplayID NOTIFY displayIDChanged)
    Q_PROPERTY(std::optional<std::uint32_t> windowID READ windowID WRITE setWindowID NOTIFY windowIDChanged)
    Q_PROPERTY(std::optional<cvl::ScreenRect> area READ area WRITE setArea NOTIFY areaChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    Q_PROPERTY(cvl::StopWays stopWays READ stopWays WRITE setStopWays NOTIFY stopWaysChanged)

public:
    explicit Recorder(RecorderPlatform platform = RecorderPlatform::system(), QObject* parent = nullptr);
    ~Recorder() override;

    // The application's one controller, made on first use with the real platform. Main thread.
    static Recorder& shared();

    // --- Published state
    RecorderPhase phase() const { return phase_; }
    bool showSheet() const { return showSheet_; }
    void setShowSheet(bool show);
    const std::vector<CapturableDisplay>& displays() const { return displays_; }
    const std::vector<CapturableWindow>& windows() const { return windows_; }
    bool loading() const { return loading_; }
    // The last problem or notice for the user; a null QString when there is none. A later one
    // replaces an earlier one. The views clear it with clearMessage() when it is tapped away.
    QString message() const { return message_; }
    bool hasMessage() const { return !message_.isNull(); }
    void setMessage(const QString& message);
    void clearMessage() { setMessage(QString()); }
    // Whole seconds since the capture started, cut towards zero; updated twice a second.
    int elapsed() const { return elapsed_; }
    RecordOptions options() const { return options_; }
    void setOptions(const RecordOptions& options);
    RecordKind kind() const { return kind_; }
    void setKind(RecordKind kind);
    // The chosen display (also the display of an area): a CapturableDisplay::displayID.
    std::optional<std::uint32_t> displayID() const { return displayID_; }
    void setDisplayID(std::optional<std::uint32_t> id);
    std::optional<std::uint32_t> windowID() const { return windowID_; }
    void setWindowID(std::optional<std::uint32_t> id);
    // The chosen area in points of the chosen display, origin at its top-left corner.
    std::optional<ScreenRect> area() const { return area_; }
    void setArea(std::optional<ScreenRect> area);
    // A start can begin: content listed, idle, no start under way, and the kind's choice made (an
    // area at least 40 x 40 points).
    bool ready() const;
    // Set by the application once it knows whether it has a tray and the hot key.
    StopWays stopWays() const { return stopWays_; }
    void setStopWays(StopWays ways);

    // --- Operations (main thread)

    // Lists the displays and windows again. Never fails: a listing that fails ends in message().
    QCoro::Task<> loadContent();
    // Lets the user drag an area on the chosen display; a dragged area becomes area() and the kind
    // becomes area. Escape changes nothing. Nothing happens without a chosen display.
    QCoro::Task<> chooseArea();
    // Starts a recording into a new project folder of `store`. Returns when the capture runs or the
    // start was refused or failed (then message() says why). Does nothing unless ready to start.
    QCoro::Task<> start(ProjectStore& store);
    // Ends the running recording and turns it into a saved project, selected in the store it was
    // started with; the application and its main window come back. Does nothing unless recording.
    QCoro::Task<> stop();
    // The hot key, "New Recording…", the toolbar and tray entries: idle brings the main window
    // forward and raises showSheet; recording stops; otherwise nothing.
    void shortcutPressed();
    // Opens the desktop's privacy or sound settings when one is installed; never blocks or fails.
    void openPrivacySettings();

    // Picker labels: "HDMI-1 (1920×1080)" ("Display (…)" when no screen carries the output), and
    // "Application: title" ("App: title" without an owning application).
    QString displayName(const CapturableDisplay& display) const;
    QString windowName(const CapturableWindow& window) const;

    // --- For the tray, the quit handling and tests
    bool starting() const { return starting_; }
    // Host-clock seconds of the first frame of the last recording (time zero of its project).
    std::optional<double> firstFrameTime() const { return firstFrame_; }
    // The folder of the running recording, while there is one.
    std::optional<std::filesystem::path> recordingFolder() const;
    RecorderPlatform& platform() { return platform_; }

signals:
    void phaseChanged();
    void showSheetChanged();
    void displaysChanged();
    void windowsChanged();
    void loadingChanged();
    void messageChanged();
    void elapsedChanged();
    void optionsChanged();
    void kindChanged();
    void displayIDChanged();
    void windowIDChanged();
    void areaChanged();
    void readyChanged();
    void stopWaysChanged();

private:
    struct Job {
        UUID id;
        std::filesystem::path folder;
        ScreenRect region;  // global points
        QPointer<ProjectStore> store;
        std::uintmax_t reserve = 0;  // bytes kept free on the folder's file system
    };

    void setPhase(RecorderPhase phase);
    void setLoading(bool loading);
    void setElapsed(int seconds);
    void setStarting(bool starting);
    void setContent(std::optional<ShareableContent> content);
    void updateReady();
    void showCountdown(int n);
    void hideCountdown();
    void tick();
    void captureStopped(std::optional<std::string> reason);
    void stopDetached();
    void finishStop();
    // Whether the file system of `folder` has at least `bytes` free.
    bool roomFor(const std::filesystem::path& folder, std::uintmax_t bytes) const;

    RecorderPlatform platform_;

    RecorderPhase phase_;
    bool showSheet_ = false;
    std::vector<CapturableDisplay> displays_;
    std::vector<CapturableWindow> windows_;
    bool loading_ = false;
    QString message_;
    int elapsed_ = 0;
    RecordOptions options_;
    RecordKind kind_ = RecordKind::display;
    std::optional<std::uint32_t> displayID_;
    std::optional<std::uint32_t> windowID_;
    std::optional<ScreenRect> area_;
    bool ready_ = false;
    StopWays stopWays_;

    std::optional<ShareableContent> content_;
    std::unique_ptr<RecordingCapture> session_;
    std::unique_ptr<PointerLogger> logger_;
    std::unique_ptr<WebcamRecorder> webcam_;
    std::optional<Job> job_;
    std::optional<double> firstFrame_;
    std::unique_ptr<QTimer> ticker_;
    std::optional<std::chrono::steady_clock::time_point> started_;
    std::unique_ptr<CountdownPanel> countdownPanel_;
    bool starting_ = false;
    std::optional<std::string> stopReason_;
    bool diskFull_ = false;     // the recording is being stopped for want of disk space
    bool webcamNoted_ = false;  // the webcam's start is in the pointer log file
    // Counts the recordings started; the capture's late news of an earlier one are ignored.
    std::uint64_t recordingSerial_ = 0;
};

}  // namespace cvl

Q_DECLARE_METATYPE(cvl::RecorderPhase)
Q_DECLARE_METATYPE(cvl::RecordOptions)
Q_DECLARE_METATYPE(cvl::RecordKind)
Q_DECLARE_METATYPE(cvl::StopWays)
