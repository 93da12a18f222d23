#pragma once
// What player tests share: an executor that stands in for the main thread (callbacks queue up and
// run when the test drains them on its own thread), and a compositor that copies the first track's
// frame scaled, or fills the frame with the colour its instruction carries.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "base/Dispatch.h"
#include "media/Player.h"
#include "media/composition/VideoComposition.h"

namespace cvl::test {

class TestMainThread {
public:
    MainExecutor executor() {
        auto tasks = tasks_;
        return [tasks](std::function<void()> f) { tasks->lock()->push_back(std::move(f)); };
    }

    // Runs what was posted until `done` answers true or `timeout` passes; answers `done()`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            drain();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void runFor(std::chrono::milliseconds span) {
        runUntil([] { return false; }, span);
    }

    // Waits (without running anything) until something has been posted; answers whether it was.
    bool waitForPosted(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (tasks_->lock()->empty()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // How many executors made by executor() are still kept somewhere.
    long executorsKept() const { return tasks_.use_count() - 1; }

    void drain() {
        std::deque<std::function<void()>> now;
        now.swap(*tasks_->lock());
        for (auto& f : now) f();
    }

private:
    std::shared_ptr<Guarded<std::deque<std::function<void()>>>> tasks_ =
        std::make_shared<Guarded<std::deque<std::function<void()>>>>();
};

// An instruction that asks for a plain colour instead of the picture.
class FillInstruction final : public VideoCompositionInstruction {
public:
    FillInstruction(TimeRange range, std::uint32_t argb) : VideoCompositionInstruction(range), argb_(argb) {}
    std::uint32_t argb() const { return argb_; }

private:
    std::uint32_t argb_;
};

// Requests made while `slowRequests` is above 0 each take `slowFor` longer (and count it down),
// as a busy machine's compositor would.
struct CompositorDelay {
    std::atomic<int> slowRequests{0};
    std::chrono::milliseconds slowFor{0};
};

class CopyCompositor final : public VideoCompositor {
public:
    explicit CopyCompositor(std::shared_ptr<CompositorDelay> delay = {}) : delay_(std::move(delay)) {}

    void startVideoCompositionRequest(std::shared_ptr<AsynchronousVideoCompositionRequest> request) override {
        queue_.post([request, delay = delay_] {
            if (delay && delay->slowRequests.fetch_sub(1) > 0) std::this_thread::sleep_for(delay->slowFor);
            auto out = request->renderContext().newPixelBuffer();
            if (!out) {
                request->finishWithError(MediaError(MediaError::Kind::outOfMemory, "no buffer"));
                return;
            }
            if (auto* fill = dynamic_cast<const FillInstruction*>(request->videoCompositionInstruction().get())) {
                out->fill(fill->argb());
            } else if (auto screen = request->sourceFrameByTrackID(1)) {
                for (int y = 0; y < out->height(); ++y) {
                    const int sy = y * screen->height() / out->height();
                    for (int x = 0; x < out->width(); ++x)
                        out->pixels(y)[x] = screen->pixels(sy)[x * screen->width() / out->width()];
                }
            }
            request->finishWithComposedVideoFrame(out);
        });
    }

private:
    std::shared_ptr<CompositorDelay> delay_;
    SerialQueue queue_{"test.compositor"};
};

// A video composition over `duration` seconds at 30 frames per second: copies of the picture, or
// the colour when one is given.
inline VideoComposition copyComposition(double duration, std::optional<std::uint32_t> fill = std::nullopt,
                                        std::shared_ptr<CompositorDelay> delay = {}) {
    VideoComposition vc;
    vc.renderSize = {160, 120};
    vc.frameDuration = MediaTime(1, 30);
    const TimeRange all = TimeRange::fromStartEnd(MediaTime::zero(), MediaTime::fromSeconds(duration, 6000));
    if (fill)
        vc.instructions.push_back(std::make_shared<FillInstruction>(all, *fill));
    else
        vc.instructions.push_back(std::make_shared<VideoCompositionInstruction>(all));
    vc.customVideoCompositor = [delay] { return std::make_shared<CopyCompositor>(delay); };
    return vc;
}

}  // namespace cvl::test
