#pragma once
// Writes the camera's pictures into the webcam movie: a QuickTime movie, H.264 at the camera's
// size, video only, cut like the screen movie (capture/RecordedMovie.h).
//
// Give frames() to the camera session before it runs; then start() a file, stop() it. The file
// begins with the first picture read after start(): that picture is media time 0, and `began` is
// heard right after it was read, before it is encoded, so the host clock read inside the notice is
// that picture's time to within a fraction of a millisecond. Later pictures are placed by their
// host-clock read times, relative to the first.
//
// Threads: the frame handler runs on the camera's thread, which also makes the file ready before
// each read, so the picture read next is written at once. The notices arrive on the camera's
// thread, or on the writer's finishing thread, or (for a stop before any picture was written, or a
// refused start) on the thread that called stop() or start(); never with a lock of ours held, and a
// start is never heard after its end. All members may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/MediaError.h"
#include "platform/Camera.h"

namespace cvl {

class WebcamWriter {
public:
    // `began` comes at most once per file, before `ended`; `ended` comes exactly once per start(),
    // with an error when the file could not be made or ended abnormally (what was written stays).
    struct Notices {
        std::function<void()> began;
        std::function<void(const std::optional<MediaError>&)> ended;
    };

    WebcamWriter();
    ~WebcamWriter();  // ends a file under way
    WebcamWriter(const WebcamWriter&) = delete;
    WebcamWriter& operator=(const WebcamWriter&) = delete;

    // The camera session's frame handler for this writer; the camera ending ends the file under way.
    CameraFrames frames();

    // Writes the pictures to come into `path` (which must not exist yet) until stop(). Returns at
    // once. While a file is under way a second start is refused at once with `ended`.
    void start(const std::filesystem::path& path, Notices notices);
    // True from start() until the file has been handed to the movie writer to finish.
    bool isWriting() const;
    // Ends the file; returns at once, `ended` follows when the file is complete. Nothing happens
    // when not writing.
    void stop();

    // Pictures written to the current or last file, and pictures the encoder could not keep up with.
    std::int64_t framesWritten() const;
    std::int64_t framesDropped() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace cvl
