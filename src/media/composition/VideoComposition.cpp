/*
 * Carries one output frame's sources to a compositor and brings its single answer back. A request
 * holds the source frames, their stored sizes and regions, and a render context that supplies
 * output buffers from a pool. Both finishing methods and the destructor go through finish(), which
 * hands the result to the completion once, whichever thread gets there first. The instruction and
 * compositor defaults here suit subclasses that want whole, full-size BGRA sources.
 */
#include "media/composition/VideoComposition.h"

#include <new>
#include <string>
#include <utility>

namespace cvl {

// An absent list and an empty one differ: absent asks for every source track, empty for none.
VideoCompositionInstruction::VideoCompositionInstruction(TimeRange timeRange,
                                                         std::optional<std::vector<TrackID>> requiredSourceTrackIDs)
    : timeRange_(timeRange), requiredSourceTrackIDs_(std::move(requiredSourceTrackIDs)) {}

VideoCompositionInstruction::~VideoCompositionInstruction() = default;

double VideoCompositionInstruction::sourceScale(TrackID, const MediaTime&, PixelSize) const { return 1; }

bool VideoCompositionInstruction::showsSourceAsIs(TrackID, const MediaTime&, PixelSize) const { return false; }

DecodedSourceFrame::~DecodedSourceFrame() = default;

PixelRect VideoCompositionInstruction::sourceRegion(TrackID, const MediaTime&, PixelSize stored) const {
    return {0, 0, stored.width, stored.height};
}

VideoCompositionRenderContext::VideoCompositionRenderContext(int width, int height, PixelFormat format)
    : width_(width), height_(height), format_(format), pool_(PixelBufferPool::make(width, height, 8, format)) {}

// A recycled buffer may still hold an earlier picture, so a caller passing false must write every
// pixel. Only running out of memory becomes null; other exceptions pass through.
std::shared_ptr<PixelBuffer> VideoCompositionRenderContext::newPixelBuffer(bool cleared) {
    try {
        auto buffer = pool_->acquire();
        if (cleared) buffer->clear();
        return buffer;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

AsynchronousVideoCompositionRequest::AsynchronousVideoCompositionRequest(
    std::shared_ptr<const VideoCompositionInstruction> instruction, MediaTime compositionTime,
    std::unordered_map<TrackID, std::shared_ptr<const PixelBuffer>> sourceFrames,
    std::shared_ptr<VideoCompositionRenderContext> renderContext, Completion completion,
    std::unordered_map<TrackID, PixelSize> storedSizes, std::unordered_map<TrackID, PixelRect> regions,
    std::unordered_map<TrackID, std::shared_ptr<DecodedSourceFrame>> decoded)
    : instruction_(std::move(instruction)),
      compositionTime_(compositionTime),
      sourceFrames_(std::move(sourceFrames)),
      storedSizes_(std::move(storedSizes)),
      regions_(std::move(regions)),
      decoded_(std::move(decoded)),
      renderContext_(std::move(renderContext)),
      completion_(std::move(completion)) {}

// After a normal finish this call does nothing, as the completion is already gone. Otherwise the
// completion runs on the thread that drops the last handle.
AsynchronousVideoCompositionRequest::~AsynchronousVideoCompositionRequest() {
    finish(nullptr, MediaError(MediaError::Kind::cannotDraw, "the compositor dropped the frame at " + compositionTime_.description() +
                               " without finishing it"));
}

std::shared_ptr<const PixelBuffer> AsynchronousVideoCompositionRequest::sourceFrameByTrackID(TrackID trackID) const {
    const auto found = sourceFrames_.find(trackID);
    return found == sourceFrames_.end() ? nullptr : found->second;
}

std::shared_ptr<DecodedSourceFrame> AsynchronousVideoCompositionRequest::sourceDecodedFrameByTrackID(
    TrackID trackID) const {
    const auto found = decoded_.find(trackID);
    return found == decoded_.end() ? nullptr : found->second;
}

// A picture of 960 × 540 converted from a 1920 × 1080 frame answers 1920 × 1080, or 960 × 540 if
// no usable stored size was given. A null entry in sourceFrames_ counts as no picture.
PixelSize AsynchronousVideoCompositionRequest::sourceFrameStoredSize(TrackID trackID) const {
    const auto frame = sourceFrames_.find(trackID);
    const bool pictured = frame != sourceFrames_.end() && frame->second;
    if (!pictured && !sourceDecodedFrameByTrackID(trackID)) return {};
    const auto stored = storedSizes_.find(trackID);
    if (stored != storedSizes_.end() && stored->second.width > 0 && stored->second.height > 0) return stored->second;
    // A decoded frame offers no size of its own to fall back on.
    if (!pictured) return {};
    return {frame->second->width(), frame->second->height()};
}

PixelRect AsynchronousVideoCompositionRequest::sourceFrameRegion(TrackID trackID) const {
    const PixelSize stored = sourceFrameStoredSize(trackID);
    const PixelRect whole{0, 0, stored.width, stored.height};
    if (whole.isEmpty()) return {};
    const auto region = regions_.find(trackID);
    if (region == regions_.end() || region->second.isEmpty()) return whole;
    // Clipped so the region never reaches past the stored frame: x 1800 with width 400 in a
    // 1920-wide frame keeps width 120.
    return region->second.intersected(whole);
}

// A rejected frame still uses up the request, so the compositor cannot try again with a corrected
// one. True means this call ended the request, not that the frame was accepted.
bool AsynchronousVideoCompositionRequest::finishWithComposedVideoFrame(std::shared_ptr<const PixelBuffer> frame) {
    if (!frame) return finish(nullptr, MediaError(MediaError::Kind::cannotDraw, "the compositor finished a frame without a picture"));
    if (frame->format() != renderContext_->pixelFormat())
        return finish(nullptr, MediaError(MediaError::Kind::cannotDraw, "the compositor made a frame of another pixel format than it was asked for"));
    if (frame->width() != renderContext_->width() || frame->height() != renderContext_->height()) {
        return finish(nullptr, MediaError(MediaError::Kind::cannotDraw, "the compositor made a " + std::to_string(frame->width()) + "×" +
                                          std::to_string(frame->height()) + " frame for a " +
                                          std::to_string(renderContext_->width()) + "×" +
                                          std::to_string(renderContext_->height()) + " video"));
    }
    return finish(std::move(frame), std::nullopt);
}

bool AsynchronousVideoCompositionRequest::finishWithError(const MediaError& error) { return finish(nullptr, error); }

bool AsynchronousVideoCompositionRequest::finish(std::shared_ptr<const PixelBuffer> frame,
                                                 std::optional<MediaError> error) {
    Completion completion;
    {
        std::lock_guard lock(mutex_);
        if (!completion_) return false;
        // Swapping with an empty function leaves completion_ surely empty, which a move would not
        // promise; a racing second finish then returns false above.
        completion.swap(completion_);
    }
    // Outside the lock: the completion wakes the reader, which may drop this request at once.
    completion(std::move(frame), std::move(error));
    return true;
}

VideoCompositor::~VideoCompositor() = default;
// This default may return before the frame is drawn; callers learn of the result through the
// completion alone.
void VideoCompositor::composeOnCallingThread(std::shared_ptr<AsynchronousVideoCompositionRequest> request) {
    startVideoCompositionRequest(std::move(request));
}
// The reader asks before it makes the render context, so a compositor that draws yuv420 must
// override this to be given such buffers.
bool VideoCompositor::supportsPixelFormat(PixelFormat format) const { return format == PixelFormat::bgra; }

}  // namespace cvl
