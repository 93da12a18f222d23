// The video composition output's work: walk the output times, fetch each required track's source
// frame, and keep a few compositor requests in flight so decoding the next frame overlaps composing
// this one (and, for a consumer that takes frames as they are drawn, handing it on).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "media/composition/ReaderCore.h"
#include "media/composition/SourceDecoders.h"

namespace cvl::detail {

namespace {

// Requests started but not yet delivered; enough to keep a compositor on its own queue busy while
// the next sources decode, few enough to bound memory.
constexpr std::size_t kInFlight = 2;
// Frames converted aside pass one more stage, which one more request in flight keeps busy, but only
// while that request's pictures are small: its decoded frame, source pictures and output frame
// together are about 20 MB at 1080p and 40 MB at 4K, where the memory is better left to the
// encoder's own frames, and where the encoder and the drawing, not decoding, set the pace anyway.
constexpr std::size_t kExtraInFlightFrameBytes = std::size_t(8) << 20;

// The frames one composition video track shows, fetched in increasing time.
class VideoTrackSource {
public:
    VideoTrackSource(TrackID id, std::vector<CompositionTrackSegment> segments, bool optional,
                     DecoderThreads decoderThreads, bool fullChroma)
        : id_(id),
          segments_(std::move(segments)),
          optional_(optional),
          decoderThreads_(decoderThreads),
          fullChroma_(fullChroma) {}

    TrackID id() const { return id_; }

    // The stop token the decoders' reads watch; set before the first frameAt.
    void setStop(std::stop_token stop) { stop_ = std::move(stop); }
    // The current run's stop, which ends a decoding under way (DecodeInterrupted); set every run.
    void setInterrupt(std::stop_token interrupt) { interrupt_ = std::move(interrupt); }

    // The first composition time at which this track held its last frame because its media had
    // run out; absent while it has not.
    const std::optional<MediaTime>& ranOutAt() const { return ranOutAt_; }

    // Damaged packets met by this track's decoders so far.
    std::int64_t skipped() const {
        std::int64_t n = 0;
        for (const auto& [key, decoder] : decoders_) n += decoder->damage().skipped;
        return n;
    }

    // The size the decoder of the picture frameAt returned last stores its frames at.
    PixelSize storedSize() const { return stored_; }
    // The part of the stored frame that picture holds, in stored pixels.
    PixelRect region() const { return region_; }

    // The frame of an optional track that fails is no frame: the track is left out from then on.
    // `instruction` says at which fraction of its stored size the picture is drawn.
    std::shared_ptr<const PixelBuffer> frameAt(const MediaTime& t, const VideoCompositionInstruction& instruction) {
        return orLeftOut([&] { return frameFromSource(t, instruction); });
    }

    // The frame frameAt would give, decoded but not yet converted: its picture is made by
    // picture(), on any one thread, while this source decodes on. No frame where frameAt gives none.
    struct Decoded {
        std::shared_ptr<FramePictures> pictures;
        VideoSourceDecoder::Decoded frame;
        double scale = 1;
        PixelRect region;
        PixelSize stored;
        bool optional = false;
    };
    Decoded decodedAt(const MediaTime& t, const VideoCompositionInstruction& instruction) {
        return orLeftOut([&] { return decodedFromSource(t, instruction); });
    }
    // The picture of a decoded frame and the part of the stored frame it holds. An optional track's
    // frame that cannot be converted is no picture.
    static FramePictures::Picture picture(const Decoded& decoded) {
        if (!decoded.frame.frame) return {};
        try {
            return decoded.pictures->picture(*decoded.frame.frame, decoded.frame.serial, decoded.scale,
                                             decoded.region);
        } catch (const MediaError&) {
            if (!decoded.optional) throw;
            return {};
        }
    }

private:
    // What `fetch` gives; for an optional track, no frame (an empty result) once it has failed:
    // the track is then left out from then on. A failure that a stop caused is no fault of the
    // track's, and is thrown on.
    template <class Fetch>
    auto orLeftOut(Fetch&& fetch) -> decltype(fetch()) {
        if (leftOut_) return {};
        if (!optional_) return fetch();
        try {
            return fetch();
        } catch (const MediaError&) {
            if (stop_.stop_requested()) throw;
            leftOut_ = true;
            decoders_.clear();
            return {};
        }
    }

    // The decoder of the segment that shows `t`, moved to the source time `seconds` it maps to;
    // null where the track has no segment.
    VideoSourceDecoder* decoderAt(const MediaTime& t, double& seconds) {
        while (cursor_ < segments_.size() && segments_[cursor_].targetRange.end() <= t) ++cursor_;
        // Times only grow within a reader, but stay correct if asked for an earlier one.
        while (cursor_ > 0 && segments_[cursor_ - 1].targetRange.end() > t) --cursor_;
        if (cursor_ >= segments_.size()) return nullptr;
        const CompositionTrackSegment& segment = segments_[cursor_];
        if (!segment.targetRange.contains(t)) return nullptr;

        const MediaTime offset = t - segment.targetRange.start;
        if (segment.sourceRange.duration == segment.targetRange.duration) {
            seconds = (segment.sourceRange.start + offset).seconds();
        } else {
            seconds = segment.sourceRange.start.seconds() + offset.seconds() * segment.sourceRange.duration.seconds() /
                                                                segment.targetRange.duration.seconds();
        }
        VideoSourceDecoder& decoder = decoderFor(segment);
        decoder.setInterrupt(interrupt_);
        return &decoder;
    }

    std::shared_ptr<const PixelBuffer> frameFromSource(const MediaTime& t,
                                                       const VideoCompositionInstruction& instruction) {
        double seconds = 0;
        VideoSourceDecoder* decoder = decoderAt(t, seconds);
        if (decoder == nullptr) return nullptr;
        const double scale = instruction.sourceScale(id_, t, decoder->storedSize());
        const PixelRect region = instruction.sourceRegion(id_, t, decoder->storedSize());
        std::shared_ptr<const PixelBuffer> frame = decoder->frameAt(seconds, scale, region);
        stored_ = decoder->storedSize();
        region_ = decoder->lastRegion();
        if (decoder->heldPastEnd() && !ranOutAt_) ranOutAt_ = t;
        return frame;
    }

    Decoded decodedFromSource(const MediaTime& t, const VideoCompositionInstruction& instruction) {
        double seconds = 0;
        VideoSourceDecoder* decoder = decoderAt(t, seconds);
        if (decoder == nullptr) return {};
        Decoded decoded;
        decoded.scale = instruction.sourceScale(id_, t, decoder->storedSize());
        decoded.region = instruction.sourceRegion(id_, t, decoder->storedSize());
        decoded.frame = decoder->decodedAt(seconds);
        decoded.pictures = decoder->pictures();
        decoded.stored = decoder->storedSize();
        decoded.optional = optional_;
        if (decoder->heldPastEnd() && !ranOutAt_) ranOutAt_ = t;
        return decoded;
    }

    VideoSourceDecoder& decoderFor(const CompositionTrackSegment& segment) {
        auto key = std::make_pair(segment.asset->path().string(), segment.sourceTrack.streamIndex);
        auto found = decoders_.find(key);
        if (found == decoders_.end()) {
            found = decoders_
                        .emplace(key, std::make_unique<VideoSourceDecoder>(key.first, key.second, stop_,
                                                                           decoderThreads_, fullChroma_))
                        .first;
        }
        return *found->second;
    }

    TrackID id_;
    std::vector<CompositionTrackSegment> segments_;
    std::size_t cursor_ = 0;
    std::map<std::pair<std::string, int>, std::unique_ptr<VideoSourceDecoder>> decoders_;
    std::stop_token stop_;
    std::stop_token interrupt_;
    std::optional<MediaTime> ranOutAt_;
    PixelSize stored_;
    PixelRect region_;
    bool optional_ = false;
    bool leftOut_ = false;
    DecoderThreads decoderThreads_;
    bool fullChroma_ = false;
};

// A decoded frame handed to the compositor as it is: the track's converter scales it straight
// into the output frame, or makes the picture it would otherwise have had.
class UnconvertedFrame final : public DecodedSourceFrame {
public:
    explicit UnconvertedFrame(VideoTrackSource::Decoded decoded) : decoded_(std::move(decoded)) {}

    void scaleInto(PixelBuffer& frame, const PixelRect& area) override {
        decoded_.pictures->scaleInto(*decoded_.frame.frame, frame, area);
    }
    std::pair<std::shared_ptr<const PixelBuffer>, PixelRect> picture() override {
        FramePictures::Picture shown = VideoTrackSource::picture(decoded_);
        return {std::move(shown.picture), shown.region};
    }

private:
    VideoTrackSource::Decoded decoded_;
};

// The pictures a request draws from, with the stored size and the part shown of each.
struct RequestSources {
    std::unordered_map<TrackID, std::shared_ptr<const PixelBuffer>> frames;
    std::unordered_map<TrackID, PixelSize> stored;
    std::unordered_map<TrackID, PixelRect> regions;
    std::unordered_map<TrackID, std::shared_ptr<DecodedSourceFrame>> unconverted;

    void add(TrackID id, std::shared_ptr<const PixelBuffer> picture, PixelSize size, PixelRect region) {
        frames.emplace(id, std::move(picture));
        stored.emplace(id, size);
        regions.emplace(id, region);
    }
    void add(TrackID id, std::shared_ptr<DecodedSourceFrame> frame, PixelSize size) {
        unconverted.emplace(id, std::move(frame));
        stored.emplace(id, size);
    }
    std::shared_ptr<AsynchronousVideoCompositionRequest> request(
        std::shared_ptr<const VideoCompositionInstruction> instruction, const MediaTime& t,
        std::shared_ptr<VideoCompositionRenderContext> context,
        AsynchronousVideoCompositionRequest::Completion completion) && {
        return std::make_shared<AsynchronousVideoCompositionRequest>(std::move(instruction), t, std::move(frames),
                                                                     std::move(context), std::move(completion),
                                                                     std::move(stored), std::move(regions),
                                                                     std::move(unconverted));
    }
};

// Where a request's answer lands; shared by the request's completion and the worker.
struct Answer {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool done = false;
    std::shared_ptr<const PixelBuffer> frame;
    std::optional<MediaError> error;
    bool refused = false;  // the consumer's delivery asked to stop
};

class VideoWorker final : public OutputWorker {
public:
    VideoWorker(const Composition& composition, const std::vector<TrackID>& tracks,
                const std::vector<TrackID>& optionalTracks,
                std::shared_ptr<AssetReaderVideoCompositionOutput::Live> live, const TimeRange& range,
                const AssetReaderVideoCompositionOutput::Decoding& decoding)
        : live_(std::move(live)),
          current_(live_->get()),
          range_(range),
          sideBySide_(decoding.sourcesSideBySide),
          pixelFormat_(decoding.pixelFormat),
          convertAside_(decoding.convertAside),
          deliver_(decoding.deliver) {
        const DecoderThreads threads{decoding.decoderThreads, decoding.sliceThreads};
        for (TrackID id : tracks) {
            const CompositionTrack* track = composition.track(id);
            const bool optional = std::find(optionalTracks.begin(), optionalTracks.end(), id) != optionalTracks.end();
            if (track != nullptr && track->mediaType() == MediaType::video)
                sources_.emplace_back(id, track->segments(), optional, threads, decoding.fullChroma);
        }
    }

    void run(std::stop_token stop, BoundedQueue<SampleBuffer>& queue, Guarded<AssetReaderReport>& report) override {
        // The decoders (and their threads) go as soon as the work ends, not with the output; what
        // they met in damaged media is reported first. A reader that seeks in place keeps them.
        struct Release {
            VideoWorker& worker;
            Guarded<AssetReaderReport>& report;
            ~Release() {
                if (!worker.keep_) worker.release(report);
            }
        } release{*this, report};
        for (auto& source : sources_) {
            source.setStop(fileStop(stop));
            source.setInterrupt(stop);
        }
        if (!compositor_) {
            step_ = current_->frameDuration;
            width_ = int(std::lround(current_->renderSize.width));
            height_ = int(std::lround(current_->renderSize.height));
            compositor_ = current_->customVideoCompositor();
            if (!compositor_) throw MediaError(MediaError::Kind::cannotDraw, "the video composition made no compositor");
            if (!compositor_->supportsPixelFormat(pixelFormat_)) pixelFormat_ = PixelFormat::bgra;
            context_ = std::make_shared<VideoCompositionRenderContext>(width_, height_, pixelFormat_);
        }
        MediaTime& step = step_;
        int& width = width_;
        int& height = height_;
        std::shared_ptr<VideoCompositor>& compositor = compositor_;
        std::shared_ptr<VideoCompositionRenderContext>& context = context_;

        struct InFlight {
            std::shared_ptr<Answer> answer;
            MediaTime time;
            MediaTime duration;
        };
        std::deque<InFlight> inFlight;
        // Waits for the oldest request and hands its frame on; false when reading stops.
        auto deliverOldest = [&]() -> bool {
            InFlight oldest = std::move(inFlight.front());
            inFlight.pop_front();
            std::unique_lock lock(oldest.answer->mutex);
            if (!oldest.answer->changed.wait(lock, stop, [&] { return oldest.answer->done; })) return false;
            if (oldest.answer->error) throw *oldest.answer->error;
            // Delivered by the thread that composed it.
            if (deliver_) return !oldest.answer->refused;
            return queue.push(SampleBuffer::video(oldest.answer->frame, oldest.time, oldest.duration));
        };
        auto isDone = [](const InFlight& request) {
            std::lock_guard lock(request.answer->mutex);
            return request.answer->done;
        };
        bool awaitingFirst = true;
        // Set when the consumer's delivery asks to stop: frames composed after that would only be
        // refused too, so the conversions queued behind it do not start.
        auto refusedOnce = std::make_shared<std::atomic<bool>>(false);
        // Behind a one-frame queue (an export's) a request is started only once that queue has
        // room: a frame composed further ahead would only wait as one more full-size picture. Its
        // sources are decoded before that wait, not after it: decoding is the longest step of a
        // frame, and waiting first would stop it whenever the consumer is a moment late.
        const bool lean = !deliver_ && queue.capacity() <= 1;
        if (convertAside_ && !aside_)
            aside_ = std::make_unique<SerialQueue>("com.lumenwright.corvella.read.pictures", ThreadName("cvl.read.pics"));
        // The output frame's size as a measure of a request's pictures; a restyle may change it.
        auto inFlightBound = [&] {
            const std::size_t pixels = std::size_t(width) * std::size_t(height);
            const std::size_t frameBytes = pixelFormat_ == PixelFormat::yuv420 ? pixels * 3 / 2 : pixels * 4;
            return aside_ && frameBytes <= kExtraInFlightFrameBytes ? kInFlight + 1 : kInFlight;
        };

        const MediaTime end = range_.end();
        // Frames lie on the frame-duration grid; a reader opened between two grid times (a player's
        // exact seek) shows that very time first and then joins the grid.
        std::int64_t k = firstStep(range_.start, step);
        auto grid = [&](std::int64_t i) { return MediaTime(i * step.value(), step.timescale()); };
        bool offGridStart = grid(k) != range_.start;
        // A restyle: the next frame is drawn under the new composition; a new size gets a new
        // context, a new frame duration a new grid from the next frame's time on.
        auto restyled = [&] {
            auto now = live_->get();
            if (now == current_ || !now) return;
            current_ = std::move(now);
            const int w = int(std::lround(current_->renderSize.width));
            const int h = int(std::lround(current_->renderSize.height));
            if (w > 0 && h > 0 && w <= 16384 && h <= 16384 && (w != width || h != height)) {
                width = w;
                height = h;
                context = std::make_shared<VideoCompositionRenderContext>(width, height, pixelFormat_);
            }
            if (current_->frameDuration.isFinite() && current_->frameDuration > MediaTime::zero() &&
                current_->frameDuration != step) {
                const MediaTime from = offGridStart ? range_.start : grid(k);
                step = current_->frameDuration;
                k = firstStep(from, step);
                offGridStart = false;
            }
        };
        try {
            for (;;) {
                restyled();
                MediaTime t;
                MediaTime next;
                if (offGridStart) {
                    t = range_.start;
                    next = grid(k);
                    offGridStart = false;
                } else {
                    t = grid(k);
                    next = grid(++k);
                }
                if (t >= end) break;
                if (stop.stop_requested()) return;
                auto instruction = instructionAt(t);
                if (!instruction)
                    throw MediaError(MediaError::Kind::cannotDraw, "no instruction of the video composition covers the time " + t.description());

                std::vector<VideoTrackSource*> wanted;
                auto want = [&](TrackID id) {
                    for (auto& source : sources_)
                        if (source.id() == id && std::find(wanted.begin(), wanted.end(), &source) == wanted.end())
                            wanted.push_back(&source);
                };
                if (instruction->requiredSourceTrackIDs()) {
                    for (TrackID id : *instruction->requiredSourceTrackIDs()) want(id);
                } else {
                    for (auto& source : sources_) want(source.id());
                }
                auto answer = std::make_shared<Answer>();
                const MediaTime duration = next - t;
                AsynchronousVideoCompositionRequest::Completion completion =
                    [answer, deliver = deliver_, refusedOnce, t, duration](std::shared_ptr<const PixelBuffer> frame,
                                                                           std::optional<MediaError> error) {
                        bool refused = false;
                        // After a refusal the run ends at the refused frame: nothing later is handed on.
                        if (deliver && frame && !error && !refusedOnce->load()) {
                            try {
                                refused = !deliver(SampleBuffer::video(std::move(frame), t, duration));
                                if (refused) refusedOnce->store(true);
                            } catch (const MediaError& e) {
                                error = e;
                            } catch (const std::exception& e) {
                                error = MediaError(MediaError::Kind::cannotEncode, e.what());
                            }
                        }
                        std::lock_guard lock(answer->mutex);
                        answer->refused = refused;
                        answer->frame = std::move(frame);
                        answer->error = std::move(error);
                        answer->done = true;
                        answer->changed.notify_all();
                    };
                // The sources are fetched (decoded, or decoded and converted) before the wait for
                // room, and the request is started after it.
                std::shared_ptr<std::vector<VideoTrackSource::Decoded>> decoded;
                std::vector<std::shared_ptr<const PixelBuffer>> fetched;
                if (aside_) {
                    // Shared only to travel in a task; the task alone uses it.
                    decoded = std::make_shared<std::vector<VideoTrackSource::Decoded>>(wanted.size());
                    fetchEach(wanted.size(),
                              [&](std::size_t i) { (*decoded)[i] = wanted[i]->decodedAt(t, *instruction); });
                } else {
                    fetched.resize(wanted.size());
                    fetchEach(wanted.size(), [&](std::size_t i) { fetched[i] = wanted[i]->frameAt(t, *instruction); });
                }
                if (lean && !inFlight.empty() && !queue.waitForRoom()) return;
                inFlight.push_back({answer, t, duration});
                if (aside_) {
                    std::vector<TrackID> ids;
                    for (const VideoTrackSource* source : wanted) ids.push_back(source->id());
                    aside_->post([decoded, ids = std::move(ids), instruction, t, context, compositor,
                                  completion = std::move(completion), stop, refusedOnce]() mutable {
                        // A run that has stopped waits for no more frames; nor does one whose
                        // consumer refused an earlier frame (the run ends at that one).
                        if (stop.stop_requested() || refusedOnce->load()) return;
                        RequestSources sources;
                        try {
                            // Frames shown as they are go to a 4:2:0 frame unconverted.
                            const bool planar = context->pixelFormat() == PixelFormat::yuv420;
                            for (std::size_t i = 0; i < decoded->size(); ++i) {
                                VideoTrackSource::Decoded& source = (*decoded)[i];
                                if (planar && source.frame.frame &&
                                    instruction->showsSourceAsIs(ids[i], t, source.stored)) {
                                    const PixelSize stored = source.stored;
                                    sources.add(ids[i], std::make_shared<UnconvertedFrame>(std::move(source)), stored);
                                    continue;
                                }
                                FramePictures::Picture shown = VideoTrackSource::picture(source);
                                if (!shown.picture) continue;
                                sources.add(ids[i], std::move(shown.picture), source.stored, shown.region);
                                source = {};  // the decoder's frame is free once converted
                            }
                        } catch (const MediaError& error) {
                            completion(nullptr, error);
                            return;
                        } catch (const std::exception& error) {
                            completion(nullptr, MediaError(MediaError::Kind::cannotDecode, error.what()));
                            return;
                        }
                        // Drawn here: this thread has nothing else to do until the frame is done.
                        compositor->composeOnCallingThread(
                            std::move(sources).request(instruction, t, context, std::move(completion)));
                    });
                } else {
                    RequestSources sources;
                    for (std::size_t i = 0; i < wanted.size(); ++i) {
                        if (fetched[i])
                            sources.add(wanted[i]->id(), std::move(fetched[i]), wanted[i]->storedSize(),
                                        wanted[i]->region());
                    }
                    compositor->startVideoCompositionRequest(
                        std::move(sources).request(instruction, t, context, std::move(completion)));
                }
                // A run's first frame (the opening frame, a seek's target) goes out as soon as it
                // is composed: someone is waiting to see it, not for the requests behind it.
                // Later frames go out when composed or when the requests reach their bound.
                const bool firstOfRun = std::exchange(awaitingFirst, false);
                while (!inFlight.empty() &&
                       (firstOfRun || inFlight.size() >= inFlightBound() || isDone(inFlight.front()))) {
                    if (!deliverOldest()) return;
                }
            }
            while (!inFlight.empty()) {
                if (!deliverOldest()) return;
            }
        } catch (const DecodeInterrupted&) {
            // The run's stop came while a source was decoding: the run ends as if between frames.
        }
    }

    void moveTo(const TimeRange& range) override { range_ = range; }

    void release(Guarded<AssetReaderReport>& report) override {
        {
            auto seen = report.lock();
            for (const auto& source : sources_) {
                seen->skippedVideoPackets += source.skipped();
                if (source.ranOutAt()) seen->mediaEndedAt.emplace(source.id(), *source.ranOutAt());
            }
        }
        // Conversions still queued end first: they hold the decoders' pictures.
        aside_.reset();
        sources_.clear();
        side_.reset();
    }

private:
    // fetch(0) ... fetch(count - 1), one per source of a frame. Side by side
    // (setSourcesSideBySide), the first runs on this thread and the others on the side thread, so
    // a seek waits for the slowest source (the screen's key frame and the frames after it) rather
    // than for all of them in a row. Both always finish before this returns (a stop ends the
    // side's decoding as it ends this thread's); a failure of either is thrown then, this
    // thread's first.
    void fetchEach(std::size_t count, const std::function<void(std::size_t)>& fetch) {
        if (count < 2 || !sideBySide_) {
            for (std::size_t i = 0; i < count; ++i) fetch(i);
            return;
        }
        if (!side_)
            side_ = std::make_unique<SerialQueue>("com.lumenwright.corvella.read.side", ThreadName("cvl.read.side"));
        auto others = std::make_shared<std::promise<void>>();
        std::future<void> othersDone = others->get_future();
        side_->post([&, others] {
            try {
                for (std::size_t i = 1; i < count; ++i) fetch(i);
                others->set_value();
            } catch (...) {
                others->set_exception(std::current_exception());
            }
        });
        std::exception_ptr mine;
        try {
            fetch(0);
        } catch (...) {
            mine = std::current_exception();
        }
        othersDone.wait();
        if (mine) std::rethrow_exception(mine);
        othersDone.get();
    }

    // Index of the first output time at or after `start`.
    static std::int64_t firstStep(const MediaTime& start, const MediaTime& step) {
        std::int64_t k = std::max<std::int64_t>(0, std::int64_t(std::floor(start.seconds() / step.seconds())) - 1);
        while (MediaTime(k * step.value(), step.timescale()) < start) ++k;
        return k;
    }

    std::shared_ptr<const VideoCompositionInstruction> instructionAt(const MediaTime& t) const {
        for (const auto& instruction : current_->instructions) {
            if (instruction->timeRange().contains(t)) return instruction;
        }
        return nullptr;
    }

    std::shared_ptr<AssetReaderVideoCompositionOutput::Live> live_;
    std::shared_ptr<const VideoComposition> current_;
    TimeRange range_;
    std::vector<VideoTrackSource> sources_;
    bool sideBySide_ = false;
    PixelFormat pixelFormat_;
    bool convertAside_ = false;
    AssetReaderVideoCompositionOutput::Delivery deliver_;
    // Decodes every source but the first of a frame; made when a frame first needs two.
    std::unique_ptr<SerialQueue> side_;
    // Converts the decoded frames to pictures and composes them, in frame order
    // (setConvertingAside); with a delivery it also hands each frame on.
    std::unique_ptr<SerialQueue> aside_;
    // Made by the first run and kept for the worker's life.
    std::shared_ptr<VideoCompositor> compositor_;
    std::shared_ptr<VideoCompositionRenderContext> context_;
    MediaTime step_;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace

std::shared_ptr<OutputWorker> makeVideoWorker(const Composition& composition, const std::vector<TrackID>& tracks,
                                              const std::vector<TrackID>& optionalTracks,
                                              std::shared_ptr<AssetReaderVideoCompositionOutput::Live> videoComposition,
                                              const TimeRange& range,
                                              const AssetReaderVideoCompositionOutput::Decoding& decoding) {
    return std::make_shared<VideoWorker>(composition, tracks, optionalTracks, std::move(videoComposition), range,
                                         decoding);
}

}  // namespace cvl::detail
