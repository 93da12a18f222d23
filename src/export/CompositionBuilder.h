#pragma once
// Turns a project into something a reader or player can read: an edited composition in which the
// pieces of the recording that the trim and the cuts leave lie end to end, each re-timed by its
// rate, with the recording's sound tracks and the webcam movie alongside, plus a video composition
// that sends every output frame through CVLCompositor with a fresh render plan.
//
// The builder only reads the project's movie files and writes nothing. Nothing is decoded: a build
// costs probing the movies, work proportional to the pieces and the plan's path integrations.
// Every media time it makes is at timescale 6000.

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>

#include "media/Asset.h"
#include "media/composition/Composition.h"
#include "media/composition/VideoComposition.h"
#include "model/Layout.h"
#include "model/Project.h"
#include "model/Timeline.h"

namespace cvl {

class RenderPlan;

// The builder's result. Owned by the caller and handed to one reader or player; not changed after.
struct BuiltComposition {
    // The re-timed screen video track, the kept sound tracks (in the movie's order) and, when
    // present, the webcam video track.
    Composition composition;
    VideoComposition videoComposition;
    // The timeline the composition was built from: output time in the composition is output time
    // of this timeline.
    Timeline timeline;
    TrackID screenTrackID = kInvalidTrackID;
    std::optional<TrackID> webcamTrackID;  // absent when the composition has no webcam track
};

namespace CompositionBuilder {

// Builds on a thread of its own and returns at once; get() on the future gives the result or
// rethrows the failure: CVLError (cannotRead "The recording file is missing.", noVideo,
// nothingLeft, cannotRead "No video track could be made.") or the media layer's MediaError
// unchanged. The arguments are copied, so several builds may run at once. A future dropped
// without get() waits for its build to end (std::async), so drop it off the main thread.
//
// outputSize: of the rendered frames, in pixels. fps: frames per second of the video composition.
// includeAudio: whether the movie's sound tracks are laid in. Missing or unusable optional parts
// (the webcam movie, a sound track) are left out silently.
// pictures: a movie with the screen movie's frames at the same times (its preview copy,
// media/PreviewProxy.h) that the screen track reads instead; the sound and every time still come
// from the screen movie. Empty: the screen movie's own.
std::future<BuiltComposition> build(Project project, std::filesystem::path folder, Layout::Size outputSize,
                                    std::int64_t fps, bool includeAudio, std::filesystem::path pictures = {});

// The same on the calling thread (which then blocks on file I/O).
BuiltComposition buildNow(const Project& project, const std::filesystem::path& folder, Layout::Size outputSize,
                          std::int64_t fps, bool includeAudio, const std::filesystem::path& pictures = {});

// The one video-composition recipe of preview and export: CVLCompositor, the plan's output size,
// a frame duration of 1/n s (n = fps, 1 below 2, at most 120) and one CVLInstruction from zero over
// the composition's present duration. Never fails.
VideoComposition makeVideoComposition(const Composition& composition, std::shared_ptr<const RenderPlan> plan,
                                      std::int64_t fps);

// The frame duration that recipe uses for a frame rate.
MediaTime frameDuration(std::int64_t fps);

}  // namespace CompositionBuilder

}  // namespace cvl
