/*
 * Resamples irregular pointer samples onto an even time grid while a damped spring chases them,
 * and reads positions back from that grid. make() cleans and sorts the samples, sizes the grid and
 * steps the spring from point to point, asking raw() for the target at each time and
 * substepsPerPoint() how finely to integrate. The even spacing lets position() compute an index
 * instead of searching.
 */
#include "motion/SmoothPath.h"

#include <algorithm>
#include <cmath>

namespace cvl {

std::optional<NPoint> SmoothPath::raw(std::span<const CursorSample> samples, double at) {
    if (samples.empty()) return std::nullopt;
    const CursorSample& first = samples.front();
    const CursorSample& last = samples.back();
    if (at <= first.t) return NPoint{first.x, first.y};
    if (at >= last.t) return NPoint{last.x, last.y};

    std::size_t lo = 0;
    std::size_t hi = samples.size() - 1;
    // For a finite time, the returns above establish what the loop keeps: samples[lo].t <= at <
    // samples[hi].t. It ends with lo and hi as neighbours around the time.
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        if (at >= samples[mid].t) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    const CursorSample& a = samples[lo];
    const CursorSample& b = samples[hi];
    const double span = b.t - a.t;
    const double f = span > 0 ? (at - a.t) / span : 0.0;
    return NPoint{a.x + f * (b.x - a.x), a.y + f * (b.y - a.y)};
}

std::size_t SmoothPath::substepsPerPoint(double stiffness, double step) {
    const double rootK = stiffness > 0 ? std::sqrt(stiffness) : 0.0;
    // Stiffness 400 has root 20: a step of 1/30 gives 2.67, so 3 substeps, while 1/120 gives 0.67,
    // so 1.
    const double m = std::ceil(rootK * step * 4);
    // Compared as doubles so that no NaN or huge count reaches the integer conversion.
    if (m > static_cast<double>(maxSubsteps)) return 0;
    if (!(m >= 1)) return 1;
    return static_cast<std::size_t>(m);
}

std::optional<SmoothPath> SmoothPath::make(std::span<const CursorSample> samples, double stiffness,
                                           double dampingRatio) {
    std::vector<CursorSample> kept;
    kept.reserve(samples.size());
    for (const CursorSample& s : samples) {
        // A NaN time would break the sort order, and a NaN coordinate would stay in the spring's
        // position for every later point.
        if (std::isfinite(s.t) && std::isfinite(s.x) && std::isfinite(s.y)) kept.push_back(s);
    }
    if (kept.empty()) return std::nullopt;
    // The logger writes samples in time order, so the sort is usually skipped.
    const auto earlier = [](const CursorSample& a, const CursorSample& b) { return a.t < b.t; };
    if (!std::is_sorted(kept.begin(), kept.end(), earlier)) std::stable_sort(kept.begin(), kept.end(), earlier);

    const double start = kept.front().t;
    double span = kept.back().t - start;
    if (!(span >= 0)) span = 0;
    const double step = span > coarseAfterSpan ? coarseStep : fineStep;
    // min() also absorbs a span so wide that it overflowed to infinity.
    const double intervals = std::min(static_cast<double>(maxPoints - 2), span / step);
    // The division is cut down to whole steps, so one extra point is needed to reach the last
    // sample. A span of 0.02 s at 1/120 is 2.4 steps, giving 4 points, the last at 0.025 s. A
    // single sample still gets 2 points.
    const std::size_t n = static_cast<std::size_t>(intervals) + 2;

    auto points = std::make_shared<Points>();
    points->xs.assign(n, 0.0);
    points->ys.assign(n, 0.0);
    double* xs = points->xs.data();
    double* ys = points->ys.data();

    const double k = std::isnan(stiffness) ? 0.0 : stiffness;
    const double rootK = k > 0 ? std::sqrt(k) : 0.0;
    const double zeta = dampingRatio > 0 ? dampingRatio : 0.0;
    // Damping coefficient for a unit mass. A ratio of 1 is critical damping, the quickest approach
    // without overshoot; stiffness 100 then gives 20.
    const double c = 2 * zeta * rootK;
    const std::size_t m = substepsPerPoint(k, step);
    const double dt = m > 0 ? step / static_cast<double>(m) : step;
    const std::span<const CursorSample> targets(kept);

    // The spring starts at rest on the first sample, so the path has no opening swing.
    double px = kept.front().x;
    double py = kept.front().y;
    double vx = 0;
    double vy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Computed from the index rather than summed, so rounding errors do not build up over a
        // long path.
        const double t = start + static_cast<double>(i) * step;
        // The target is held for all substeps of this point. raw() needs the sorted order made
        // above, and the fallback is not reached because kept is not empty.
        const NPoint g = raw(targets, t).value_or(NPoint{px, py});
        if (k <= 0 || m == 0) {
            px = g.x;
            py = g.y;
        } else {
            // Semi-implicit Euler: the new velocity moves the position.
            for (std::size_t j = 0; j < m; ++j) {
                vx = vx + dt * (k * (g.x - px) - c * vx);
                px = px + dt * vx;
                vy = vy + dt * (k * (g.y - py) - c * vy);
                py = py + dt * vy;
                // Checked every substep, so a coarse step rests where the fine steps would.
                if (std::fabs(g.x - px) < restDistance && std::fabs(vx) < restSpeed) {
                    // Speed is tested as well as distance, since a spring swinging through its
                    // target is close but not at rest. With the velocity zeroed, the pull and the
                    // damping are both zero until the target moves.
                    px = g.x;
                    vx = 0;
                }
                if (std::fabs(g.y - py) < restDistance && std::fabs(vy) < restSpeed) {
                    py = g.y;
                    vy = 0;
                }
            }
        }
        xs[i] = px;
        ys[i] = py;
    }
    return SmoothPath(start, step, std::move(points));
}

std::optional<NPoint> SmoothPath::position(double at) const {
    const std::size_t n = size();
    if (n == 0 || !std::isfinite(at)) return std::nullopt;
    const double* xs = points_->xs.data();
    const double* ys = points_->ys.data();
    // Time in grid steps: the whole part picks the point and the fraction blends it with the next.
    // With start 2 and step 1/120, time 2.02 gives 2.4, which is 0.4 of the way from point 2 to
    // point 3.
    const double u = (at - start_) / step_;
    if (u <= 0) return NPoint{xs[0], ys[0]};
    // Compared as a double first so that a time far past the end never overflows the index.
    if (u >= static_cast<double>(n - 1)) return NPoint{xs[n - 1], ys[n - 1]};
    const std::size_t i = static_cast<std::size_t>(u);
    if (i >= n - 1) return NPoint{xs[n - 1], ys[n - 1]};
    const double f = u - static_cast<double>(i);
    return NPoint{xs[i] + f * (xs[i + 1] - xs[i]), ys[i] + f * (ys[i + 1] - ys[i])};
}

}  // namespace cvl
