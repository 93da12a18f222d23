#include "media/writer/VideoEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/Cpus.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace cvl {

namespace {

// Rows of converted frames start on this boundary, as swscale's and the encoders' vector code likes.
constexpr int kFrameAlign = 64;

std::string codecName(VideoCodec c) { return c == VideoCodec::h264 ? "H.264" : "HEVC"; }

AvCodecContextPtr openVideoEncoder(const VideoSettings& s, bool realTime) {
    if (s.width <= 0 || s.height <= 0 || s.width % 2 != 0 || s.height % 2 != 0)
        throw MediaError(MediaError::Kind::cannotEncode, "the video size " + std::to_string(s.width) + "×" + std::to_string(s.height) +
                         " cannot be encoded: width and height must be even and positive");
    const char* name = s.codec == VideoCodec::h264 ? "libx264" : "libx265";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) throw MediaError(MediaError::Kind::cannotEncode, "the " + codecName(s.codec) + " encoder is not available");
    AvCodecContextPtr enc(avcodec_alloc_context3(codec));
    if (!enc) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for the " + codecName(s.codec) + " encoder");
    enc->width = s.width;
    enc->height = s.height;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = kVideoTimeBase;
    const int fps = s.expectedFrameRate > 0 ? s.expectedFrameRate : 30;
    enc->framerate = AVRational{fps, 1};
    if (s.averageBitRate > 0) enc->bit_rate = s.averageBitRate;
    if (s.maxKeyFrameInterval > 0) enc->gop_size = s.maxKeyFrameInterval;
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    enc->color_primaries = AVCOL_PRI_BT709;
    enc->color_trc = AVCOL_TRC_BT709;
    enc->colorspace = AVCOL_SPC_BT709;
    enc->color_range = AVCOL_RANGE_MPEG;
    // A live source gets no B-frames: every frame leaves the encoder as soon as it can, and
    // presentation equals decoding order, so the first frame is exactly media time 0 even in a
    // fragmented movie that carries no edit list.
    if (realTime) enc->max_b_frames = 0;

    AVDictionary* opts = nullptr;
    const char* preset = s.preset.empty() ? videoEncoderPreset(s.codec, realTime) : s.preset.c_str();
    if (s.codec == VideoCodec::h264) {
        av_dict_set(&opts, "preset", preset, 0);
        av_dict_set(&opts, "profile", "high", 0);
        // Frames the encoder holds are lost when a live recording dies: no look-ahead and slice
        // threads instead of frame threads keep its delay to a frame or two (x264's default at
        // "superfast" is a dozen). Frame threads would not wait for each other as slices do, but
        // each holds a frame, and a still screen sends a frame every half second: eight threads
        // held the first four seconds of such a recording back from the file.
        if (realTime) av_dict_set(&opts, "tune", "zerolatency", 0);
        // A screen recording is mostly a still desktop, which costs an average-bit-rate encoder
        // almost nothing between key frames, so it pours the unspent budget into near-lossless key
        // frames (quantiser ~3, megabytes each at 2880x1800) that are slow to decode wherever the
        // editor seeks. A quantiser floor of 18 keeps text crisp while a still desktop leaves the
        // budget unspent; moving content that needs the whole bit rate never comes down to it.
        if (realTime) enc->qmin = 18;
        // Those key frames are still most of what an exact seek in the editor decodes, and CABAC
        // decodes them three to four times slower than CAVLC does; CAVLC costs about a fifth
        // more file size on a still desktop (bench_preview).
        if (realTime) av_dict_set(&opts, "coder", "cavlc", 0);
    } else {
        av_dict_set(&opts, "preset", preset, 0);
        av_dict_set(&opts, "x265-params", x265Params(usableCpus(), realTime, fps, s.expectedDuration, s.averageBitRate).c_str(), 0);
        // The library's default of one thread would give x265 a single frame thread.
        enc->thread_count = 0;
    }
    const int rc = avcodec_open2(enc.get(), codec, &opts);
    av_dict_free(&opts);
    avCheck(rc, "could not open the " + codecName(s.codec) + " encoder", MediaError::Kind::cannotEncode);
    return enc;
}

}  // namespace

// x265 sizes its worker pool and frame threads from every processor of the machine, even in a
// process held to a few of them, where the surplus threads only take turns. Both are sized here
// from the processors this process may use, frame threads as x265 itself would for that many.
std::string x265ThreadParams(unsigned cpus) {
    const unsigned frameThreads = cpus >= 32 ? 5 : cpus >= 16 ? 4 : cpus >= 8 ? 3 : cpus >= 4 ? 2 : 1;
    return "pools=" + std::to_string(cpus) + ":frame-threads=" + std::to_string(frameThreads);
}

namespace {

// x265's average-bit-rate control knows nothing of the picture before its first frames and starts
// them at a quantiser of up to 37: the first second of an export came out some 8 dB below the rest
// (34 dB Y-PSNR where x264 keeps 42). More rate for the first second lets it start near where it
// settles; a ceiling on the quantiser would do the same but overshoots the average by half on
// pictures that need more than it allows. A boost alone made a 20 s movie 9% larger than its
// average rate, so a movie of known length takes it back from the rest. Three times the rate for
// the first second: four, taken back, starved the rest (a zoom's frames fell to 40 dB in a 20 s
// export of the default look) to lift a plain export's first second from 44 to 46 dB; twice left
// that first second at 41 dB (bench_encoder_quality).
constexpr double kFirstSecondBoost = 3;
// The least share of the average rate the rest keeps: a movie of a few seconds boosts its first
// second less.
constexpr double kRestLeast = 0.5;

// The worst frames of an export are the B-frames of a zoom, where the whole picture moves: x265's
// own settings ("faster": four B-frames, B quantisers 1.3 times P's, qcomp 0.6) left them 4.3 dB
// Y-PSNR below H.264's worst frame in a 20 s export of the default look. Two B-frames, B-frames at
// P's quantiser and a quantiser that follows complexity less (which also weakens cutree's pull
// towards the still parts) lift them to 2.5 dB below, mean PSNR 0.2 dB down; no encoding time
// more. Each alone moved the worst frame by 0.4 to 1 dB; qcomp 0.9 with pbratio 1.0 reached 3.0 dB
// below at 1.2 dB less mean PSNR; cutree off, aq-mode 1, b-pyramid off or b-adapt 2 made it
// worse (bench_encoder_quality).
constexpr const char* kOfflineRateControl = ":bframes=2:qcomp=0.8:pbratio=1.0";
// The rate a movie of known length gives x265, as a share of its average rate. x265's own
// feedback pulls every frame towards the rate it was given, so a movie aimed below its average
// only through the zones was pulled back up: aimed here instead, the zones no longer fight that
// feedback, which kept 0.1 to 0.3 dB more on the worst frame at the same file size.
constexpr double kRateAim = 0.95;
// What x265 keeps of the first second's boost: its feedback takes the boost back while it is
// being spent (half a second in, the movie is already half a second of bits ahead), so three
// times the rate came out as 1.8 times in exports of 10 to 30 s, and 2.65 times as 1.62 in one of
// 5 s. Counting the boost at face value left a 10 s export 8% below its average rate and its worst
// frame (the end of a zoom) 3.7 dB below H.264's.
constexpr double kFirstSecondKept = 0.4;
// The zones plan the movie at this share of the rate given, the first second at what x265 spends
// on it. Where the movie ends decides how far x265 misses: while a still desktop stays under the
// rate it keeps lowering the quantiser, and a zoom near the end then costs more than there is time
// to take back; the rest of a 10 or 20 s export came out a tenth of the rate above its zone, that
// of a 30 s one a little below. x265 with one frame thread (two processors) spends a little more.
// At 0.92 exports of the default look of 10 and 20 s came to 0.975 to 0.997 of their average rate
// on all processors and on two, their worst frames 2.4 to 3.1 dB below H.264's; 0.93 took the 10 s
// one on two processors 0.4% over its rate (bench_encoder_quality).
constexpr double kZoneAim = 0.92;

std::string multiplier(double b) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", b);
    return text;
}

std::string rateZones(int fps, double seconds) {
    const int first = std::max(fps, 1);
    const std::string firstZone = "0," + std::to_string(first - 1) + ",b=";
    if (!(seconds > 0)) return ":zones=" + firstZone + multiplier(kFirstSecondBoost);
    const double frames = seconds * first;
    const double rest = frames - first;
    if (rest < 1) return {};  // a second or less: nothing to take the boost back from
    const double budget = kZoneAim * frames;
    // The first second's boost as x265 spends it, in frames of the average rate.
    const auto spent = [first](double boost) { return (1 + kFirstSecondKept * (boost - 1)) * first; };
    const double boost =
        std::min(kFirstSecondBoost, 1 + ((budget - kRestLeast * rest) / first - 1) / kFirstSecondKept);
    if (boost <= 1) return {};
    const double back = (budget - spent(boost)) / rest;
    return ":zones=" + firstZone + multiplier(boost) + "/" + std::to_string(first) + "," +
           std::to_string(std::max(first, int(std::ceil(frames)) - 1)) + ",b=" + multiplier(back);
}

// x265 takes its rate in whole kilobits per second, as the library gives it the codec's rate.
std::string aimedRate(std::int64_t bitRate, double seconds) {
    if (bitRate <= 0 || !(seconds > 0)) return {};
    return ":bitrate=" + std::to_string(std::max<std::int64_t>(1, std::llround(kRateAim * double(bitRate) / 1000)));
}

}  // namespace

std::string x265Params(unsigned cpus, bool realTime, int fps, double seconds, std::int64_t bitRate) {
    std::string params = "log-level=error:" + x265ThreadParams(cpus);
    if (!realTime) params += kOfflineRateControl + aimedRate(bitRate, seconds) + rateZones(fps, seconds);
    return params;
}

VideoEncoder::VideoEncoder(const VideoSettings& settings, bool realTime)
    : enc_(openVideoEncoder(settings, realTime)), realTime_(realTime) {}

std::optional<std::int64_t> VideoEncoder::place(MediaTime time, const SessionTiming& timing) const {
    if (!time.isNumeric()) return std::nullopt;
    const MediaTime rel = timing.relative(time);
    if (rel < MediaTime::zero() || timing.isPastEnd(time)) return std::nullopt;
    const std::int64_t pts = toAvTime(rel, kVideoTimeBase);
    if (held_ && pts <= held_->pts) return std::nullopt;  // a frame must come after the one before it
    return pts;
}

void VideoEncoder::append(const SampleBuffer& s, const SessionTiming& timing, const PacketSink& sink) {
    if (!s.imageBuffer()) return;
    const auto pts = place(s.presentationTime(), timing);
    if (!pts) return;
    if (!converter_) converter_.emplace(enc_->width, enc_->height);
    take(*pts, s.duration(), converter_->convert(s.imageBuffer()), sink);
}

void VideoEncoder::append(MediaTime time, MediaTime duration, AvFramePtr picture, const SessionTiming& timing,
                          const PacketSink& sink) {
    if (!picture) return;
    if (picture->width != enc_->width || picture->height != enc_->height || picture->format != enc_->pix_fmt)
        throw MediaError(MediaError::Kind::cannotEncode, "a converted video frame does not fit the encoder");
    const auto pts = place(time, timing);
    if (!pts) return;
    take(*pts, duration, std::move(picture), sink);
}

void VideoEncoder::take(std::int64_t pts, MediaTime duration, AvFramePtr picture, const PacketSink& sink) {
    std::int64_t hint = 0;
    if (duration.isNumeric() && duration > MediaTime::zero()) hint = toAvTime(duration, kVideoTimeBase);
    // The frame before this one now knows how long it lasts.
    if (held_) {
        if (held_->picture)
            encode(*held_, pts - held_->pts, sink);
        else
            settle(held_->pts, pts - held_->pts);
    }
    held_ = Held{pts, hint, std::move(picture)};
    // Held here, the picture would be one more whole frame in flight between the drawing and the
    // encoder (12 MB at 4K). A live encoder hands its packets out at once, before the next frame
    // could correct the duration, so its frames still wait.
    if (!realTime_ && hint > 0) {
        encode(*held_, hint, sink);
        held_->picture.reset();
    }
}

void VideoEncoder::settle(std::int64_t pts, std::int64_t duration) {
    auto it = durations_.find(pts);
    if (it != durations_.end()) it->second = duration;
}

VideoFrameConverter::VideoFrameConverter(int width, int height) : width_(width), height_(height) {
    const int bytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, kFrameAlign);
    if (bytes <= 0) throw MediaError(MediaError::Kind::cannotEncode, "could not size a video frame of " + std::to_string(width) + "×" +
                                     std::to_string(height));
    pool_.reset(av_buffer_pool_init(std::size_t(bytes), av_buffer_alloc));
    if (!pool_) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for video frames");
}

AvFramePtr VideoFrameConverter::convert(std::shared_ptr<const PixelBuffer> image) {
    if (!image) throw MediaError(MediaError::Kind::cannotEncode, "a video frame without a picture");
    const PixelBuffer& img = *image;
    if (img.format() != PixelFormat::yuv420 || img.width() != width_ || img.height() != height_) return convert(img);
    AvFramePtr frame = makeFrame();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width_;
    frame->height = height_;
    auto* keep = new std::shared_ptr<const PixelBuffer>(std::move(image));
    const std::size_t bytes = std::size_t(img.plane(2) - img.plane(0)) +
                              std::size_t(img.planeStride(2)) * std::size_t(img.planeHeight(2));
    // The encoder only reads the planes; the buffer reference owns the picture's share.
    frame->buf[0] = av_buffer_create(
        const_cast<std::uint8_t*>(img.plane(0)), bytes,
        [](void* opaque, std::uint8_t*) { delete static_cast<std::shared_ptr<const PixelBuffer>*>(opaque); }, keep,
        AV_BUFFER_FLAG_READONLY);
    if (frame->buf[0] == nullptr) {
        delete keep;
        throw MediaError(MediaError::Kind::outOfMemory, "out of memory for a video frame");
    }
    for (int i = 0; i < 3; ++i) {
        frame->data[i] = const_cast<std::uint8_t*>(img.plane(i));
        frame->linesize[i] = int(img.planeStride(i));
    }
    return frame;
}

AvFramePtr VideoFrameConverter::convert(const PixelBuffer& img) {
    // The encoder gets limited-range BT.709, as its stream is tagged (and as yuv420 pictures are).
    const PictureFormat from = img.format() == PixelFormat::bgra
                                   ? PictureFormat{img.width(), img.height(), AV_PIX_FMT_BGRA}
                                   : PictureFormat{img.width(), img.height(), AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709,
                                                   AVCOL_RANGE_MPEG};
    if (!scaler_.prepare(from, {width_, height_, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG}))
        throw MediaError(MediaError::Kind::cannotEncode, "could not prepare the colour conversion for the video encoder");
    AvFramePtr frame = makeFrame();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width_;
    frame->height = height_;
    frame->buf[0] = av_buffer_pool_get(pool_.get());
    if (frame->buf[0] == nullptr) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for a video frame");
    avCheck(av_image_fill_arrays(frame->data, frame->linesize, frame->buf[0]->data, AV_PIX_FMT_YUV420P, width_,
                                 height_, kFrameAlign),
            "could not lay out a video frame", MediaError::Kind::cannotEncode);
    const std::uint8_t* src[4] = {img.plane(0), nullptr, nullptr, nullptr};
    int srcStride[4] = {static_cast<int>(img.planeStride(0)), 0, 0, 0};
    for (int i = 1; i < img.planeCount(); ++i) {
        src[i] = img.plane(i);
        srcStride[i] = static_cast<int>(img.planeStride(i));
    }
    scaler_.scale(src, srcStride, frame->data, frame->linesize);
    return frame;
}

void VideoEncoder::encode(Held& h, std::int64_t duration, const PacketSink& sink) {
    h.picture->pts = h.pts;
    h.picture->pict_type = AV_PICTURE_TYPE_NONE;
    durations_[h.pts] = duration;
    send(h.picture.get(), sink);
}

void VideoEncoder::send(const AVFrame* frame, const PacketSink& sink) {
    encodeAndHandOn(*enc_, frame, sink, [this](AVPacket& pkt) {
        auto it = durations_.find(pkt.pts);
        if (it != durations_.end()) {
            pkt.duration = it->second;
            durations_.erase(it);
        }
    });
}

void VideoEncoder::finish(const SessionTiming& timing, const PacketSink& sink) {
    if (held_) {
        std::int64_t end;
        if (timing.hasEnd()) {
            end = timing.length(kVideoTimeBase);
        } else if (held_->hintDuration > 0) {
            end = held_->pts + held_->hintDuration;
        } else {
            end = held_->pts + kVideoTimeBase.den / std::max(1, enc_->framerate.num);
        }
        if (end > held_->pts) {
            if (held_->picture)
                encode(*held_, end - held_->pts, sink);
            else
                settle(held_->pts, end - held_->pts);
        }
        held_.reset();
    }
    send(nullptr, sink);
}

}  // namespace cvl
