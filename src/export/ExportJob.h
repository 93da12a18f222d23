#pragma once
// One export: builds the project's composition at the export size and frame rate, then hands it to
// Mp4Export or GifExport, which share the job's stop flag and the reader-making through
// ExportControl. Every frame is drawn by CVLCompositor, so the file shows what the preview shows.
//
// Threads: run() blocks its caller until the file is complete (call it off the main thread, e.g.
// from a std::jthread or std::async). cancel() may be called from any thread at any time; the
// running export notices it within a frame, removes the file it was writing and throws
// CVLError::cancelled(). The progress callback gets a value from 0 to 1 from the reader's
// converting thread as frames are drawn and written, and the final 1 from run()'s own thread, so
// it must be safe to call from any thread; 1 comes exactly once, when the file is complete (a GIF
// stays at most 0.99 until then).
//
// The file is written under a hidden temporary name beside the target (same folder, so the same
// file system) and renamed over the target only once it is complete and flushed to disk. A reader
// of the target therefore sees the old file or the finished new one, never a growing part; a
// failure, a full disk or a stop at any point (before the first frame, in the finish step) removes
// only the temporary file and leaves whatever was at the target as it was.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "export/CompositionBuilder.h"
#include "export/ExportControl.h"
#include "export/ExportOptions.h"
#include "model/Layout.h"
#include "model/Project.h"

namespace cvl {

// What a finished export reports beside its file. A plain value.
struct ExportResult {
    // Seconds of output the project asks for (its edited length over the recording's full
    // duration) and the seconds that usable media filled. They differ when the recording's media
    // ends early (a movie cut short): the rest of the file then holds the last picture and silence.
    double expectedSeconds = 0;
    double deliveredSeconds = 0;
    // Video frames and sound packets that could not be read or decoded and were skipped (the
    // decoder conceals what it can); the export went on without them.
    std::int64_t skippedFrames = 0;
    std::int64_t skippedSoundPackets = 0;

    // The media ended noticeably (more than shortfallSlack) before the expected length.
    bool shortfall() const;
    // Whole sentences for the user about a short or damaged recording; empty for a clean export.
    // The driver prints it and the export panel shows it next to the finished file.
    std::string notice() const;

    // Differences up to this many seconds are the ordinary end-of-recording rounding, not a loss.
    static constexpr double shortfallSlack = 0.5;
};

class ExportJob final : public ExportControl {
public:
    using Progress = ExportProgress;

    ExportJob() = default;
    ExportJob(const ExportJob&) = delete;
    ExportJob& operator=(const ExportJob&) = delete;

    // The stop flag: false at creation; once set it stays set. A stop that comes after the
    // finished file has been put in place has no effect: run() then reports the export as done
    // (never both done and stopped).
    bool cancelled() const override;
    void cancel();

    // Writes `project` (whose movies are in `folder`) to the file `to` as `options` say, replacing
    // a regular file already there in one step (see above). Before anything is touched, `to` is
    // checked with checkDestination. Throws CVLError (tooLong for a GIF of more than 60 s of
    // output, cannotRead, cannotWrite, noVideo, nothingLeft, cancelled) or the composition
    // builder's MediaError (a whole sentence naming the movie) unchanged.
    ExportResult run(const Project& project, const std::filesystem::path& folder, const ExportOptions& options,
                     const std::filesystem::path& to, const Progress& progress);

    // Refuses (CVLError::cannotWrite, nothing touched) a destination that is one of the export's
    // own inputs (project.json, the screen or webcam movie, the background picture; compared by
    // file identity, so another spelling or a link to them is refused too), or that exists as
    // anything but a regular file (a folder, a device, a pipe). A missing file, or a regular file
    // that is no input, passes. Any thread; reads the file system only. The export panel calls it
    // for the user's destination before it starts; run() calls it for its own target.
    static void checkDestination(const Project& project, const std::filesystem::path& folder,
                                 const std::filesystem::path& destination);

    // The largest side of an exported picture, in pixels (what the video output takes).
    static constexpr double maxSide = 16384;

    // The longest GIF, in seconds of output.
    static constexpr double gifLimitSeconds = 60.0;

    // The average bit rate of an MP4 video track: min(w × h × f × c, 120 000 000) bits per
    // second with c = 0.07 for HEVC and 0.11 for H.264, cut to an integer.
    static std::int64_t averageBitRate(int width, int height, std::int64_t fps, VideoCodec codec);

private:
    const std::filesystem::path& destination() const override { return destination_; }
    void collect(const AssetReader& reader, const BuiltComposition& built) override;

    // Sets the finished mark unless the job was stopped first; false when it was stopped.
    bool markFinished();

    mutable std::mutex lock_;
    bool cancelled_ = false;
    bool finished_ = false;
    // Of the running export (run() is called once per job): the file the user named, for texts,
    // and what it reports when done.
    std::filesystem::path destination_;
    ExportResult result_;
};

}  // namespace cvl
