#pragma once
// How a reader turns a composition's video tracks into pictures: a render size, a frame duration,
// instructions that say which source tracks each span of the composition needs, and the custom
// compositor that draws every output frame from those tracks' frames.
//
// The compositor contract: for every output frame the reader makes one request carrying the
// instruction that covers the frame's time, the composition time, the decoded BGRA frame of each
// required track at that time (or none) and a render context that hands out fresh output buffers
// of the render size. startRequest returns at once; the compositor finishes the request later, on
// any thread, exactly once: with a composed frame or with an error whose domain and code reach the
// reader's caller unchanged. Source frames are BGRA (PixelBuffer); output buffers are BGRA too,
// unless the reader's consumer asked for the encoders' 4:2:0 and the compositor can draw it (a
// render context says which its buffers are).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "media/Asset.h"
#include "base/Geometry.h"
#include "base/MediaError.h"
#include "base/MediaTime.h"
#include "media/PixelBuffer.h"

namespace cvl {

// What the compositor is told to draw over a span of the composition. Subclasses carry their own
// payload (the compositor recognises its own instruction type with dynamic_cast); every field is
// fixed once made, so one instruction may be read from several threads.
class VideoCompositionInstruction {
public:
    // requiredSourceTrackIDs: the tracks whose frames each request of this span carries; absent
    // means every video track the reader output reads.
    explicit VideoCompositionInstruction(TimeRange timeRange,
                                         std::optional<std::vector<TrackID>> requiredSourceTrackIDs = std::nullopt);
    virtual ~VideoCompositionInstruction();

    const TimeRange& timeRange() const { return timeRange_; }
    const std::optional<std::vector<TrackID>>& requiredSourceTrackIDs() const { return requiredSourceTrackIDs_; }

    // The fraction of its stored size (`stored`, in pixels) at which the frame of `track` at
    // composition time `time` is drawn. The reader converts the frame at that size, so a picture
    // shown at another size than it was recorded is resized once, in its planar form while its
    // colours are converted, instead of being converted whole and resized again as four-channel
    // pixels; the request still names the stored size as the picture's reference. The default, 1,
    // keeps the stored size.
    virtual double sourceScale(TrackID track, const MediaTime& time, PixelSize stored) const;
    // The part of the stored frame (in stored pixels) that the frame of `track` at `time` draws
    // from, its filters' reach included. The reader converts only that part (grown to whole
    // chroma samples of the stored format), at sourceScale, so a zoomed screen costs the reader
    // and the memory in flight what the shown part does instead of the whole frame; the request
    // names the part read. The default, the whole frame, reads everything.
    virtual PixelRect sourceRegion(TrackID track, const MediaTime& time, PixelSize stored) const;
    // Whether the frame at `time` shows the frame of `track`, stored at `stored` pixels, as it is:
    // all of it, scaled into a rectangle of the output (the compositor may still draw over parts
    // of it). A reader whose output is in the encoders' 4:2:0 then hands the compositor the
    // decoded frame instead of a BGRA picture (sourceDecodedFrameByTrackID), to be scaled straight
    // into the output frame in its planar form, as a plain scale and pad would. The default: never.
    virtual bool showsSourceAsIs(TrackID track, const MediaTime& time, PixelSize stored) const;

private:
    TimeRange timeRange_;
    std::optional<std::vector<TrackID>> requiredSourceTrackIDs_;
};

// A source frame as decoded, not yet converted to a picture (its planes are shared, not copied).
// Used by the thread that composes its request.
class DecodedSourceFrame {
public:
    virtual ~DecodedSourceFrame();
    // Scales all of the frame into `area` of `frame`, a yuv420 buffer (even position and size,
    // inside the buffer), with the reader's own scaler; nothing outside the area is written.
    // Throws MediaError when the frame cannot be converted.
    virtual void scaleInto(PixelBuffer& frame, const PixelRect& area) = 0;
    // The BGRA picture the reader would have handed over instead, and the part of the stored
    // frame it holds.
    virtual std::pair<std::shared_ptr<const PixelBuffer>, PixelRect> picture() = 0;
};

// Hands out output buffers of the render size and pixel format. Thread-safe.
class VideoCompositionRenderContext {
public:
    VideoCompositionRenderContext(int width, int height, PixelFormat format = PixelFormat::bgra);

    int width() const { return width_; }
    int height() const { return height_; }
    PixelFormat pixelFormat() const { return format_; }

    // A buffer of the render size, recycled from earlier frames when their owners are done with
    // them; null when memory runs out. Cleared unless `cleared` is false: a compositor that
    // overwrites every pixel saves clearing 8 MB a frame at 1080p.
    std::shared_ptr<PixelBuffer> newPixelBuffer(bool cleared = true);

private:
    int width_;
    int height_;
    PixelFormat format_;
    std::shared_ptr<PixelBufferPool> pool_;
};

// One output frame to compose. Made by the reader; the compositor keeps it (a shared handle) until
// it finishes it.
class AsynchronousVideoCompositionRequest {
public:
    using Completion = std::function<void(std::shared_ptr<const PixelBuffer> frame, std::optional<MediaError> error)>;

    AsynchronousVideoCompositionRequest(std::shared_ptr<const VideoCompositionInstruction> instruction,
                                        MediaTime compositionTime,
                                        std::unordered_map<TrackID, std::shared_ptr<const PixelBuffer>> sourceFrames,
                                        std::shared_ptr<VideoCompositionRenderContext> renderContext,
                                        Completion completion,
                                        std::unordered_map<TrackID, PixelSize> storedSizes = {},
                                        std::unordered_map<TrackID, PixelRect> regions = {},
                                        std::unordered_map<TrackID, std::shared_ptr<DecodedSourceFrame>> decoded = {});
    // A request dropped without being finished ends with an error, so its reader never waits for it.
    ~AsynchronousVideoCompositionRequest();
    AsynchronousVideoCompositionRequest(const AsynchronousVideoCompositionRequest&) = delete;
    AsynchronousVideoCompositionRequest& operator=(const AsynchronousVideoCompositionRequest&) = delete;

    const std::shared_ptr<const VideoCompositionInstruction>& videoCompositionInstruction() const {
        return instruction_;
    }
    MediaTime compositionTime() const { return compositionTime_; }
    // The decoded frame of that track at the composition time; null when the track has no media
    // there, is not required by the instruction, or is not in the composition.
    std::shared_ptr<const PixelBuffer> sourceFrameByTrackID(TrackID trackID) const;
    // That track's frame unconverted, where the instruction shows it as it is (showsSourceAsIs)
    // and the output is in 4:2:0; its sourceFrameByTrackID is then null. Null otherwise.
    std::shared_ptr<DecodedSourceFrame> sourceDecodedFrameByTrackID(TrackID trackID) const;
    // The size that track's frame is stored at, which its picture stands for (the picture may be
    // smaller: see sourceScale); the picture's own size when the reader named none, and 0 × 0
    // without a picture or a decoded frame.
    PixelSize sourceFrameStoredSize(TrackID trackID) const;
    // The part of the stored frame that track's picture holds, in stored pixels (see
    // sourceRegion): the whole stored size when the reader named none, empty without a picture.
    PixelRect sourceFrameRegion(TrackID trackID) const;
    VideoCompositionRenderContext& renderContext() const { return *renderContext_; }

    // The first finish counts; later ones are ignored and answer false. A null frame, or one whose
    // size or format is not the render context's, finishes the request with an error instead.
    bool finishWithComposedVideoFrame(std::shared_ptr<const PixelBuffer> frame);
    bool finishWithError(const MediaError& error);

private:
    bool finish(std::shared_ptr<const PixelBuffer> frame, std::optional<MediaError> error);

    std::shared_ptr<const VideoCompositionInstruction> instruction_;
    MediaTime compositionTime_;
    std::unordered_map<TrackID, std::shared_ptr<const PixelBuffer>> sourceFrames_;
    std::unordered_map<TrackID, PixelSize> storedSizes_;
    std::unordered_map<TrackID, PixelRect> regions_;
    std::unordered_map<TrackID, std::shared_ptr<DecodedSourceFrame>> decoded_;
    std::shared_ptr<VideoCompositionRenderContext> renderContext_;
    std::mutex mutex_;
    Completion completion_;  // emptied by the first finish
};

class VideoCompositor {
public:
    virtual ~VideoCompositor();
    // Called on the reader's thread; returns at once and finishes the request later.
    virtual void startVideoCompositionRequest(std::shared_ptr<AsynchronousVideoCompositionRequest> request) = 0;
    // Draws the request on the calling thread when the compositor can, so a reader thread that
    // has nothing else to do meanwhile (the one converting an export's pictures) hands no frame
    // to another thread and waits for it back. The default starts the request as above; either
    // way it is finished exactly once.
    virtual void composeOnCallingThread(std::shared_ptr<AsynchronousVideoCompositionRequest> request);
    // Whether the compositor draws into buffers of that format; BGRA only unless it says more.
    // A consumer's request for another format falls back to BGRA for one that cannot.
    virtual bool supportsPixelFormat(PixelFormat format) const;
};

struct VideoComposition {
    // Makes the compositor; every reader output calls it once and keeps its compositor for its life.
    std::function<std::shared_ptr<VideoCompositor>()> customVideoCompositor;
    Size renderSize;          // in pixels; rounded to whole pixels by readers
    MediaTime frameDuration;  // output frames lie at whole multiples of it
    // In time order; each output frame is composed under the one whose range contains its time.
    std::vector<std::shared_ptr<const VideoCompositionInstruction>> instructions;
};

}  // namespace cvl
