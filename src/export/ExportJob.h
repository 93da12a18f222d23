#pragma once
// One export: builds the project's composition at the export size and frame rate, then encodes it
// into an MP4 file or writes an animated GIF. Every frame is drawn by CVLCompositor, so the file
// shows what the preview shows.
//
// Threads: run() blocks its caller until the file is complete (call it off the main thread, e.g.
// from a std::jthread or std::async). cancel() may be called from any thread at any time; the
// running export notices it within a frame, removes the file it was writing and throws
// CVLError::cancelled(). The progress callback gets a value from 0 to 1 from the MP4 export's
// video queue while it pumps and otherwise from run()'s own thread (every GIF frame, the final 1),
// so it must be safe to call from any thread; 1 comes exactly once, when the file is complete
// (a GIF stays at most 0.99 until then).
//
// A failed or cancelled export leaves no file at the target (except a GIF export that fails before
// its file was made or before reading started).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "export/CompositionBuilder.h"
#include "export/ExportOptions.h"
#include "media/composition/AssetReader.h"
#include "model/Layout.h"
#include "model/Project.h"

namespace cvl {

class ExportJob {
public:
    using Progress = std::function<void(double)>;

    ExportJob() = default;
    ExportJob(const ExportJob&) = delete;
    ExportJob& operator=(const ExportJob&) = delete;

    // The stop flag: false at creation; once set it stays set.
    bool cancelled() const;
    void cancel();

    // Writes `project` (whose movies are in `folder`) to the file `to` as `options` say; any file
    // already there is replaced. Throws CVLError (tooLong for a GIF of more than 60 s of output,
    // cannotRead, cannotWrite, cancelled) or the composition builder's errors unchanged.
    void run(const Project& project, const std::filesystem::path& folder, const ExportOptions& options,
             const std::filesystem::path& to, const Progress& progress);

    // The longest GIF, in seconds of output.
    static constexpr double gifLimitSeconds = 60.0;

    // The average bit rate of an MP4 video track: min(w × h × f × c, 120 000 000) bits per
    // second with c = 0.07 for HEVC and 0.11 for H.264, cut to an integer.
    static std::int64_t averageBitRate(int width, int height, std::int64_t fps, ExportOptions::Codec codec);

    // The GIF side (render/GifExport.cpp): writes the composition, already built at `size` and
    // `fps` without sound, as an endlessly looping GIF at `to` (where no file is any more).
    // Returns when the file is complete; throws CVLError.
    void gif(const BuiltComposition& built, Layout::Size size, std::int64_t fps, const std::filesystem::path& to,
             const Progress& progress);

    // The reader of a built composition with its outputs, as both exporters use it.
    struct Reader {
        std::unique_ptr<AssetReader> reader;
        std::shared_ptr<AssetReaderVideoCompositionOutput> video;  // BGRA frames drawn by the compositor
        std::shared_ptr<AssetReaderAudioMixOutput> audio;          // null without sound
    };

private:
    // Makes the reader: CVLError::cannotRead with the media layer's text when it cannot be made,
    // "The video could not be prepared." when the video output is refused. A refused sound output
    // leaves the export without sound.
    static Reader reader(const BuiltComposition& built);

    void mp4(const BuiltComposition& built, Layout::Size size, const ExportOptions& options,
             const std::filesystem::path& to, const Progress& progress);

    mutable std::mutex lock_;
    bool cancelled_ = false;
};

}  // namespace cvl
