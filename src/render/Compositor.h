#pragma once
// The custom compositor every output frame of a composition goes through, and the one instruction
// that tells it what to draw. The preview player and both exporters get their frames this way.
//
// CVLInstruction carries the render plan over a span of the composition; it is immutable, so a new
// look means a new instruction. CVLCompositor draws each started request on its own serial queue,
// one frame at a time in request order (the preview's way), or at once on the thread that asks
// (an export's converting thread), and finishes every request exactly once: with the composed
// frame, or with an error in the domain "Corvella" (code 1 "Unknown instruction" when the request
// does not carry a CVLInstruction, code 2 "No frame buffer" when no output buffer can be had).

#include "base/Dispatch.h"
#include "media/composition/VideoComposition.h"
#include "render/FrameRenderer.h"
#include "render/RenderPlan.h"

#include <memory>
#include <mutex>
#include <string_view>

namespace cvl {

class CVLInstruction : public VideoCompositionInstruction {
public:
    // Requires the plan's screen track and, when the plan has one, its webcam track (screen first);
    // no post-processing, tweening, nothing passed through. Throws std::invalid_argument without a
    // plan.
    CVLInstruction(TimeRange timeRange, std::shared_ptr<const RenderPlan> plan);

    const std::shared_ptr<const RenderPlan>& plan() const { return plan_; }

    // The size each picture is drawn at in the frame at that time (FrameRenderer::drawnScale).
    double sourceScale(TrackID track, const MediaTime& time, PixelSize stored) const override;
    // The part of each picture the frame at that time draws from (FrameRenderer::drawnRegion).
    PixelRect sourceRegion(TrackID track, const MediaTime& time, PixelSize stored) const override;
    // The screen where the frame shows all of it unzoomed (FrameRenderer::screenArea420).
    bool showsSourceAsIs(TrackID track, const MediaTime& time, PixelSize stored) const override;

private:
    std::shared_ptr<const RenderPlan> plan_;
};

class CVLCompositor : public VideoCompositor {
public:
    static constexpr std::string_view queueLabel = "com.lumenwright.corvella.compositor";

    // `options` sets how many threads one frame may use (every core by default).
    explicit CVLCompositor(FrameRenderer::RenderOptions options = {});
    // Finishes the requests already queued, then returns.
    ~CVLCompositor() override;

    // Returns at once; the frame is drawn later on the compositor's queue.
    void startVideoCompositionRequest(std::shared_ptr<AsynchronousVideoCompositionRequest> request) override;
    // Draws the frame before it returns; the queue is not involved.
    void composeOnCallingThread(std::shared_ptr<AsynchronousVideoCompositionRequest> request) override;
    // BGRA, and the encoders' 4:2:0, which the bands are converted to as they are drawn.
    bool supportsPixelFormat(PixelFormat format) const override;

    // The frame step, on the calling thread (the queue runs it for every request).
    static void compose(AsynchronousVideoCompositionRequest& request, FrameRenderer::RenderOptions options);

private:
    FrameRenderer::RenderOptions options_;
    // Made by the first started request: a compositor that only draws on its caller's thread
    // keeps no idle thread.
    std::mutex queueMutex_;
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace cvl
