#pragma once
// What the recording controller needs from the desktop, as replaceable functions: the real system
// by default (RecorderPlatform::system()); tests replace single members to reach paths the real
// desktop cannot be made to take on demand (a refused camera, a capture that cannot start).
//
// Threads: the blocking members (listContent, microphoneAccess, cameraAccess, cameraExists,
// waitUntilHidden, the wait watchClosedWindows answers) are run by the controller on a pool thread; every other member is called on the
// main thread.

#include <QCoroTask>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/MediaError.h"
#include "platform/ScreenStream.h"
#include "platform/Screens.h"

namespace cvl {

class WebcamRecorder;

// How a capture ended: whether the movie file was completed normally, and, when the capture
// noticed on the way that the recording is not whole (its sound stopped arriving, say), one
// sentence that tells the user so.
struct CaptureStopResult {
    bool completed = false;
    std::optional<std::string> notice;
};

// The screen capture of one recording, as the controller drives it; the real one records through
// CaptureSession into the movie at path().
class RecordingCapture {
public:
    using StartDone = std::function<void(std::optional<MediaError>)>;
    using StopDone = std::function<void(CaptureStopResult)>;

    virtual ~RecordingCapture() = default;
    virtual const std::filesystem::path& path() const = 0;

    // Set before start. Called on capture threads; they must only hand the news on.
    // onFirstFrame: host-clock seconds of the first frame written (time zero of the project), once.
    // onStop: the capture stopped by itself: with the error when there was one.
    std::function<void(double)> onFirstFrame;
    std::function<void(std::optional<MediaError>)> onStop;

    // Start the capture; `done` runs once, on any thread, with the error when it cannot start.
    virtual void start(const ContentFilter& filter, const StreamConfiguration& configuration, StartDone done) = 0;
    // Stop and finish the movie; `done` runs once, on any thread.
    virtual void stop(StopDone done) = 0;
};

struct RecorderPlatform {
    // The displays and windows; throws when the X server cannot be listed.
    std::function<ShareableContent()> listContent;
    // This application's own WM_CLASS class (its "bundle identifier"); absent when it has none.
    std::function<std::optional<std::string>()> bundleIdentifier;
    // Access checks, asked at every start that needs them (blocking).
    std::function<bool()> microphoneAccess;
    std::function<bool()> cameraAccess;
    // Whether there is a camera at all (a V4L2 capture device); absent counts as one.
    std::function<bool()> cameraExists;
    // Prepares the capture into `path` at the pixel size; throws MediaError when the file cannot be
    // made.
    std::function<std::unique_ptr<RecordingCapture>(const std::filesystem::path& path, int width, int height,
                                                    bool systemAudio, bool microphone)>
        makeCapture;
    std::function<std::unique_ptr<WebcamRecorder>()> makeWebcam;
    // Shows the area overlay on the display; answers the dragged area or nothing.
    std::function<QCoro::Task<std::optional<ScreenRect>>(std::uint32_t displayID)> pickArea;
    // Hides every top-level window of the application while recording, and shows them again where
    // they were. X11 cannot leave one program's windows out of a picture of the screen, so they are
    // hidden before the capture starts, and waitUntilHidden (blocking) returns once the X server has
    // taken them off the screen, a compositing manager included, or after a second at most.
    std::function<void()> hideApplication;
    std::function<void()> waitUntilHidden;
    // Starts watching the windows of ours that were just closed (the sheet) and answers the wait
    // for them: blocking, run off the main thread, it returns once they are off the screen or after
    // half a second. The countdown's picture of the screen below it must not show them.
    std::function<std::function<void()>()> watchClosedWindows;
    std::function<void()> unhideApplication;
    // MainWindowOpener::show().
    std::function<void()> showMainWindow;
    // Starts the desktop's privacy or sound settings when one is installed.
    std::function<void()> openPrivacySettings;
    // Bytes free to this user on the file system of `folder`; nothing when it cannot be told.
    std::function<std::optional<std::uintmax_t>(const std::filesystem::path& folder)> freeSpace;

    static RecorderPlatform system();
};

// The capture over CaptureSession; throws the session's MediaError when the file cannot be made.
std::unique_ptr<RecordingCapture> makeSessionCapture(const std::filesystem::path& path, int width, int height,
                                                     bool systemAudio, bool microphone);

// Access as this desktop grants it: the microphone when PulseAudio has a source to record, the
// camera when a V4L2 capture device can be opened. cameraPresent: a V4L2 capture device exists,
// whether it opens or not.
bool soundSourceAvailable();
bool cameraAvailable();
bool cameraPresent();

// The first of the desktop's settings programs that is installed (looked up on PATH), with its
// arguments; empty when none is.
std::vector<std::string> privacySettingsCommand();

}  // namespace cvl
