/*
 * Opens a built composition for reading and attaches its outputs in turn: first the reader, then
 * the video output, which has to be accepted, then a sound output, which may be refused. A caller
 * therefore gets a reader that has video, with or without sound, or an exception.
 */
#include "export/ExportControl.h"

#include <exception>
#include <vector>

#include "export/ExportFiles.h"
#include "model/CVLError.h"

namespace cvl {

ExportReader ExportReader::make(const BuiltComposition& built) {
    ExportReader parts;
    try {
        parts.reader = std::make_unique<AssetReader>(built.composition);
    } catch (const MediaError& e) {
        // The path may be empty because mediaFailure names the file only in sentences about write
        // errors.
        throw CVLError::cannotRead(exportfiles::mediaFailure(e, {}));
    } catch (const std::exception& e) {
        throw CVLError::cannotRead(exportfiles::mediaFailure(MediaError(MediaError::Kind::cannotOpen, e.what()), {}));
    }

    std::vector<TrackID> videoTracks;
    for (const CompositionTrack* track : built.composition.tracks(MediaType::video))
        videoTracks.push_back(track->trackID());
    parts.video = std::make_shared<AssetReaderVideoCompositionOutput>(videoTracks, built.videoComposition);
    // The webcam is an optional part: a webcam movie too damaged to decode is left out.
    if (built.webcamTrackID) parts.video->setOptionalTracks({*built.webcamTrackID});
    if (!parts.reader->canAddOutput(*parts.video)) throw CVLError::cannotRead("The video could not be prepared.");
    parts.reader->addOutput(parts.video);

    std::vector<TrackID> audioTracks;
    for (const CompositionTrack* track : built.composition.tracks(MediaType::audio))
        audioTracks.push_back(track->trackID());
    // One output takes all the sound tracks together and gives 48 kHz stereo in 16-bit samples.
    if (!audioTracks.empty()) {
        auto audio = std::make_shared<AssetReaderAudioMixOutput>(audioTracks, AudioFormat{48000, 2, SampleFormat::s16});
        if (parts.reader->canAddOutput(*audio)) {
            parts.reader->addOutput(audio);
            parts.audio = std::move(audio);
        }
    }
    return parts;
}

}  // namespace cvl
