#include "media/composition/SourceDecoders.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "media/AvTime.h"
#include "base/Cpus.h"
#include "base/MediaError.h"
#include "media/MediaInput.h"

namespace cvl::detail {

namespace {

// The picture size for a fraction of a frame's size: each side rounded up to an even number (a
// hair of rounding in the fraction does not cost a pixel, and swscale's fast paths want even
// sizes: an odd width costs three times as much). Enlarged, each side is at most the largest
// picture a frame may have.
PixelSize scaledSize(PixelSize stored, double scale) {
    constexpr double kLargest = 16384;
    if (!(scale > 0 && scale != 1 && std::isfinite(scale))) return stored;
    auto side = [&](int whole) {
        const int wanted = int(std::ceil(std::min(whole * scale, kLargest) - 1e-6));
        return std::clamp(wanted + wanted % 2, 2, scale < 1 ? whole : int(kLargest));
    };
    return {side(stored.width), side(stored.height)};
}

// The part of a frame to convert: `wanted` cut to the frame and grown to whole chroma samples (a
// plane pointer can only start at one), the whole frame when empty or when the format's planes
// cannot be offset (bit-packed or hardware pictures).
PixelRect regionOf(const AVFrame& frame, PixelRect wanted) {
    const PixelRect whole{0, 0, frame.width, frame.height};
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame.format));
    if (wanted.isEmpty() || desc == nullptr || (desc->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL)))
        return whole;
    const PixelRect cut = wanted.intersected(whole);
    if (cut.isEmpty()) return whole;
    auto span = [](int at, int length, int whole, int step) {
        int a = at / step * step;
        int b = std::min((at + length + step - 1) / step * step, whole);
        return std::pair{a, b - a};
    };
    const auto [x, w] = span(cut.x, cut.width, frame.width, 1 << desc->log2_chroma_w);
    const auto [y, h] = span(cut.y, cut.height, frame.height, 1 << desc->log2_chroma_h);
    return {x, y, w, h};
}

// Frames a hair later than the asked time still count as "at" it: composition times and frame
// times come through different rational clocks and meet only up to rounding.
constexpr double kTimeSlack = 50e-6;

// A time this far past the last frame (or three frame durations, if longer) is past the media's
// end rather than inside the last frame's display time.
constexpr double kRunOutSlack = 0.25;

AvInputFormatPtr openInput(const std::string& path, std::stop_token stop) {
    return openMediaInput(path, MediaInputKind::movie, std::move(stop));
}

// Failures no skipping can mend: memory is gone or the reader was told to stop.
void throwIfFatal(int code, std::string_view what) {
    if (code == AVERROR(ENOMEM) || code == AVERROR_EXIT) avCheck(code, what);
}

// One more damaged packet or frame; true when so many came in a row that the rest of the stream
// is given up (it then ends there).
bool giveUpAfter(Damage& damage) {
    ++damage.skipped;
    return ++damage.consecutiveFailures >= Damage::kGiveUp;
}

// Containers such as MP4 describe their streams in the header; probing them further decodes
// frames, which is most of the time a reader takes to show its first frame. Only a stream whose
// header says too little to decode is probed.
// Probing runs at most once per context: FFmpeg's probing a second time after a first one (on a
// damaged file) reads freed state.
void completeStreamInfo(AVFormatContext* format, const AVStream* stream, const std::string& path, bool probed) {
    const AVCodecParameters* p = stream->codecpar;
    const bool described = p->codec_id != AV_CODEC_ID_NONE &&
                           (p->codec_type == AVMEDIA_TYPE_VIDEO ? p->width > 0 && p->height > 0
                                                                : p->sample_rate > 0 && p->ch_layout.nb_channels > 0);
    if (!described && !probed)
        avCheck(avformat_find_stream_info(format, nullptr), "could not read the streams of " + path);
}

AVStream* pickStream(AVFormatContext* format, int index, AVMediaType type, const std::string& path) {
    // Where a container's clock starts (containerTimeOrigin) is the earliest start of all its audio
    // and video streams, as the asset saw them; a stream discarded before probing never learns its
    // start, so such a container is probed whole first.
    const bool originFromAllStreams = format->iformat != nullptr && (format->iformat->flags & AVFMT_TS_DISCONT);
    const bool probed = originFromAllStreams || format->nb_streams == 0 || index >= int(format->nb_streams);
    if (probed) avCheck(avformat_find_stream_info(format, nullptr), "could not read the streams of " + path);
    if (index < 0 || unsigned(index) >= format->nb_streams || format->streams[index]->codecpar->codec_type != type) {
        throw MediaError(MediaError::Kind::noTrack, std::string("there is no ") + (type == AVMEDIA_TYPE_VIDEO ? "video" : "audio") + " track " +
                         std::to_string(index) + " in " + path);
    }
    // Everything else is skipped by the demuxer instead of being read and dropped by us.
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (int(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
    }
    completeStreamInfo(format, format->streams[index], path, probed);
    return format->streams[index];
}

// Reads the next packet and, when it belongs to the stream, hands it to the decoder. False at the
// end of the usable file. A damaged packet, or a stretch of the file that cannot be read, loses
// its frames, not the whole read; a file cut short ends where it was cut.
bool feedDecoder(AVFormatContext* format, AVCodecContext* codec, AVPacket* packet, int streamIndex,
                 const std::string& what, Damage& damage) {
    const int read = av_read_frame(format, packet);
    if (read == AVERROR_EOF) return false;
    if (read < 0) {
        throwIfFatal(read, "could not read the " + what);
        if (giveUpAfter(damage)) return false;
        return !(format->pb != nullptr && avio_feof(format->pb));
    }
    if (packet->stream_index == streamIndex) {
        const int sent = avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            throwIfFatal(sent, "could not decode the " + what);
            if (giveUpAfter(damage)) return false;
        }
    } else {
        av_packet_unref(packet);
    }
    return true;
}

// Sends the end of input to the decoder; sending it again is no failure.
void drainDecoder(AVCodecContext* codec, std::string_view what) {
    const int sent = avcodec_send_packet(codec, nullptr);
    if (sent < 0 && sent != AVERROR_EOF) throwIfFatal(sent, what);
}

AvCodecContextPtr openDecoder(AVStream* stream, const std::string& path, DecoderThreads threads = {}) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) throw MediaError(MediaError::Kind::cannotDecode, "no decoder for the format of " + path);
    AvCodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for a decoder");
    avCheck(avcodec_parameters_to_context(context.get(), stream->codecpar), "could not set up the decoder for " + path);
    context->pkt_timebase = stream->time_base;
    if (threads.slices) {
        context->thread_count = threads.count > 0 ? threads.count : int(usableCpus());
        context->thread_type = FF_THREAD_SLICE;
    } else {
        context->thread_count = std::max(threads.count, 0);  // 0: FFmpeg picks one per core
        context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    avCheck(avcodec_open2(context.get(), codec, nullptr), "could not open the decoder for " + path);
    return context;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Video

VideoSourceDecoder::VideoSourceDecoder(const std::string& path, int streamIndex, std::stop_token stop,
                                       DecoderThreads threads, bool fullChroma)
    : format_(openInput(path, std::move(stop))),
      pictures_(std::make_shared<FramePictures>(fullChroma)),
      packet_(makePacket()),
      streamIndex_(streamIndex) {
    stream_ = pickStream(format_.get(), streamIndex, AVMEDIA_TYPE_VIDEO, path);
    // A frame thread holds a picture of its own: one per core for a webcam-sized movie holds tens
    // of megabytes to decode at hundreds of frames a second, which two threads already do.
    const AVCodecParameters* p = stream_->codecpar;
    if (!threads.slices && threads.count == 0 && p->width > 0 && p->height > 0 &&
        std::int64_t(p->width) * p->height <= 1280 * 720)
        threads.count = 2;
    codec_ = openDecoder(stream_, path, threads);
    origin_ = containerTimeOrigin(format_.get()).seconds();
    const AVRational rate = stream_->avg_frame_rate.num > 0 ? stream_->avg_frame_rate : stream_->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) nominalFrameDuration_ = std::clamp(av_q2d(av_inv_q(rate)), 0.001, 1.0);
}

VideoSourceDecoder::~VideoSourceDecoder() = default;

double VideoSourceDecoder::frameTime(const AVFrame& frame) const {
    std::int64_t ts = frame.best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) ts = frame.pts;
    if (ts == AV_NOPTS_VALUE) return currentTime_;
    return double(ts) * av_q2d(stream_->time_base) - origin_;
}

bool VideoSourceDecoder::decodeNext(AvFramePtr& out) {
    if (!out) out = makeFrame();
    for (;;) {
        if (decoderDrained_) return false;
        const int got = avcodec_receive_frame(codec_.get(), out.get());
        if (got == 0) {
            damage_.consecutiveFailures = 0;
            // Decoded, but with parts of the picture concealed.
            if (out->decode_error_flags != 0 || (out->flags & AV_FRAME_FLAG_CORRUPT)) ++damage_.skipped;
            return true;
        }
        if (got == AVERROR_EOF) {
            decoderDrained_ = true;
            return false;
        }
        if (got != AVERROR(EAGAIN)) {
            throwIfFatal(got, "could not decode a video frame");
            if (giveUpAfter(damage_)) {
                decoderDrained_ = true;
                return false;
            }
            continue;
        }
        // The decoder wants input.
        if (interrupt_.stop_requested()) throw DecodeInterrupted{};
        if (demuxEnded_) {
            drainDecoder(codec_.get(), "could not finish decoding the video");
            continue;
        }
        if (!feedDecoder(format_.get(), codec_.get(), packet_.get(), streamIndex_, "video", damage_))
            demuxEnded_ = true;
    }
}

void VideoSourceDecoder::decodePending() {
    try {
        if (decodeNext(pending_)) {
            pendingTime_ = frameTime(*pending_);
            if (pending_->key_frame) {
                if (lastKeyTime_ >= 0 && pendingTime_ > lastKeyTime_)
                    keySpan_ = std::max(keySpan_, pendingTime_ - lastKeyTime_);
                lastKeyTime_ = pendingTime_;
            }
        } else {
            pending_.reset();
        }
    } catch (...) {
        // The frame was emptied by the decoder; an interrupted decoder goes on from here later.
        pending_.reset();
        throw;
    }
}

void VideoSourceDecoder::seekTo(double seconds) {
    // Landing on the key frame at or before the target; decoding forward does the rest. Demuxers
    // that seek by byte position (MPEG-TS) may land past that key frame, or past the last one, and
    // the decoder then shows nothing before the next key frame; so the first frame decoded is read
    // here, and when it lies after the target the seek goes further back, down to the start.
    for (double back = 0;; back = back == 0 ? 1 : back * 2) {
        const double at = seconds - back;
        ++seeks_;
        const std::int64_t target = at <= 0 ? std::numeric_limits<std::int64_t>::min()
                                            : std::int64_t(std::floor((at + origin_) / av_q2d(stream_->time_base)));
        if (av_seek_frame(format_.get(), streamIndex_, target, AVSEEK_FLAG_BACKWARD) < 0) {
            avCheck(av_seek_frame(format_.get(), streamIndex_, std::numeric_limits<std::int64_t>::min(),
                                  AVSEEK_FLAG_BACKWARD),
                    "could not seek in the video");
        }
        avcodec_flush_buffers(codec_.get());
        demuxEnded_ = false;
        decoderDrained_ = false;
        lastKeyTime_ = -1;
        current_.reset();
        ++currentSerial_;
        lost_ = true;
        decodePending();
        lost_ = false;
        if (at <= 0 || (pending_ && pendingTime_ <= seconds + kTimeSlack)) return;
    }
}

void VideoSourceDecoder::advanceTo(double seconds) {
    const bool backwards = current_ && seconds + kTimeSlack < currentTime_;
    const double seekAhead = keySpan_ > 0 ? std::min(kSeekAhead, keySpan_ + nominalFrameDuration_) : kSeekAhead;
    const bool farAhead = current_ && seconds - currentTime_ > seekAhead &&
                          !(pending_ && pendingTime_ <= seconds + kTimeSlack && seconds - pendingTime_ <= seekAhead);
    const bool freshFarIn = !current_ && !pending_ && !decoderDrained_ && seconds > kSeekAhead;
    if (backwards || farAhead || freshFarIn || lost_) seekTo(seconds);

    if (!pending_ && !decoderDrained_) decodePending();
    // Always show something once decoding has started: the first frame stands in for times before it.
    if (!current_ && pending_) {
        current_ = std::move(pending_);
        currentTime_ = pendingTime_;
        ++currentSerial_;
        decodePending();
    }
    while (pending_ && pendingTime_ <= seconds + kTimeSlack) {
        std::swap(current_, pending_);
        currentTime_ = pendingTime_;
        ++currentSerial_;
        decodePending();
    }
    // Past the last frame by more than a few frame durations: the media ran out early.
    heldPastEnd_ = current_ && !pending_ && decoderDrained_ &&
                   seconds > currentTime_ + std::max(3 * nominalFrameDuration_, kRunOutSlack);
}

std::shared_ptr<const PixelBuffer> VideoSourceDecoder::frameAt(double seconds, double scale, PixelRect region) {
    advanceTo(seconds);
    if (!current_) return nullptr;  // the track has no decodable frame
    FramePictures::Picture shown = pictures_->picture(*current_, currentSerial_, scale, region);
    currentRegion_ = shown.region;
    return std::move(shown.picture);
}

VideoSourceDecoder::Decoded VideoSourceDecoder::decodedAt(double seconds) {
    advanceTo(seconds);
    if (!current_) return {};
    AvFramePtr frame(av_frame_clone(current_.get()));
    if (!frame) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for a video frame");
    return {std::move(frame), currentSerial_};
}

PixelSize VideoSourceDecoder::storedSize() const {
    if (current_) return {current_->width, current_->height};
    return {stream_->codecpar->width, stream_->codecpar->height};
}

// ---------------------------------------------------------------------------------------------
// Pictures

FramePictures::FramePictures(bool fullChroma)
    : scaler_("could not convert a video frame", fullChroma ? Scaler::Quality::videoFullChroma : Scaler::Quality::video,
              converterThreads()),
      placer_("could not convert a video frame", Scaler::Quality::video, converterThreads()) {}

void FramePictures::scaleInto(const AVFrame& frame, PixelBuffer& to, PixelRect area) {
    if (to.format() != PixelFormat::yuv420 || area.isEmpty() || area.x % 2 != 0 || area.y % 2 != 0 ||
        area.width % 2 != 0 || area.height % 2 != 0 || area.x < 0 || area.y < 0 || area.right() > to.width() ||
        area.bottom() > to.height())
        throw MediaError(MediaError::Kind::misuse, "a frame is scaled only into whole chroma samples of a 4:2:0 frame");
    if (!placer_.prepare(PictureFormat::of(frame),
                         {area.width, area.height, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG}))
        throw MediaError(MediaError::Kind::cannotDecode, "could not set up the picture converter");
    AvFramePtr target = makeFrame();
    target->format = AV_PIX_FMT_YUV420P;
    target->width = area.width;
    target->height = area.height;
    for (int i = 0; i < 3; ++i) {
        const int shift = i == 0 ? 0 : 1;
        target->data[i] = to.plane(i) + std::ptrdiff_t(area.y >> shift) * to.planeStride(i) + (area.x >> shift);
        target->linesize[i] = int(to.planeStride(i));
    }
    // The converter wants counted buffers; this one only borrows the frame's memory.
    target->buf[0] = av_buffer_create(to.data(), 1, [](void*, std::uint8_t*) {}, nullptr, 0);
    if (target->buf[0] == nullptr) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for a picture");
    placer_.scale(frame, *target);
}

FramePictures::Picture FramePictures::picture(const AVFrame& frame, std::uint64_t serial, double scale,
                                              PixelRect region) {
    const PixelRect part = regionOf(frame, region);
    const PixelSize size = scaledSize({part.width, part.height}, scale);
    if (last_.picture && serial_ == serial && last_.picture->width() == size.width &&
        last_.picture->height() == size.height && last_.region == part)
        return last_;
    // Let go first: a failed conversion must not leave the old frame's picture standing for this one.
    last_ = {};
    std::shared_ptr<const PixelBuffer> picture;
    if (part == PixelRect{0, 0, frame.width, frame.height}) {
        picture = convert(frame, size);
    } else {
        // The part's planes within the frame's own buffers: nothing is copied.
        if (!view_) view_ = makeFrame();
        avCheck(av_frame_ref(view_.get(), &frame), "out of memory for a video frame");
        view_->crop_left = std::size_t(part.x);
        view_->crop_top = std::size_t(part.y);
        view_->crop_right = std::size_t(frame.width - part.right());
        view_->crop_bottom = std::size_t(frame.height - part.bottom());
        const int cropped = av_frame_apply_cropping(view_.get(), AV_FRAME_CROP_UNALIGNED);
        try {
            if (cropped < 0 || view_->width != part.width || view_->height != part.height)
                throw MediaError(MediaError::Kind::cannotDecode, "could not cut the part of a video frame that is shown");
            picture = convert(*view_, size);
        } catch (...) {
            av_frame_unref(view_.get());
            throw;
        }
        av_frame_unref(view_.get());
    }
    serial_ = serial;
    last_ = {std::move(picture), part};
    return last_;
}

// Colour conversion of a 1080p frame is a few milliseconds on one core; slices share it.
int FramePictures::converterThreads() { return std::clamp<int>(int(usableCpus()) / 2, 1, 4); }

std::shared_ptr<const PixelBuffer> FramePictures::convert(const AVFrame& frame, PixelSize size) {
    // A stream may change size or format midway; the converter follows the frames.
    if (!scaler_.prepare(PictureFormat::of(frame), {size.width, size.height, AV_PIX_FMT_BGRA}))
        throw MediaError(MediaError::Kind::cannotDecode, "could not set up the picture converter");
    // The size follows the part shown, which changes with every frame of a zoom: the pool reuses
    // its buffers' memory across sizes instead of a new pool, and new memory, for every frame.
    if (!pool_) pool_ = PixelBufferPool::make(size.width, size.height, 6);
    auto picture = pool_->acquire(size.width, size.height);
    AvFramePtr target = makeFrame();
    target->format = AV_PIX_FMT_BGRA;
    target->width = size.width;
    target->height = size.height;
    target->data[0] = picture->data();
    target->linesize[0] = int(picture->stride());
    // The converter wants counted buffers; this one only borrows the picture's memory.
    target->buf[0] = av_buffer_create(
        picture->data(), std::size_t(picture->stride()) * std::size_t(size.height), [](void*, std::uint8_t*) {},
        nullptr, 0);
    if (target->buf[0] == nullptr) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for a picture");
    scaler_.scale(frame, *target);
    return picture;
}

// ---------------------------------------------------------------------------------------------
// Audio

AudioSourceReader::AudioSourceReader(const std::string& path, int streamIndex, std::stop_token stop)
    : format_(openInput(path, std::move(stop))), packet_(makePacket()), frame_(makeFrame()), streamIndex_(streamIndex) {
    stream_ = pickStream(format_.get(), streamIndex, AVMEDIA_TYPE_AUDIO, path);
    codec_ = openDecoder(stream_, path);
    origin_ = containerTimeOrigin(format_.get()).seconds();
}

AudioSourceReader::~AudioSourceReader() = default;

void AudioSourceReader::seek(double seconds) {
    const std::int64_t target = std::llround(seconds * kRate);
    if (target == position_ && (fifoPlaced_ || position_ == 0)) return;
    const std::int64_t fifoEnd = fifoStart_ + std::int64_t(fifo_.size() / kChannels);
    if (fifoPlaced_ && target >= position_ && target <= fifoEnd + kRate / 10) {
        // Close ahead: reading on and dropping is cheaper and exact.
        position_ = target;
        return;
    }
    const std::int64_t ts =
        std::int64_t(std::floor((std::max(0.0, seconds - 0.1) + origin_) / av_q2d(stream_->time_base)));
    if (av_seek_frame(format_.get(), streamIndex_, ts, AVSEEK_FLAG_BACKWARD) < 0) {
        avCheck(
            av_seek_frame(format_.get(), streamIndex_, std::numeric_limits<std::int64_t>::min(), AVSEEK_FLAG_BACKWARD),
            "could not seek in the sound");
    }
    avcodec_flush_buffers(codec_.get());
    swr_.reset();
    ended_ = false;
    fifo_.clear();
    fifoPlaced_ = false;
    position_ = target;
}

bool AudioSourceReader::refill() {
    for (;;) {
        if (ended_) return false;
        const int got = avcodec_receive_frame(codec_.get(), frame_.get());
        if (got == 0) {
            damage_.consecutiveFailures = 0;
            if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT)) ++damage_.skipped;
            break;
        }
        if (got == AVERROR_EOF) {
            ended_ = true;
            return false;
        }
        if (got != AVERROR(EAGAIN)) {
            throwIfFatal(got, "could not decode the sound");
            if (giveUpAfter(damage_)) {
                ended_ = true;
                return false;
            }
            continue;
        }
        if (!feedDecoder(format_.get(), codec_.get(), packet_.get(), streamIndex_, "sound", damage_))
            drainDecoder(codec_.get(), "could not finish decoding the sound");
    }

    if (!swr_) {
        SwrContext* raw = nullptr;
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        AVChannelLayout in{};
        if (frame_->ch_layout.nb_channels > 0) {
            avCheck(av_channel_layout_copy(&in, &frame_->ch_layout), "could not read the sound's channels");
        } else {
            av_channel_layout_default(&in, std::max(1, codec_->ch_layout.nb_channels));
        }
        if (in.order == AV_CHANNEL_ORDER_UNSPEC) {
            const int n = in.nb_channels;
            av_channel_layout_uninit(&in);
            av_channel_layout_default(&in, n);
        }
        const int made = swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_FLT, kRate, &in,
                                             AVSampleFormat(frame_->format), frame_->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&in);
        avCheck(made, "could not set up the sound converter");
        swr_.reset(raw);
        avCheck(swr_init(swr_.get()), "could not set up the sound converter");
    }

    if (!fifoPlaced_) {
        std::int64_t ts = frame_->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) ts = frame_->pts;
        const double start = ts == AV_NOPTS_VALUE ? 0.0 : double(ts) * av_q2d(stream_->time_base) - origin_;
        fifoStart_ = std::llround(start * kRate);
        fifoPlaced_ = true;
        fifo_.clear();
    }
    const int capacity = swr_get_out_samples(swr_.get(), frame_->nb_samples);
    const std::size_t old = fifo_.size();
    fifo_.resize(old + std::size_t(std::max(capacity, 0)) * kChannels);
    std::uint8_t* out = reinterpret_cast<std::uint8_t*>(fifo_.data() + old);
    const int converted = swr_convert(swr_.get(), &out, capacity,
                                      const_cast<const std::uint8_t**>(frame_->extended_data), frame_->nb_samples);
    av_frame_unref(frame_.get());
    if (converted < 0) {
        fifo_.resize(old);
        avCheck(converted, "could not convert the sound");
    }
    fifo_.resize(old + std::size_t(converted) * kChannels);
    return true;
}

std::size_t AudioSourceReader::read(float* out, std::size_t frames) {
    std::size_t done = 0;
    while (done < frames) {
        if (fifoPlaced_) {
            const std::int64_t available = fifoStart_ + std::int64_t(fifo_.size() / kChannels);
            if (position_ < fifoStart_) {
                // A gap before the first decoded sample (a track that starts late): silence.
                const std::size_t n =
                    std::size_t(std::min<std::int64_t>(fifoStart_ - position_, std::int64_t(frames - done)));
                std::fill_n(out + done * kChannels, n * kChannels, 0.0f);
                done += n;
                position_ += std::int64_t(n);
                continue;
            }
            if (position_ < available) {
                const std::size_t offset = std::size_t(position_ - fifoStart_);
                const std::size_t n = std::min<std::size_t>(std::size_t(available - position_), frames - done);
                std::memcpy(out + done * kChannels, fifo_.data() + offset * kChannels, n * kChannels * sizeof(float));
                done += n;
                position_ += std::int64_t(n);
                continue;
            }
            // Everything decoded so far is used up: drop it and keep the clock running.
            fifoStart_ = available;
            fifo_.clear();
        }
        if (!refill()) break;
    }
    return done;
}

}  // namespace cvl::detail
