#include "export/CompositionBuilder.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>
#include <vector>

#include "export/ExportFiles.h"
#include "base/Dispatch.h"
#include "model/CVLError.h"
#include "render/Compositor.h"
#include "render/RenderPlan.h"

namespace cvl {

namespace {

constexpr std::int32_t kTimescale = 6000;

MediaTime at6000(double seconds) { return MediaTime::fromSeconds(seconds, kTimescale); }

bool hasMedia(const TimeRange& range) { return range.isValid() && range.duration > MediaTime::zero(); }

// Only the last path component of a stored name counts: a stored folder part never leads the
// lookup out of the project folder.
std::filesystem::path fileInFolder(const std::filesystem::path& folder, const std::string& stored) {
    return folder / std::filesystem::path(stored).filename();
}

bool fileExists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec);
}

struct AudioPart {
    AssetTrack source;
    CompositionTrack* track;
    TimeRange range;
};

struct WebcamPart {
    std::shared_ptr<const Asset> asset;
    AssetTrack source;
    CompositionTrack* track;
    TimeRange range;
};

struct PlacedPiece {
    TimeRange range;  // in the composition, before any rate change
    double factor;
};

// Every failure here leaves the webcam out; the build goes on.
std::optional<WebcamPart> webcamPart(const RecordingMeta& meta, const EditSettings& edit,
                                     const std::filesystem::path& folder, Composition& composition) {
    if (!edit.showWebcam || !meta.webcamFile) return std::nullopt;
    const std::filesystem::path file = fileInFolder(folder, *meta.webcamFile);
    if (file.filename().empty() || !fileExists(file)) return std::nullopt;
    std::shared_ptr<const Asset> asset;
    try {
        asset = Asset::open(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const std::vector<AssetTrack> videos = asset->tracks(MediaType::video);
    if (videos.empty()) return std::nullopt;
    const AssetTrack& source = videos.front();
    if (!source.timeRange.isValid()) return std::nullopt;
    CompositionTrack* track = composition.addMutableTrack(MediaType::video, kInvalidTrackID);
    if (track == nullptr) return std::nullopt;
    return WebcamPart{asset, source, track, source.timeRange};
}

}  // namespace

MediaTime CompositionBuilder::frameDuration(std::int64_t fps) {
    std::int64_t n = fps >= 2 ? fps : 1;
    n = std::min<std::int64_t>(n, 120);
    return MediaTime(1, static_cast<std::int32_t>(n));
}

VideoComposition CompositionBuilder::makeVideoComposition(const Composition& composition,
                                                          std::shared_ptr<const RenderPlan> plan, std::int64_t fps) {
    VideoComposition vc;
    vc.customVideoCompositor = [] { return std::make_shared<CVLCompositor>(); };
    vc.renderSize = Size{plan->outputSize().width, plan->outputSize().height};
    vc.frameDuration = frameDuration(fps);
    vc.instructions.push_back(
        std::make_shared<CVLInstruction>(TimeRange(MediaTime::zero(), composition.duration()), std::move(plan)));
    return vc;
}

BuiltComposition CompositionBuilder::buildNow(const Project& project, const std::filesystem::path& folder,
                                              Layout::Size outputSize, std::int64_t fps, bool includeAudio,
                                              const std::filesystem::path& pictures) {
    const EditSettings& edit = project.edit;
    const RecordingMeta& meta = project.meta;

    // 1-2. The screen movie and its first video track.
    const std::filesystem::path screenFile = fileInFolder(folder, meta.videoFile);
    if (screenFile.filename().empty() || !fileExists(screenFile))
        throw CVLError::cannotRead("The recording file is missing.");
    std::shared_ptr<const Asset> asset;
    try {
        asset = Asset::open(screenFile);
    } catch (const MediaError& error) {
        // A picture in the movie's place: the recording has no video, whatever its name says.
        if (error.kind() == MediaError::Kind::notMovie) throw CVLError::noVideo();
        throw;
    }
    const std::vector<AssetTrack> videos = asset->tracks(MediaType::video);
    if (videos.empty()) throw CVLError::noVideo();
    const AssetTrack screenSource = videos.front();
    std::shared_ptr<const Asset> pictureAsset = asset;
    AssetTrack pictureSource = screenSource;
    if (!pictures.empty()) {
        pictureAsset = Asset::open(pictures);
        const std::vector<AssetTrack> copies = pictureAsset->tracks(MediaType::video);
        if (copies.empty()) throw CVLError::noVideo();
        pictureSource = copies.front();
    }

    // 3. Every sound track of the movie when sound is kept, whatever the project says was recorded.
    const std::vector<AssetTrack> sounds = includeAudio ? asset->tracks(MediaType::audio) : std::vector<AssetTrack>{};

    // 4-5. The source duration: the shorter of the movie and its screen track, and no longer than
    // the recording was.
    const MediaTime assetDuration = asset->duration();
    const double a = assetDuration.isFinite() ? assetDuration.seconds() : 0;
    const MediaTime trackEnd = screenSource.timeRange.isValid() ? screenSource.timeRange.end() : MediaTime::invalid();
    const double e = trackEnd.isFinite() ? trackEnd.seconds() : assetDuration.seconds();
    double d = std::isnan(e) ? a : std::min(e, a);
    if (meta.duration > 0) d = std::min(d, meta.duration);

    // 6. The timeline.
    Timeline timeline(d, edit);
    if (timeline.pieces().empty()) throw exportfiles::nothingLeft(d, edit);

    // 7. The screen track.
    Composition composition;
    CompositionTrack* screenTrack = composition.addMutableTrack(MediaType::video, kInvalidTrackID);
    if (screenTrack == nullptr) throw CVLError::cannotRead("No video track could be made.");

    // 8. Sound tracks, after the screen track, in the movie's order.
    std::vector<AudioPart> audioParts;
    for (const AssetTrack& sound : sounds) {
        CompositionTrack* track = composition.addMutableTrack(MediaType::audio, kInvalidTrackID);
        if (track == nullptr) continue;
        audioParts.push_back({sound, track, sound.timeRange});
    }

    // 9. The webcam, after the sound tracks.
    std::optional<WebcamPart> webcam = webcamPart(meta, edit, folder, composition);
    const MediaTime webcamOffset = at6000(meta.webcamOffset);

    // 10. Every piece at normal speed, one after the other.
    std::vector<PlacedPiece> placed;
    placed.reserve(timeline.pieces().size());
    MediaTime cursor = MediaTime(0, kTimescale);
    for (const Timeline::Piece& piece : timeline.pieces()) {
        const TimeRange r = TimeRange::fromStartEnd(at6000(piece.start), at6000(piece.end));
        screenTrack->insertTimeRange(r, pictureAsset, pictureSource, cursor);

        for (AudioPart& part : audioParts) {
            const TimeRange i = r.intersection(part.range);
            if (!hasMedia(i)) continue;
            try {
                part.track->insertTimeRange(i, asset, part.source, cursor + (i.start - r.start));
            } catch (const std::exception&) {
                // That piece of sound is missing; the rest still plays.
            }
        }
        if (webcam) {
            // Webcam time is recording time minus the offset at which the webcam started.
            const TimeRange w(r.start - webcamOffset, r.duration);
            const TimeRange i = w.intersection(webcam->range);
            if (hasMedia(i)) {
                try {
                    webcam->track->insertTimeRange(i, webcam->asset, webcam->source, cursor + (i.start - w.start));
                } catch (const std::exception&) {}
            }
        }
        placed.push_back({TimeRange(cursor, r.duration), piece.factor});
        cursor = cursor + r.duration;
    }

    // 11. A webcam that overlaps no kept piece is no webcam.
    if (webcam && webcam->track->segments().empty()) {
        composition.removeTrack(webcam->track);
        webcam.reset();
    }

    // 12. Rates, from the last piece to the first: a scale moves only what lies after its range,
    // so the ranges recorded before any scaling stay right for every earlier piece.
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
        if (std::abs(it->factor - 1) > 0.0001)
            composition.scaleTimeRange(it->range, it->range.duration.multipliedBy(1.0 / it->factor));
    }

    // 13-16.
    BuiltComposition built;
    built.screenTrackID = screenTrack->trackID();
    if (webcam) built.webcamTrackID = webcam->track->trackID();
    std::shared_ptr<const RenderPlan> plan =
        RenderPlan::make(project, folder, outputSize, timeline, built.screenTrackID, built.webcamTrackID);
    built.videoComposition = makeVideoComposition(composition, std::move(plan), fps);
    built.composition = std::move(composition);
    built.timeline = std::move(timeline);
    return built;
}

std::future<BuiltComposition> CompositionBuilder::build(Project project, std::filesystem::path folder,
                                                        Layout::Size outputSize, std::int64_t fps, bool includeAudio,
                                                        std::filesystem::path pictures) {
    return namedAsync("cvl.build", [project = std::move(project), folder = std::move(folder), outputSize, fps,
                                    includeAudio, pictures = std::move(pictures)] {
        return buildNow(project, folder, outputSize, fps, includeAudio, pictures);
    });
}

}  // namespace cvl
