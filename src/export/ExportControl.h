#pragma once
// What the MP4 and the GIF export (Mp4Export, GifExport) share with the job that runs them: the
// stop flag, the file the user named (for texts) and a place for what the reader met; and the
// reader of a built composition, made one way for both.

#include <filesystem>
#include <functional>
#include <memory>

#include "export/CompositionBuilder.h"
#include "media/composition/AssetReader.h"

namespace cvl {

// A value from 0 to 1; may be called from any thread.
using ExportProgress = std::function<void(double)>;

class ExportControl {
public:
    // Set once the export is to stop; a format's export checks it at least once a frame.
    virtual bool cancelled() const = 0;
    // The file the user named, for texts (the export itself writes a temporary file beside it).
    virtual const std::filesystem::path& destination() const = 0;
    // What the reader reported when it ended: skipped packets and where the screen's media ran out.
    virtual void collect(const AssetReader& reader, const BuiltComposition& built) = 0;

protected:
    ~ExportControl() = default;
};

// The reader of a built composition with its outputs.
struct ExportReader {
    std::unique_ptr<AssetReader> reader;
    std::shared_ptr<AssetReaderVideoCompositionOutput> video;  // frames drawn by the compositor
    std::shared_ptr<AssetReaderAudioMixOutput> audio;          // null without sound

    // CVLError::cannotRead with the media layer's text when the reader cannot be made, "The video
    // could not be prepared." when the video output is refused. A refused sound output leaves the
    // export without sound.
    static ExportReader make(const BuiltComposition& built);
};

}  // namespace cvl
