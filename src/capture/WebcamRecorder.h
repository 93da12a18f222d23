#pragma once
// Records the camera into "webcam.mov" of the project folder while a screen recording runs. What
// ties the webcam movie to the screen movie is one time stamp, started(): the host-clock seconds at
// which the camera file began (its media time 0), which the recording controller turns into the
// project's webcam offset.
//
// One recorder per recording: start() once, then stop() once when the start answered true. A
// recorder whose start answered false is simply dropped; its destructor ends whatever the camera
// had begun, off the main thread.
//
// Threads: start() and stop() are called on the main thread and answer there, through the main
// thread's Qt event loop (a QCoreApplication must exist). Opening and closing the camera block, so
// they run on one camera thread, in the order asked, which the process joins when it ends. The
// camera session delivers its pictures to a WebcamWriter, which owns the file; the writer's two
// notices arrive on camera threads; the lock inside the recorder hands the waiting start and stop
// over to them, and no answer is ever given with that lock held. Each answer is given exactly once.
//
// The writer is relied on to report a start or an end after every request for a file, and an end
// after every request to stop; in case it does not, a start gives up after kStartTimeout and
// answers false, and a stop stops waiting for the end after kStopTimeout.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/MediaError.h"
#include "capture/WebcamWriter.h"
#include "platform/Camera.h"

namespace cvl {

class WebcamRecorder {
public:
    static constexpr std::chrono::milliseconds kStartTimeout{5000};
    static constexpr std::chrono::milliseconds kStopTimeout{5000};

    struct Timeouts {
        std::chrono::milliseconds start = kStartTimeout;
        std::chrono::milliseconds stop = kStopTimeout;
    };

    // The default camera (the first V4L2 capture device, looked up when the recording starts).
    WebcamRecorder();
    // A chosen camera source, such as CameraSource::testPattern() where there is no camera.
    explicit WebcamRecorder(CameraSource source);
    // The same with other time limits (tests).
    WebcamRecorder(CameraSource source, Timeouts timeouts);
    ~WebcamRecorder();
    WebcamRecorder(const WebcamRecorder&) = delete;
    WebcamRecorder& operator=(const WebcamRecorder&) = delete;

    // Starts the camera and records it into `path`. `done` runs on the main thread with true when
    // the camera file really began (started() is then set), false otherwise: no camera, a camera
    // that cannot be opened, a session that does not run, a file that cannot be made, or no start
    // within kStartTimeout. No error is reported beyond that. When there is no camera, or its
    // input cannot be added to the session, `done` runs before start() returns.
    void start(const std::filesystem::path& path, std::function<void(bool)> done);
    // Ends the camera file (waiting for the writer to report its end when it was writing) and
    // then stops the camera. `done` runs on the main thread. A file that ends with an error is
    // treated like one that ended normally: whatever was written stays.
    void stop(std::function<void()> done);

    // Host-clock seconds at which the writer reported that the file began; empty until then.
    // Read under the recorder's lock; any thread.
    std::optional<double> started() const;

    // The writer's notices (camera threads): the file began (its first picture was read), the file
    // ended (normally or not: what was written stays either way).
    void fileBegan();
    void fileEnded();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace cvl
