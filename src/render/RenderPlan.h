#pragma once
// The snapshot of one project's look that every frame is drawn from: the output size, copies of
// the edit settings and of the recording description, the timeline, the zoom track with its
// camera path, the smoothed pointer path, the clicks in time order, the background picture and the
// composition's track identifiers.
//
// Everything that costs more than a lookup (two spring integrations, the sort of the clicks, the
// decoding of the background picture) happens once, in make(). A plan is never changed afterwards:
// it travels as std::shared_ptr<const RenderPlan> and any number of threads read it without a
// lock. A new look means a new plan.

#include "media/PixelBuffer.h"
#include "model/Layout.h"
#include "model/Project.h"
#include "motion/SmoothPath.h"
#include "motion/ZoomTrack.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace cvl {

// The timeline stays out of this header: its seconds range and the media layer's rational range
// share a name, and the compositor needs the media one.
class Timeline;
// A composition track's identifier (as media/Asset.h names it).
using TrackID = std::int32_t;

// The spring stiffness of the drawn pointer for a smoothing setting: 0 (the samples themselves)
// below 0.02, otherwise 900 x (2/45)^s, falling from about 845.67 at 0.02 to 40 at 1. Negative
// and NaN settings count as 0, settings above 1 as 1.
double cursorStiffness(double smoothing);

// What the frame renderer draws the same way in every frame of a plan (the background with the
// video's shadow, the masks of the rounded corners and of the webcam bubble). Made by the
// renderer on first use and kept with the plan; opaque here.
struct PreparedLayers;

class RenderPlan {
public:
    // Stiffness of the slow camera path that follow zooms centre on.
    static constexpr double cameraStiffness = 10;

    // Never fails: a recording without usable pointer samples gives no pointer and no camera path,
    // and a background picture that is missing or cannot be decoded is left out (the renderer then
    // draws its fallback). Only the last path component of the picture's stored file name is
    // looked up, in `folder`; gradient and solid backgrounds never touch the file system.
    static std::shared_ptr<const RenderPlan> make(const Project& project, const std::filesystem::path& folder,
                                                  Layout::Size outputSize, const Timeline& timeline,
                                                  TrackID screenTrackID, std::optional<TrackID> webcamTrackID);

    Layout::Size outputSize() const { return outputSize_; }
    const EditSettings& edit() const { return edit_; }
    const RecordingMeta& meta() const { return meta_; }
    const Timeline& timeline() const { return *timeline_; }
    // The recording time shown at an output time: the timeline's mapping.
    double sourceTime(double outputSeconds) const;
    const ZoomTrack& zoom() const { return zoom_; }
    const std::optional<SmoothPath>& cursor() const { return cursor_; }
    // Ascending time; clicks with equal times keep their stored order.
    const std::vector<ClickEvent>& clicks() const { return clicks_; }
    // Upright, premultiplied; null unless the background is a picture that could be read.
    const std::shared_ptr<const PixelBuffer>& backgroundImage() const { return backgroundImage_; }
    TrackID screenTrackID() const { return screenTrackID_; }
    const std::optional<TrackID>& webcamTrackID() const { return webcamTrackID_; }

    // The renderer's per-plan layers for one screen-image size, made by `build` the first time
    // they are asked for (or when the size changes) and shared afterwards. Thread-safe; `build`
    // runs without the lock, so two threads may both build and the later one is kept.
    template <class Build>
    std::shared_ptr<const PreparedLayers> prepared(Layout::Size videoSize, Build&& build) const {
        {
            std::lock_guard lock(preparedMutex_);
            if (prepared_ && preparedFor_ == videoSize) return prepared_;
        }
        std::shared_ptr<const PreparedLayers> made = build();
        std::lock_guard lock(preparedMutex_);
        prepared_ = made;
        preparedFor_ = videoSize;
        return made;
    }

    RenderPlan(const RenderPlan&) = delete;
    RenderPlan& operator=(const RenderPlan&) = delete;

private:
    RenderPlan() = default;

    Layout::Size outputSize_;
    EditSettings edit_;
    RecordingMeta meta_;
    std::shared_ptr<const Timeline> timeline_;
    ZoomTrack zoom_;
    std::optional<SmoothPath> cursor_;
    std::vector<ClickEvent> clicks_;
    std::shared_ptr<const PixelBuffer> backgroundImage_;
    TrackID screenTrackID_ = 0;
    std::optional<TrackID> webcamTrackID_;

    // A memo, not part of the plan's meaning: the plan stays logically immutable.
    mutable std::mutex preparedMutex_;
    mutable std::shared_ptr<const PreparedLayers> prepared_;
    mutable Layout::Size preparedFor_;
};

}  // namespace cvl
