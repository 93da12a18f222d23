#include "render/Compositor.h"

#include "media/Yuv420.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cvl {

namespace {

std::optional<std::vector<TrackID>> requiredTracks(const std::shared_ptr<const RenderPlan>& plan) {
    if (!plan) throw std::invalid_argument("an instruction needs a render plan");
    std::vector<TrackID> ids{plan->screenTrackID()};
    if (plan->webcamTrackID()) ids.push_back(*plan->webcamTrackID());
    return ids;
}

}  // namespace

CVLInstruction::CVLInstruction(TimeRange timeRange, std::shared_ptr<const RenderPlan> plan)
    : VideoCompositionInstruction(timeRange, requiredTracks(plan)),
      plan_(std::move(plan)) {}

double CVLInstruction::sourceScale(TrackID track, const MediaTime& time, PixelSize stored) const {
    return FrameRenderer::drawnScale(*plan_, track, plan_->sourceTime(time.seconds()),
                                     {double(stored.width), double(stored.height)});
}

PixelRect CVLInstruction::sourceRegion(TrackID track, const MediaTime& time, PixelSize stored) const {
    return FrameRenderer::drawnRegion(*plan_, track, plan_->sourceTime(time.seconds()), stored);
}

bool CVLInstruction::showsSourceAsIs(TrackID track, const MediaTime& time, PixelSize stored) const {
    return track == plan_->screenTrackID() &&
           !FrameRenderer::screenArea420(*plan_, plan_->sourceTime(time.seconds()), stored).isEmpty();
}

CVLCompositor::CVLCompositor(FrameRenderer::RenderOptions options)
    : options_(options) {}

CVLCompositor::~CVLCompositor() {
    // The queue finishes what it holds before the options go.
    std::lock_guard lock(queueMutex_);
    queue_.reset();
}

void CVLCompositor::startVideoCompositionRequest(std::shared_ptr<AsynchronousVideoCompositionRequest> request) {
    if (!request) return;
    std::lock_guard lock(queueMutex_);
    if (!queue_) queue_ = std::make_unique<SerialQueue>(std::string(queueLabel));
    queue_->post([request = std::move(request), options = options_] { compose(*request, options); });
}

void CVLCompositor::composeOnCallingThread(std::shared_ptr<AsynchronousVideoCompositionRequest> request) {
    if (request) compose(*request, options_);
}

bool CVLCompositor::supportsPixelFormat(PixelFormat format) const {
    return format == PixelFormat::bgra || format == PixelFormat::yuv420;
}

void CVLCompositor::compose(AsynchronousVideoCompositionRequest& request, FrameRenderer::RenderOptions options) {
    try {
        const auto* instruction = dynamic_cast<const CVLInstruction*>(request.videoCompositionInstruction().get());
        if (instruction == nullptr || !instruction->plan()) {
            request.finishWithError(MediaError(MediaError::Kind::misuse, "Unknown instruction"));
            return;
        }
        const RenderPlan& plan = *instruction->plan();
        const raster::IRect frame = FrameRenderer::frameBounds(plan);
        VideoCompositionRenderContext& context = request.renderContext();
        // Drawn at its own size the frame covers every pixel; scaled, it is mixed over a clear one.
        const bool whole = context.width() == frame.width && context.height() == frame.height;
        std::shared_ptr<PixelBuffer> buffer;
        try {
            buffer = context.newPixelBuffer(!whole);
        } catch (const std::exception&) {
            // A context that cannot make a buffer of its size has none to give.
        }
        if (!buffer) {
            request.finishWithError(MediaError(MediaError::Kind::outOfMemory, "No frame buffer"));
            return;
        }
        const double sourceTime = plan.sourceTime(request.compositionTime().seconds());

        std::shared_ptr<const PixelBuffer> screen = request.sourceFrameByTrackID(plan.screenTrackID());
        // The picture may have been read smaller than stored; it stands for its stored size.
        const PixelSize stored = request.sourceFrameStoredSize(plan.screenTrackID());
        std::shared_ptr<const PixelBuffer> webcam;
        if (plan.webcamTrackID()) webcam = request.sourceFrameByTrackID(*plan.webcamTrackID());
        std::optional<PixelRect> unconvertedRegion;
        if (const std::shared_ptr<DecodedSourceFrame> decoded =
                request.sourceDecodedFrameByTrackID(plan.screenTrackID())) {
            // A screen shown as it is goes from its decoded planes straight into the frame, in one
            // scaling, as a plain scale and pad does.
            const auto fill = [&](PixelBuffer& out, const PixelRect& at) { decoded->scaleInto(out, at); };
            const bool planar = whole && buffer->format() == PixelFormat::yuv420;
            const PixelRect area = FrameRenderer::plainScreenArea(plan, sourceTime, stored);
            if (planar && !area.isEmpty()) {
                FrameRenderer::renderPlainInto(*buffer, plan, stored, area, fill);
                request.finishWithComposedVideoFrame(std::move(buffer));
                return;
            }
            // With the look drawn around and over it, only the blocks where something is blended
            // go through BGRA.
            const PixelRect under = FrameRenderer::screenArea420(plan, sourceTime, stored);
            if (planar && !under.isEmpty()) {
                FrameRenderer::renderOverScreenInto(*buffer, plan, webcam.get(), sourceTime, stored, under, fill, options);
                request.finishWithComposedVideoFrame(std::move(buffer));
                return;
            }
            // Any other frame draws the picture the reader would have made.
            auto [picture, region] = decoded->picture();
            screen = std::move(picture);
            unconvertedRegion = region;
        }
        if (screen) screen = FrameRenderer::orient(std::move(screen), plan.meta().orientation, options);
        const Layout::Size screenSize = plan.meta().orientation >= 5
                                            ? Layout::Size{double(stored.height), double(stored.width)}
                                            : Layout::Size{double(stored.width), double(stored.height)};
        // A turned picture is always read whole.
        const PixelRect region = plan.meta().orientation > 1 ? PixelRect{}
                                 : unconvertedRegion     ? *unconvertedRegion
                                                         : request.sourceFrameRegion(plan.screenTrackID());

        if (whole) {
            FrameRenderer::renderInto(*buffer, plan, screen.get(), webcam.get(), sourceTime, options, screenSize,
                                      region);
        } else {
            const std::shared_ptr<PixelBuffer> drawn =
                FrameRenderer::render(plan, screen.get(), webcam.get(), sourceTime, options, screenSize, region);
            raster::DrawOptions o;
            o.edge = raster::Edge::clamp;
            o.blend = raster::Blend::mix;
            const raster::Placement scale{double(buffer->width()) / frame.width,
                                          double(buffer->height()) / frame.height, 0, 0};
            if (buffer->format() == PixelFormat::bgra) {
                raster::drawImage(*buffer, *drawn, scale, o);
            } else {
                // Scaled frames are rare (a render size that is not the plan's): drawn whole in
                // BGRA, then converted.
                auto scaled = PixelBuffer::make(buffer->width(), buffer->height());
                raster::drawImage(*scaled, *drawn, scale, o);
                bgraToYuv420(*scaled, 0, scaled->height(), *buffer);
            }
        }
        request.finishWithComposedVideoFrame(std::move(buffer));
    } catch (const std::exception& e) {
        // Drawing itself does not fail; running out of memory must still end the request.
        request.finishWithError(MediaError(MediaError::Kind::cannotDraw, std::string("The frame could not be drawn: ") + e.what()));
    }
}

}  // namespace cvl
