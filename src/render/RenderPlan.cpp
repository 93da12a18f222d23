/*
 * Turns a project into the read-only plan that frames are drawn from. The factory copies the
 * settings and the timeline, runs the same pointer samples through two springs (camera and drawn
 * pointer), sorts the clicks and loads any background picture. The plan is filled through a
 * mutable pointer and leaves as pointer-to-const.
 */
#include "render/RenderPlan.h"

#include "media/Picture.h"
#include "model/Timeline.h"

#include <algorithm>
#include <cmath>

namespace cvl {

double cursorStiffness(double smoothing) {
    double s = smoothing >= 0 ? smoothing : 0;  // NaN fails the test and counts as 0
    s = std::min(s, 1.0);
    // The power below gives 900 at 0, not 0, so unsmoothed needs its own return.
    if (s < 0.02) return 0;
    // For example, 0.5 gives 900 x 0.2108, about 189.7.
    return 900 * std::pow(0.044444444444444446, s);
}

namespace {

// A NaN time would break the sort's ordering (and with it the sort); such clicks go last.
double sortKey(double t) { return std::isnan(t) ? HUGE_VAL : t; }

std::shared_ptr<const PixelBuffer> readBackground(const std::filesystem::path& folder, const std::string& stored) {
    // "a/b.png" becomes "b.png"; "a/" has no last component and yields no picture.
    const std::filesystem::path name = std::filesystem::path(stored).filename();
    if (name.empty()) return nullptr;
    const std::filesystem::path file = folder / name;
    // With an error code a failed lookup returns false instead of throwing, which matters outside
    // the try.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return nullptr;
    try {
        return decodePicture(file);
    } catch (const std::exception&) {
        // An unreadable picture is left out; the renderer draws its fallback.
        return nullptr;
    }
}

}  // namespace

std::shared_ptr<const RenderPlan> RenderPlan::make(const Project& project, const std::filesystem::path& folder,
                                                   Layout::Size outputSize, const Timeline& timeline,
                                                   TrackID screenTrackID, std::optional<TrackID> webcamTrackID) {
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<RenderPlan> plan(new RenderPlan());
    plan->outputSize_ = outputSize;
    plan->edit_ = project.edit;
    plan->meta_ = project.meta;
    plan->timeline_ = std::make_shared<const Timeline>(timeline);

    const std::vector<CursorSample>& samples = project.meta.cursor;
    std::optional<SmoothPath> camera = SmoothPath::make(samples, cameraStiffness, 1);
    plan->zoom_ = ZoomTrack(project.edit.zooms, std::move(camera));
    plan->cursor_ = SmoothPath::make(samples, cursorStiffness(project.edit.cursorSmoothing), 1);

    // Only this copy is sorted; meta_ keeps the stored order.
    plan->clicks_ = project.meta.clicks;
    std::stable_sort(plan->clicks_.begin(), plan->clicks_.end(),
                     [](const ClickEvent& a, const ClickEvent& b) { return sortKey(a.t) < sortKey(b.t); });

    if (const Background::Image* image = project.edit.background.asImage())
        plan->backgroundImage_ = readBackground(folder, image->fileName);

    plan->screenTrackID_ = screenTrackID;
    plan->webcamTrackID_ = webcamTrackID;
    return plan;
}

// Defined here because the header only forward-declares Timeline.
double RenderPlan::sourceTime(double outputSeconds) const { return timeline_->sourceTime(outputSeconds); }

}  // namespace cvl
