#pragma once
// The logged pointer positions resampled at a fixed step and smoothed by a damped spring.
//
// The render plan makes two of these per plan (the drawn pointer and the slow camera that follow
// zooms track); the renderer then asks for a position per frame, which is an index and one
// interpolation. A path is immutable once made and shares its points between copies, so copying
// one is cheap and any thread may read it without a lock.

#include "model/Project.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace cvl {

class SmoothPath {
public:
    // Points are 1/120 s apart, or 1/30 s when the samples span more than half an hour; together
    // with the point cap this bounds the memory of very long recordings (2 x 16 MB at most).
    static constexpr double fineStep = 1.0 / 120.0;
    static constexpr double coarseStep = 1.0 / 30.0;
    static constexpr double coarseAfterSpan = 1800.0;
    static constexpr std::size_t maxPoints = 2'000'002;

    // Resamples and smooths `samples` (any order). Samples with a non-finite time or coordinate are
    // ignored; with none left there is no path. A stiffness <= 0 gives the samples linearly
    // resampled, and so does one so great (or infinite) that it would need more than maxSubsteps
    // per point: the limit of an infinitely stiff spring, at a bounded cost. A NaN stiffness is
    // taken as 0, a NaN or negative damping ratio as 0; callers pass a damping ratio of 1 (large
    // ones make the explicit integration unstable). Runs the whole spring integration: call it
    // once per plan, not per frame.
    //
    // A spring only approaches its target, so after the pointer stops the path would go on creeping
    // towards it by ever smaller fractions of a pixel for seconds, and every frame drawn from it
    // would differ from the one before where a viewer sees nothing move. Within restDistance of
    // its target and slower than restSpeed (per axis), the path therefore arrives: it takes the
    // target's value and stops there until the target moves again.
    static std::optional<SmoothPath> make(std::span<const CursorSample> samples, double stiffness, double dampingRatio);

    // In the samples' normalised units and units per second. A 6x zoom on a 4K frame shows the
    // screen about 20 000 pixels wide, where the arrival is a step of 0.4 pixel at most; unzoomed
    // at 1080p it is 0.03 pixel.
    static constexpr double restDistance = 2e-5;
    static constexpr double restSpeed = 2e-4;

    // The position linearly interpolated between the samples around `at`; samples must be sorted
    // by ascending t. Times before the first (after the last) sample give the first (last) one.
    // No value only when there are no samples.
    static std::optional<NPoint> raw(std::span<const CursorSample> sortedSamples, double at);

    // Substeps of the spring per point: ceil(sqrt(k) * step * 4), at least 1, so that the
    // explicit integration stays stable at every stiffness the callers use (up to 900). 0 when
    // that would exceed maxSubsteps or the stiffness is infinite: the path then follows the samples.
    static constexpr std::size_t maxSubsteps = 1024;
    static std::size_t substepsPerPoint(double stiffness, double step);

    // The path at recording time `at`: the first point before `start`, the last after the end,
    // linear between neighbouring points otherwise. No value for a non-finite time.
    std::optional<NPoint> position(double at) const;

    double start() const { return start_; }
    double step() const { return step_; }
    // Point i stands for the time start() + i * step(); always at least 2 points.
    std::span<const double> xs() const { return points_->xs; }
    std::span<const double> ys() const { return points_->ys; }
    std::size_t size() const { return points_->xs.size(); }

private:
    struct Points {
        std::vector<double> xs;
        std::vector<double> ys;
    };

    SmoothPath(double start, double step, std::shared_ptr<const Points> points)
        : start_(start), step_(step), points_(std::move(points)) {}

    double start_;
    double step_;
    std::shared_ptr<const Points> points_;
};

}  // namespace cvl
