#pragma once
// The camera: a video capture device opened through libavdevice (V4L2 on Linux), a capture session
// that runs it, and a movie-file output that writes its frames into a QuickTime movie with our
// AssetWriter (H.264, video only).
//
// Shapes follow what the webcam recorder needs: find the default camera, make a device input from
// it, configure a session with the input and the output, start it running (blocking), ask the
// output to record to a file and hear back through two notices, stop recording, stop running
// (blocking).
//
// Time: every frame is stamped on the host clock (platform/HostClock.h) when the session reads it.
// The output's file begins with the first frame read after startRecording(): that frame is media
// time 0, and the start notice is sent right after it was read, before it is encoded, so the host
// clock read inside the notice is that frame's time to within a fraction of a millisecond.
//
// Threads: the session reads and converts frames on its own thread ("cvl.camera"). The output's
// notices arrive on that thread, or on the writer's finishing thread, or (for a stop before any
// frame was written) on the thread that called stopRecording(); never with a lock of ours held.
// All members may be called from any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/MediaError.h"

namespace cvl {

// A video source as libavdevice opens it.
struct CameraSource {
    std::string format;  // libavdevice input format: "v4l2", or "lavfi" for a generated picture
    std::string url;     // "/dev/video0", or a filter graph such as "testsrc2=size=640x360:rate=30"
    std::string name;    // for people
    // Sources that produce frames as fast as they are read (generated ones) are slowed to their
    // own frame rate, as a real camera delivers them.
    bool paced = false;

    // FFmpeg's moving test picture, for running the camera path without hardware.
    static CameraSource testPattern(int width = 640, int height = 360, int fps = 30);
};

// The first V4L2 device that can capture video; empty when there is none.
std::optional<CameraSource> defaultVideoCamera();

// A source checked for use: its input format exists, and a device node exists and is readable.
class CameraDeviceInput {
public:
    // Throws MediaError ("the camera … cannot be opened: …") when the source cannot be used.
    explicit CameraDeviceInput(CameraSource source);
    const CameraSource& source() const { return source_; }

private:
    CameraSource source_;
};

// What the output tells its recording delegate. `didStart` comes at most once per recording, before
// `didFinish`; `didFinish` comes exactly once per startRecording(), with an error when the file
// could not be made or ended abnormally (what was written stays on disk).
struct MovieFileDelegate {
    std::function<void(const std::filesystem::path&)> didStart;
    std::function<void(const std::filesystem::path&, const std::optional<MediaError>&)> didFinish;
};

class CameraSession;

class MovieFileOutput {
public:
    MovieFileOutput();
    ~MovieFileOutput();
    MovieFileOutput(const MovieFileOutput&) = delete;
    MovieFileOutput& operator=(const MovieFileOutput&) = delete;

    // Records the session's frames to `url` (which must not exist yet) until stopRecording().
    // Returns at once; the delegate hears the start with the first frame written and the end.
    // While a recording is under way a second request is refused at once with didFinish.
    void startRecording(const std::filesystem::path& url, MovieFileDelegate delegate);
    // True from startRecording() until the file has been handed to the writer to finish.
    bool isRecording() const;
    // Ends the file; returns at once, didFinish follows when the file is complete. Nothing happens
    // when not recording.
    void stopRecording();

    // Frames written to the current or last file, and frames the encoder could not keep up with.
    std::int64_t framesWritten() const;
    std::int64_t framesDropped() const;

private:
    friend class CameraSession;
    struct State;
    std::shared_ptr<State> state_;
};

enum class CameraPreset {
    high,  // the device's 1280×720 mode when it has one, else its default mode
};

class CameraSession {
public:
    CameraSession();
    ~CameraSession();  // stops running (blocking)
    CameraSession(const CameraSession&) = delete;
    CameraSession& operator=(const CameraSession&) = delete;

    // Changes made between begin and commit take effect together at the next startRunning().
    void beginConfiguration();
    void setSessionPreset(CameraPreset preset);
    // One input and one output at most.
    bool canAddInput(const CameraDeviceInput& input) const;
    bool canAddOutput(const MovieFileOutput& output) const;
    void addInput(std::shared_ptr<CameraDeviceInput> input);
    void addOutput(std::shared_ptr<MovieFileOutput> output);
    void commitConfiguration();

    // Opens the device and starts reading frames. Blocking (opening a device can take a while), so
    // never call it on the main thread. Afterwards isRunning() tells whether it worked; a failure
    // is kept in lastError().
    void startRunning();
    // Ends a recording still under way (its file is finished), stops reading and closes the device.
    // Blocking. Harmless when not running.
    void stopRunning();
    bool isRunning() const;
    // The last failure to start, or the read error that stopped the session.
    std::optional<MediaError> lastError() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cvl
