#pragma once
// The camera: a video capture device opened through libavdevice (V4L2 on Linux) and a capture
// session that reads its pictures and hands them to its owner, as the screen stream hands over the
// screen's frames. Writing them into a movie is the owner's business (capture/WebcamWriter).
//
// Shapes follow what the webcam recorder needs: find the default camera, make a device input from
// it, add it to a session with a frame handler, start it running (blocking), stop it running
// (blocking).
//
// Time: every picture is stamped on the host clock (platform/HostClock.h) when the session reads it.
//
// Threads: the session reads and converts pictures on its own thread ("cvl.camera") and calls the
// frame handler there, never with a lock of ours held. All members may be called from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/MediaError.h"
#include "media/PixelBuffer.h"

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

// What a running session gives its owner: the pictures' format, the pictures and the end.
struct CameraFormat {
    int width = 0;
    int height = 0;
    int fps = 30;  // as the device announces it
};

struct CameraFrames {
    // Before each read, with the format of the pictures to come: answers whether the next picture
    // is wanted. An owner that will write pictures makes its file ready here, so the picture read
    // next is written at once; a picture nobody wants is not converted.
    std::function<bool(const CameraFormat&)> willRead;
    // Each wanted picture, BGRA at the device's size, with the host-clock seconds of its read.
    std::function<void(std::shared_ptr<const PixelBuffer>, double hostTime)> picture;
    // Once, after the last picture, when reading ends: empty after stopRunning(), the error when
    // the camera went away or failed.
    std::function<void(const std::optional<MediaError>&)> ended;
};

class CameraSession {
public:
    CameraSession();
    ~CameraSession();  // stops running (blocking)
    CameraSession(const CameraSession&) = delete;
    CameraSession& operator=(const CameraSession&) = delete;

    // One input at most. The frame handler is set before startRunning(); a session without one
    // reads and drops the pictures.
    bool canAddInput(const CameraDeviceInput& input) const;
    void addInput(std::shared_ptr<CameraDeviceInput> input);
    void setFrameHandler(CameraFrames frames);

    // Opens the device (in its 1280x720 mode when it has one, else its default mode) and starts
    // reading pictures. Blocking (opening a device can take a while), so
    // never call it on the main thread. Afterwards isRunning() tells whether it worked; a failure
    // is kept in lastError().
    void startRunning();
    // Stops reading (the frame handler hears the end) and closes the device. Blocking. Harmless
    // when not running.
    void stopRunning();
    bool isRunning() const;
    // The last failure to start, or the read error that stopped the session.
    std::optional<MediaError> lastError() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cvl
