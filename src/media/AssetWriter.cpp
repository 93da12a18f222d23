#include "media/AssetWriter.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "media/AvTime.h"
#include "media/Dispatch.h"
#include "media/Ffmpeg.h"

namespace cvl {

namespace {

// Every video track counts in 1/90000 s: exact for 24, 25, 30, 50, 60 and 120 fps, for NTSC rates
// and for the timescales 600 and 6000 in which recordings and compositions are timed.
constexpr AVRational kVideoTimeBase{1, 90000};

// Queue depths. A real-time video queue of 16 frames rides out a quarter second of encoder stall at
// 60 fps before frames are dropped, but holds no more than about 160 MB of pictures (4 frames at
// 4K); other inputs only need enough to keep the encoder busy.
constexpr std::size_t kRealTimeVideoQueue = 16;
constexpr std::size_t kRealTimeVideoQueueBytes = std::size_t(160) << 20;
constexpr std::size_t kRealTimeAudioQueue = 256;
constexpr std::size_t kOfflineVideoQueue = 4;
constexpr std::size_t kOfflineAudioQueue = 64;

// Sound whose time stamp is within this of where the previous buffer ended counts as continuous;
// a larger gap is filled with silence and an overlap is cut, so sound stays in step with video.
constexpr int kAudioSlackMs = 25;
// Encoded sound trails the newest received sound by this much, so that a session end set after
// the last buffers arrived can still cut the track exactly. A live source's end is the moment it
// stops, after all its sound, so it needs little: what is held back is lost when the process dies.
constexpr int kAudioHoldBackMs = 500;
constexpr int kLiveAudioHoldBackMs = 100;

}  // namespace

const char* videoEncoderPreset(VideoCodec codec, bool realTime) {
    // x264's "superfast" still uses CABAC and 8×8 transforms (so the stream stays High profile)
    // at about half the cost of "veryfast"; x265 is slower, so even its offline preset leans fast.
    if (codec == VideoCodec::h264) return realTime ? "superfast" : "medium";
    return realTime ? "ultrafast" : "faster";
}

namespace {

std::string codecName(VideoCodec c) { return c == VideoCodec::h264 ? "H.264" : "HEVC"; }

void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

struct AvAudioFifoFree {
    void operator()(AVAudioFifo* f) const noexcept { av_audio_fifo_free(f); }
};
using AvAudioFifoPtr = std::unique_ptr<AVAudioFifo, AvAudioFifoFree>;

AvCodecContextPtr openVideoEncoder(const VideoSettings& s, bool realTime) {
    if (s.width <= 0 || s.height <= 0 || s.width % 2 != 0 || s.height % 2 != 0)
        throw MediaError("the video size " + std::to_string(s.width) + "×" + std::to_string(s.height) +
                         " cannot be encoded: width and height must be even and positive");
    const char* name = s.codec == VideoCodec::h264 ? "libx264" : "libx265";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) throw MediaError("the " + codecName(s.codec) + " encoder is not available");
    AvCodecContextPtr enc(avcodec_alloc_context3(codec));
    if (!enc) throw MediaError("out of memory for the " + codecName(s.codec) + " encoder");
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
    if (s.codec == VideoCodec::h264) {
        av_dict_set(&opts, "preset", videoEncoderPreset(s.codec, realTime), 0);
        av_dict_set(&opts, "profile", "high", 0);
        // Frames the encoder holds are lost when a live recording dies: no look-ahead and slice
        // threads instead of frame threads keep its delay to a frame or two (x264's default at
        // "superfast" is a dozen).
        if (realTime) av_dict_set(&opts, "tune", "zerolatency", 0);
    } else {
        av_dict_set(&opts, "preset", videoEncoderPreset(s.codec, realTime), 0);
        av_dict_set(&opts, "x265-params", "log-level=error", 0);
        // The library's default of one thread would give x265 a single frame thread; 0 lets it
        // size its frame threads and pool from the processors, as the ffmpeg tool does.
        enc->thread_count = 0;
    }
    const int rc = avcodec_open2(enc.get(), codec, &opts);
    av_dict_free(&opts);
    avCheck(rc, "could not open the " + codecName(s.codec) + " encoder");
    return enc;
}

AvCodecContextPtr openAudioEncoder(const AudioSettings& s) {
    if (s.channels < 1 || s.channels > 2)
        throw MediaError("AAC sound needs 1 or 2 channels, not " + std::to_string(s.channels));
    if (s.sampleRate <= 0) throw MediaError("invalid sound sample rate " + std::to_string(s.sampleRate));
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) throw MediaError("the AAC encoder is not available");
    AvCodecContextPtr enc(avcodec_alloc_context3(codec));
    if (!enc) throw MediaError("out of memory for the AAC encoder");
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->sample_rate = s.sampleRate;
    av_channel_layout_default(&enc->ch_layout, s.channels);
    enc->bit_rate = s.bitRate > 0 ? s.bitRate : 128000;
    enc->time_base = AVRational{1, s.sampleRate};
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    avCheck(avcodec_open2(enc.get(), codec, nullptr), "could not open the AAC encoder");
    return enc;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// State shared by the writer, its inputs' encoder threads and the finishing thread.

struct WriterShared {
    std::filesystem::path url;
    FileType fileType = FileType::quickTimeMovie;
    MediaTime fragmentInterval;
    bool optimizeForNetwork = false;

    struct State {
        AssetWriterStatus status = AssetWriterStatus::unknown;
        std::optional<MediaError> error;
        MediaTime sessionStart;
        MediaTime sessionEnd;
        bool finishing = false;  // finishWriting called: encoders may flush
        bool stopping = false;   // cancelled or failed: encoders stop at once
    };
    mutable std::mutex mutex;
    std::condition_variable changed;
    State state;

    std::mutex muxMutex;
    AvOutputFormatPtr mux;
    bool fileCreated = false;
    // Fragmented (live) movies: packets go straight to the muxer, which keeps each track's
    // packets until the writer cuts a fragment, by the wall clock, so that a still screen or a
    // stalled track never holds the others back. Under muxMutex.
    bool fragmented = false;
    std::chrono::steady_clock::time_point lastFragment;
    std::int64_t fragmentStart = AV_NOPTS_VALUE;  // media time (µs) of the fragment's first packet

    std::vector<std::shared_ptr<AssetWriterInput>> inputs;

    ~WriterShared() { stopInputs(); }

    State snapshot() const {
        std::lock_guard lock(mutex);
        return state;
    }
    bool isWriting() const {
        std::lock_guard lock(mutex);
        return state.status == AssetWriterStatus::writing;
    }

    void fail(const MediaError& error);
    void writePacket(AVPacket* pkt);
    void stopInputs();  // cancel every queue and join every encoder thread
    void joinInputs();  // wait for every encoder thread to end by itself
    void closeFile(bool writeTrailer);
};

// ---------------------------------------------------------------------------------------------

struct AssetWriterInput::Impl {
    AssetWriterInput* self = nullptr;
    VideoSettings video;
    AudioSettings audio;

    // The encoder made by canAdd/add for the current real-time setting, kept until writing.
    mutable AvCodecContextPtr enc;
    mutable bool encRealTime = false;
    mutable std::string openError;

    std::weak_ptr<WriterShared> writerWeak;
    // Set by startWriting: `attached` for producers asking whether writing began, `writer` for the
    // encoder thread (started after it is set).
    std::atomic<bool> attached{false};
    WriterShared* writer = nullptr;
    AVStream* stream = nullptr;
    std::unique_ptr<BoundedQueue<SampleBuffer>> queue;
    std::atomic<bool> finished{false};
    std::jthread thread;

    // Pump registration (requestMediaDataWhenReady).
    std::mutex pumpMutex;
    SerialQueue* pumpQueue = nullptr;
    std::function<void()> pumpBlock;
    std::atomic<bool> pumpScheduled{false};
    std::atomic<std::int64_t> appendCount{0};

    bool ensureEncoder(MediaType type, bool realTime) const {
        if (enc && encRealTime == realTime) return true;
        try {
            enc = type == MediaType::video ? openVideoEncoder(video, realTime) : openAudioEncoder(audio);
            encRealTime = realTime;
            openError.clear();
            return true;
        } catch (const MediaError& e) {
            enc.reset();
            openError = e.what();
            return false;
        }
    }

    bool ready() const {
        if (finished.load() || !queue || !attached.load()) return false;
        return queue->size() < queue->capacity();
    }

    void schedulePump();

    // Encoder thread.
    void run(MediaType type);
    void send(AVFrame* frame);
    void drainPackets();
    void waitForFinishOrStop();

    // Video.
    struct Held {
        std::shared_ptr<const PixelBuffer> image;
        std::int64_t pts = 0;
        std::int64_t hintDuration = 0;
    };
    std::optional<Held> held;
    SwsContextPtr sws;
    int swsW = 0, swsH = 0;
    AvFramePtr yuv;
    std::unordered_map<std::int64_t, std::int64_t> durations;  // pts -> duration, until its packet
    void videoSample(const SampleBuffer& s, const WriterShared::State& st);
    void encodeVideo(const Held& h, std::int64_t duration);
    void finishVideo(const WriterShared::State& st);

    // Audio.
    SwrContextPtr swr;
    AudioFormat swrFormat{};
    bool haveSwrFormat = false;
    AvAudioFifoPtr fifo;
    MediaTime expected = MediaTime::zero();  // where the next sound should start (session time)
    std::int64_t encodedSamples = 0;
    void audioSample(const SampleBuffer& s, const WriterShared::State& st);
    void feed(const std::uint8_t* data, std::int64_t frames, const AudioFormat& f);
    void feedSilence(std::int64_t frames, const AudioFormat& f);
    void encodeAudioFrames(std::int64_t keep);
    std::int64_t holdBack() const {
        return std::int64_t(enc->sample_rate) * (self->realTime_ ? kLiveAudioHoldBackMs : kAudioHoldBackMs) / 1000;
    }
    void finishAudio(const WriterShared::State& st);
};

// ---------------------------------------------------------------------------------------------
// Encoder thread

void AssetWriterInput::Impl::run(MediaType type) {
    nameThisThread(type == MediaType::video ? "cvl.enc.video" : "cvl.enc.audio");
    try {
        while (auto sample = queue->pop()) {
            const auto st = writer->snapshot();
            if (st.stopping) return;
            if (type == MediaType::video) {
                videoSample(*sample, st);
            } else {
                audioSample(*sample, st);
            }
            schedulePump();  // room was made; a pump waiting for it can run again
        }
        waitForFinishOrStop();
        const auto st = writer->snapshot();
        if (st.stopping) return;
        if (type == MediaType::video) {
            finishVideo(st);
        } else {
            finishAudio(st);
        }
    } catch (const MediaError& e) {
        writer->fail(e);
    } catch (const std::exception& e) {
        writer->fail(MediaError(std::string("the movie could not be written: ") + e.what()));
    } catch (...) {
        // Anything else escaping a thread would end the process; it fails the movie instead.
        writer->fail(MediaError("the movie could not be written"));
    }
}

void AssetWriterInput::Impl::waitForFinishOrStop() {
    std::unique_lock lock(writer->mutex);
    writer->changed.wait(lock, [&] { return writer->state.finishing || writer->state.stopping; });
}

void AssetWriterInput::Impl::send(AVFrame* frame) {
    avCheck(avcodec_send_frame(enc.get(), frame), "could not encode the movie");
    drainPackets();
}

void AssetWriterInput::Impl::drainPackets() {
    AvPacketPtr pkt = makePacket();
    for (;;) {
        const int rc = avcodec_receive_packet(enc.get(), pkt.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
        avCheck(rc, "could not encode the movie");
        if (self->type_ == MediaType::video) {
            auto it = durations.find(pkt->pts);
            if (it != durations.end()) {
                pkt->duration = it->second;
                durations.erase(it);
            }
        }
        av_packet_rescale_ts(pkt.get(), enc->time_base, stream->time_base);
        pkt->stream_index = stream->index;
        writer->writePacket(pkt.get());
        av_packet_unref(pkt.get());
    }
}

// --- video ---

void AssetWriterInput::Impl::videoSample(const SampleBuffer& s, const WriterShared::State& st) {
    if (!s.imageBuffer() || !s.presentationTime().isNumeric()) return;
    const MediaTime rel = s.presentationTime() - st.sessionStart;
    if (rel < MediaTime::zero()) return;
    if (st.sessionEnd.isNumeric() && s.presentationTime() >= st.sessionEnd) return;
    const std::int64_t pts = toAvTime(rel, kVideoTimeBase);
    if (held && pts <= held->pts) return;  // a frame must come after the one before it
    std::int64_t hint = 0;
    if (s.duration().isNumeric() && s.duration() > MediaTime::zero()) hint = toAvTime(s.duration(), kVideoTimeBase);
    // The frame before this one now knows how long it lasts.
    if (held) encodeVideo(*held, pts - held->pts);
    held = Held{s.imageBuffer(), pts, hint};
}

void AssetWriterInput::Impl::encodeVideo(const Held& h, std::int64_t duration) {
    const PixelBuffer& img = *h.image;
    if (!sws || swsW != img.width() || swsH != img.height()) {
        sws.reset(sws_getContext(img.width(), img.height(), AV_PIX_FMT_BGRA, enc->width, enc->height,
                                 AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!sws) throw MediaError("could not prepare the colour conversion for the video encoder");
        // Our pictures are full-range sRGB; the encoder gets limited-range BT.709 as tagged.
        sws_setColorspaceDetails(sws.get(), sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709),
                                 0, 0, 1 << 16, 1 << 16);
        swsW = img.width();
        swsH = img.height();
    }
    if (!yuv) {
        yuv = makeFrame();
        yuv->format = AV_PIX_FMT_YUV420P;
        yuv->width = enc->width;
        yuv->height = enc->height;
        avCheck(av_frame_get_buffer(yuv.get(), 0), "out of memory for a video frame");
    }
    // The encoder may still hold the previous frame; then this gives a fresh buffer.
    avCheck(av_frame_make_writable(yuv.get()), "out of memory for a video frame");
    const std::uint8_t* src[4] = {img.data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {static_cast<int>(img.stride()), 0, 0, 0};
    sws_scale(sws.get(), src, srcStride, 0, img.height(), yuv->data, yuv->linesize);
    yuv->pts = h.pts;
    yuv->pict_type = AV_PICTURE_TYPE_NONE;
    durations[h.pts] = duration;
    send(yuv.get());
}

void AssetWriterInput::Impl::finishVideo(const WriterShared::State& st) {
    if (held) {
        std::int64_t end;
        if (st.sessionEnd.isNumeric()) {
            end = toAvTime(st.sessionEnd - st.sessionStart, kVideoTimeBase);
        } else if (held->hintDuration > 0) {
            end = held->pts + held->hintDuration;
        } else {
            end = held->pts + kVideoTimeBase.den / std::max(1, enc->framerate.num);
        }
        if (end > held->pts) encodeVideo(*held, end - held->pts);
        held.reset();
    }
    send(nullptr);
}

// --- audio ---

void AssetWriterInput::Impl::audioSample(const SampleBuffer& s, const WriterShared::State& st) {
    const AudioFormat& f = s.audioFormat();
    std::int64_t frames = s.frameCount();
    if (frames <= 0 || !s.presentationTime().isNumeric()) return;
    const std::uint8_t* data = s.audioBytes().data();
    const int bpf = f.bytesPerFrame();

    MediaTime rel = s.presentationTime() - st.sessionStart;
    // Cut what lies before the session start.
    if (rel < MediaTime::zero()) {
        const std::int64_t skip = (-rel).convertScale(f.sampleRate).value();
        if (skip >= frames) return;
        data += skip * bpf;
        frames -= skip;
        rel = MediaTime::zero();
    }
    // Cut what lies at or after the session end, when it is known already.
    if (st.sessionEnd.isNumeric()) {
        const std::int64_t endIn = (st.sessionEnd - st.sessionStart - rel).convertScale(f.sampleRate).value();
        if (endIn <= 0) return;
        frames = std::min(frames, endIn);
    }
    // Keep sound in step with its time stamps.
    const std::int64_t gap = (rel - expected).convertScale(f.sampleRate).value();
    const std::int64_t slack = std::int64_t(f.sampleRate) * kAudioSlackMs / 1000;
    if (gap > slack) {
        feedSilence(gap, f);
    } else if (gap < -slack) {
        const std::int64_t overlap = -gap;
        if (overlap >= frames) return;
        data += overlap * bpf;
        frames -= overlap;
    }
    feed(data, frames, f);
    encodeAudioFrames(holdBack());
}

void AssetWriterInput::Impl::feed(const std::uint8_t* data, std::int64_t frames, const AudioFormat& f) {
    if (!haveSwrFormat || !(swrFormat == f)) {
        if (haveSwrFormat && swr) {
            // Let the old converter give up what it still holds before the format changes.
            feed(nullptr, 0, swrFormat);
        }
        AVChannelLayout inLayout;
        av_channel_layout_default(&inLayout, f.channels);
        SwrContext* raw = nullptr;
        const AVSampleFormat inFmt = f.sampleFormat == SampleFormat::s16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT;
        int rc = swr_alloc_set_opts2(&raw, &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &inLayout, inFmt,
                                     f.sampleRate, 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        swr.reset(raw);
        avCheck(rc, "could not prepare the sound conversion");
        avCheck(swr_init(swr.get()), "could not prepare the sound conversion");
        swrFormat = f;
        haveSwrFormat = true;
        if (!fifo) {
            fifo.reset(av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, enc->sample_rate));
            if (!fifo) throw MediaError("out of memory for sound");
        }
    }
    const int outMax = static_cast<int>(swr_get_out_samples(swr.get(), static_cast<int>(frames)));
    if (outMax <= 0) return;
    AvFramePtr out = makeFrame();
    out->format = enc->sample_fmt;
    out->nb_samples = outMax;
    avCheck(av_channel_layout_copy(&out->ch_layout, &enc->ch_layout), "out of memory for sound");
    avCheck(av_frame_get_buffer(out.get(), 0), "out of memory for sound");
    const std::uint8_t* in[1] = {data};
    const int got = avCheck(swr_convert(swr.get(), out->data, outMax, data ? in : nullptr, static_cast<int>(frames)),
                            "could not convert the sound");
    if (got > 0 && av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(out->data), got) < got)
        throw MediaError("out of memory for sound");
    if (data) expected = expected + MediaTime(frames, f.sampleRate);
}

void AssetWriterInput::Impl::feedSilence(std::int64_t frames, const AudioFormat& f) {
    // In chunks, so that a long gap costs no more memory than a short one.
    const std::int64_t chunk = f.sampleRate / 10 + 1;
    std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min(frames, chunk) * f.bytesPerFrame()), 0);
    const std::int64_t keep = holdBack();
    while (frames > 0) {
        const std::int64_t n = std::min(frames, chunk);
        feed(zeros.data(), n, f);
        encodeAudioFrames(keep);
        frames -= n;
    }
}

// Encodes whole encoder frames while more than `keep` samples would remain buffered.
void AssetWriterInput::Impl::encodeAudioFrames(std::int64_t keep) {
    if (!fifo) return;
    const int frameSize = enc->frame_size > 0 ? enc->frame_size : 1024;
    while (av_audio_fifo_size(fifo.get()) - frameSize >= keep) {
        AvFramePtr frame = makeFrame();
        frame->format = enc->sample_fmt;
        frame->nb_samples = frameSize;
        frame->sample_rate = enc->sample_rate;
        avCheck(av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout), "out of memory for sound");
        avCheck(av_frame_get_buffer(frame.get(), 0), "out of memory for sound");
        av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->data), frameSize);
        frame->pts = encodedSamples;
        encodedSamples += frameSize;
        send(frame.get());
    }
}

void AssetWriterInput::Impl::finishAudio(const WriterShared::State& st) {
    if (fifo) {
        if (self->realTime_ && st.sessionEnd.isNumeric() && haveSwrFormat) {
            // Live sound that stopped arriving early (a stalled sound server) still lasts to the
            // end, as silence, like a gap in the middle would.
            const MediaTime end = st.sessionEnd - st.sessionStart;
            const std::int64_t missing = (end - expected).convertScale(swrFormat.sampleRate).value();
            if (missing > std::int64_t(swrFormat.sampleRate) * kAudioSlackMs / 1000) feedSilence(missing, swrFormat);
        }
        if (swr) feed(nullptr, 0, swrFormat);  // what the converter still holds
        std::int64_t left = av_audio_fifo_size(fifo.get());
        if (st.sessionEnd.isNumeric()) {
            const std::int64_t endOut = (st.sessionEnd - st.sessionStart).convertScale(enc->sample_rate).value();
            left = std::clamp<std::int64_t>(endOut - encodedSamples, 0, left);
        }
        const int frameSize = enc->frame_size > 0 ? enc->frame_size : 1024;
        const bool smallLast = enc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
        while (left > 0) {
            const int n = static_cast<int>(std::min<std::int64_t>(left, frameSize));
            AvFramePtr frame = makeFrame();
            frame->format = enc->sample_fmt;
            frame->nb_samples = smallLast ? n : frameSize;
            frame->sample_rate = enc->sample_rate;
            avCheck(av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout), "out of memory for sound");
            avCheck(av_frame_get_buffer(frame.get(), 0), "out of memory for sound");
            av_samples_set_silence(frame->data, 0, frame->nb_samples, frame->ch_layout.nb_channels,
                                   static_cast<AVSampleFormat>(frame->format));
            av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->data), n);
            frame->pts = encodedSamples;
            encodedSamples += n;
            left -= n;
            send(frame.get());
        }
    }
    send(nullptr);
}

// --- pump ---

void AssetWriterInput::Impl::schedulePump() {
    std::weak_ptr<AssetWriterInput> input;
    {
        std::lock_guard lock(pumpMutex);
        if (pumpQueue == nullptr || !pumpBlock || finished.load()) return;
        if (pumpScheduled.exchange(true)) return;
        input = self->weak_from_this();
        pumpQueue->post([input] {
            auto in = input.lock();
            if (!in) return;
            Impl& impl = *in->impl_;
            impl.pumpScheduled.store(false);
            std::function<void()> block;
            {
                std::lock_guard lock(impl.pumpMutex);
                block = impl.pumpBlock;
            }
            if (!block || impl.finished.load() || !in->isReadyForMoreMediaData()) return;
            const auto before = impl.appendCount.load();
            block();
            // Asked again only when the block made progress and there is still room; otherwise
            // the encoder thread asks once it has taken a sample.
            if (impl.appendCount.load() != before && in->isReadyForMoreMediaData()) impl.schedulePump();
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Writer shared state

void WriterShared::fail(const MediaError& error) {
    {
        std::lock_guard lock(mutex);
        if (state.status != AssetWriterStatus::writing) return;
        state.status = AssetWriterStatus::failed;
        state.error = error;
        state.stopping = true;
    }
    changed.notify_all();
    for (auto& in : inputs) in->impl_->queue->cancel();
}

void WriterShared::writePacket(AVPacket* pkt) {
    std::lock_guard lock(muxMutex);
    if (!mux) return;
    {
        std::lock_guard stateLock(mutex);
        if (state.stopping) return;
    }
    auto check = [&](int rc) {
        if (rc < 0)
            throw MediaError("could not write the movie file “" + url.filename().string() + "”: " + avErrorText(rc),
                             "cvl.media", rc);
    };
    if (!fragmented) {
        check(av_interleaved_write_frame(mux.get(), pkt));
        return;
    }
    // A fragment is cut once it spans the interval in media time (a source faster than real time)
    // or in wall-clock time (a live source whose picture stands still or whose sound stalls).
    const std::int64_t at = av_rescale_q(pkt->dts, mux->streams[pkt->stream_index]->time_base, AV_TIME_BASE_Q);
    check(av_write_frame(mux.get(), pkt));
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t intervalUs = fragmentInterval.convertScale(1000000).value();
    if (fragmentStart == AV_NOPTS_VALUE) fragmentStart = at;
    if (now - lastFragment >= std::chrono::microseconds(intervalUs) || at - fragmentStart >= intervalUs) {
        check(av_write_frame(mux.get(), nullptr));  // cuts the fragment and writes it out
        lastFragment = now;
        fragmentStart = AV_NOPTS_VALUE;
    }
}

void WriterShared::stopInputs() {
    {
        std::lock_guard lock(mutex);
        state.stopping = true;
    }
    changed.notify_all();
    for (auto& in : inputs)
        if (in->impl_->queue) in->impl_->queue->cancel();
    joinInputs();
}

void WriterShared::joinInputs() {
    for (auto& in : inputs) {
        auto& t = in->impl_->thread;
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
}

void WriterShared::closeFile(bool writeTrailer) {
    std::lock_guard lock(muxMutex);
    if (!mux) return;
    int rc = 0;
    if (writeTrailer) rc = av_write_trailer(mux.get());
    if (mux->pb != nullptr) avio_flush(mux->pb);
    mux.reset();
    if (rc < 0)
        throw MediaError("could not finish the movie file “" + url.filename().string() + "”: " + avErrorText(rc),
                         "cvl.media", rc);
}

// ---------------------------------------------------------------------------------------------
// AssetWriterInput

AssetWriterInput::AssetWriterInput(MediaType type) : type_(type), impl_(std::make_unique<Impl>()) {
    impl_->self = this;
}

AssetWriterInput::~AssetWriterInput() {
    if (impl_->queue) impl_->queue->cancel();
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

std::shared_ptr<AssetWriterInput> AssetWriterInput::video(const VideoSettings& settings) {
    std::shared_ptr<AssetWriterInput> in(new AssetWriterInput(MediaType::video));
    in->impl_->video = settings;
    return in;
}

std::shared_ptr<AssetWriterInput> AssetWriterInput::audio(const AudioSettings& settings) {
    std::shared_ptr<AssetWriterInput> in(new AssetWriterInput(MediaType::audio));
    in->impl_->audio = settings;
    return in;
}

void AssetWriterInput::setExpectsMediaDataInRealTime(bool realTime) {
    if (impl_->writerWeak.expired()) realTime_ = realTime;
}

bool AssetWriterInput::isReadyForMoreMediaData() const {
    auto w = impl_->writerWeak.lock();
    if (!w || !w->isWriting()) return false;
    return impl_->ready();
}

bool AssetWriterInput::append(const SampleBuffer& sample) {
    if (!sample.isValid() || sample.mediaType() != type_ || !sample.presentationTime().isNumeric()) return false;
    auto w = impl_->writerWeak.lock();
    if (!w || impl_->finished.load() || !impl_->queue) return false;
    {
        std::lock_guard lock(w->mutex);
        if (w->state.status != AssetWriterStatus::writing || !w->state.sessionStart.isNumeric()) return false;
    }
    bool taken;
    if (realTime_) {
        taken = impl_->queue->tryPush(sample);
        if (!taken && !impl_->queue->closed()) dropped_.fetch_add(1);
    } else {
        taken = impl_->queue->push(sample);
    }
    if (taken) impl_->appendCount.fetch_add(1);
    return taken;
}

void AssetWriterInput::markAsFinished() {
    if (impl_->finished.exchange(true)) return;
    if (impl_->queue) impl_->queue->close();
}

void AssetWriterInput::requestMediaDataWhenReady(SerialQueue& queue, std::function<void()> block) {
    {
        std::lock_guard lock(impl_->pumpMutex);
        impl_->pumpQueue = &queue;
        impl_->pumpBlock = std::move(block);
    }
    impl_->schedulePump();
}

// ---------------------------------------------------------------------------------------------
// AssetWriter

AssetWriter::AssetWriter(const std::filesystem::path& url, FileType fileType)
    : url_(url), fileType_(fileType), shared_(std::make_shared<WriterShared>()) {
    const std::string name = "“" + url.filename().string() + "”";
    std::error_code ec;
    if (url.filename().empty()) throw MediaError("the movie file needs a name", "cvl.media.writer", AVERROR(EINVAL));
    if (std::filesystem::exists(url, ec) || std::filesystem::is_symlink(url, ec))
        throw MediaError("the movie file " + name + " could not be made: a file with that name already exists",
                         "cvl.media.writer", AVERROR(EEXIST));
    const std::filesystem::path folder = url.has_parent_path() ? url.parent_path() : std::filesystem::path(".");
    if (!std::filesystem::is_directory(folder, ec))
        throw MediaError("the movie file " + name + " could not be made: its folder does not exist", "cvl.media.writer",
                         AVERROR(ENOENT));
    if (::access(folder.c_str(), W_OK) != 0)
        throw MediaError("the movie file " + name + " could not be made: its folder is not writable",
                         "cvl.media.writer", AVERROR(EACCES));

    shared_->url = url;
    shared_->fileType = fileType;
    AVFormatContext* raw = nullptr;
    const char* muxer = fileType == FileType::quickTimeMovie ? "mov" : "mp4";
    avCheck(avformat_alloc_output_context2(&raw, nullptr, muxer, url.c_str()),
            "could not prepare the movie file " + name);
    shared_->mux.reset(raw);
}

AssetWriter::~AssetWriter() {
    const auto st = shared_->snapshot();
    if (st.status == AssetWriterStatus::writing && !st.finishing) cancelWriting();
    // A finishing writer lives on in its finishing thread, which holds the shared state.
}

void AssetWriter::setMovieFragmentInterval(MediaTime interval) { shared_->fragmentInterval = interval; }

void AssetWriter::setShouldOptimizeForNetworkUse(bool optimize) { shared_->optimizeForNetwork = optimize; }

bool AssetWriter::canAdd(const AssetWriterInput& input) const {
    if (shared_->snapshot().status != AssetWriterStatus::unknown) return false;
    if (input.impl_->attached.load() || !input.impl_->writerWeak.expired()) return false;
    return input.impl_->ensureEncoder(input.type_, input.realTime_);
}

void AssetWriter::add(std::shared_ptr<AssetWriterInput> input) {
    if (!input) throw MediaError("no input to add to the movie writer");
    if (!canAdd(*input)) {
        const std::string why =
            input->impl_->openError.empty() ? "the writer cannot take it now" : input->impl_->openError;
        throw MediaError("the " + std::string(input->type_ == MediaType::video ? "video" : "sound") +
                         " input could not be added: " + why);
    }
    auto& impl = *input->impl_;
    AVStream* st = avformat_new_stream(shared_->mux.get(), nullptr);
    if (st == nullptr) throw MediaError("out of memory for a movie track");
    avCheck(avcodec_parameters_from_context(st->codecpar, impl.enc.get()), "could not describe a movie track");
    st->time_base = impl.enc->time_base;
    if (input->type_ == MediaType::video) {
        st->avg_frame_rate = impl.enc->framerate;
        if (impl.video.codec == VideoCodec::hevc) st->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    }
    impl.stream = st;
    impl.writerWeak = shared_;
    const bool rt = input->realTime_;
    std::size_t depth = input->type_ == MediaType::video ? (rt ? kRealTimeVideoQueue : kOfflineVideoQueue)
                                                         : (rt ? kRealTimeAudioQueue : kOfflineAudioQueue);
    if (input->type_ == MediaType::video && rt) {
        const std::size_t frameBytes = std::size_t(impl.video.width) * std::size_t(impl.video.height) * 4;
        depth = std::clamp<std::size_t>(kRealTimeVideoQueueBytes / std::max<std::size_t>(frameBytes, 1), 4, depth);
    }
    impl.queue = std::make_unique<BoundedQueue<SampleBuffer>>(depth);
    inputs_.push_back(input);
    shared_->inputs.push_back(std::move(input));
}

bool AssetWriter::startWriting() {
    auto& s = *shared_;
    {
        std::lock_guard lock(s.mutex);
        if (s.state.status != AssetWriterStatus::unknown)
            throw MediaError("startWriting called twice on the movie writer");
    }
    const std::string name = "“" + url_.filename().string() + "”";
    try {
        if (s.inputs.empty()) throw MediaError("the movie " + name + " has no tracks to write");
        AVFormatContext* fmt = s.mux.get();
        int rc = avio_open(&fmt->pb, url_.c_str(), AVIO_FLAG_WRITE);
        if (rc < 0)
            throw MediaError("the movie file " + name + " could not be made: " + avErrorText(rc), "cvl.media", rc);
        s.fileCreated = true;
        AVDictionary* opts = nullptr;
        if (fileType_ == FileType::quickTimeMovie && s.fragmentInterval.isNumeric() &&
            s.fragmentInterval > MediaTime::zero()) {
            // The movie header goes out at once, without samples, so a file cut short anywhere has
            // one; the writer cuts each fragment itself (writePacket), by the wall clock.
            av_dict_set(&opts, "movflags", "+empty_moov+default_base_moof+frag_custom", 0);
            s.fragmented = true;
            s.lastFragment = std::chrono::steady_clock::now();
            // A finished fragment must reach the file at once, not wait in the I/O buffer until
            // enough follows to fill it: a still screen compresses so well that a recording killed
            // after minutes would otherwise leave an empty file.
            fmt->flags |= AVFMT_FLAG_FLUSH_PACKETS;
            fmt->flush_packets = 1;
        } else if (s.optimizeForNetwork) {
            av_dict_set(&opts, "movflags", "+faststart", 0);
        }
        rc = avformat_write_header(fmt, &opts);
        av_dict_free(&opts);
        if (rc < 0)
            throw MediaError("the movie file " + name + " could not be started: " + avErrorText(rc), "cvl.media", rc);
        if (s.fragmented) avio_flush(fmt->pb);
    } catch (const MediaError& e) {
        {
            std::lock_guard lock(s.mutex);
            s.state.status = AssetWriterStatus::failed;
            s.state.error = e;
        }
        try {
            s.closeFile(false);
        } catch (...) {}
        if (s.fileCreated) {
            std::error_code ec;
            std::filesystem::remove(url_, ec);
        }
        return false;
    }
    {
        std::lock_guard lock(s.mutex);
        s.state.status = AssetWriterStatus::writing;
    }
    for (auto& in : s.inputs) {
        auto& impl = *in->impl_;
        impl.writer = shared_.get();
        impl.attached.store(true);
        const MediaType type = in->type_;
        impl.thread = std::jthread([&impl, type] { impl.run(type); });
    }
    return true;
}

void AssetWriter::startSession(MediaTime sourceTime) {
    if (!sourceTime.isNumeric()) throw MediaError("the movie's session must start at a time");
    std::lock_guard lock(shared_->mutex);
    if (shared_->state.status == AssetWriterStatus::unknown)
        throw MediaError("startSession called before startWriting");
    if (shared_->state.sessionStart.isValid()) throw MediaError("startSession called twice");
    shared_->state.sessionStart = sourceTime;
}

void AssetWriter::endSession(MediaTime sourceTime) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->state.sessionStart.isValid()) throw MediaError("endSession called before startSession");
    if (sourceTime.isNumeric() && sourceTime < shared_->state.sessionStart) sourceTime = shared_->state.sessionStart;
    shared_->state.sessionEnd = sourceTime;
}

void AssetWriter::finishWriting(std::function<void()> completion) {
    auto s = shared_;
    bool run = false;
    {
        std::lock_guard lock(s->mutex);
        if (s->state.status == AssetWriterStatus::writing && !s->state.finishing) {
            s->state.finishing = true;
            run = true;
        }
    }
    if (!run) {
        // Nothing to finish (never started, failed, cancelled or already finishing): the answer
        // still comes asynchronously, as it would otherwise.
        std::thread([completion = std::move(completion)] {
            if (completion) completion();
        }).detach();
        return;
    }
    for (auto& in : s->inputs) in->markAsFinished();
    s->changed.notify_all();
    std::thread([s, completion = std::move(completion)] {
        nameThisThread("cvl.enc.finish");
        s->joinInputs();
        bool failed = false;
        {
            std::lock_guard lock(s->mutex);
            failed = s->state.status != AssetWriterStatus::writing;
        }
        try {
            // A failed movie keeps what reached the file: its fragments still play.
            s->closeFile(!failed);
            if (!failed) {
                std::lock_guard lock(s->mutex);
                s->state.status = AssetWriterStatus::completed;
            }
        } catch (const MediaError& e) {
            std::lock_guard lock(s->mutex);
            s->state.status = AssetWriterStatus::failed;
            s->state.error = e;
        }
        if (completion) completion();
    }).detach();
}

void AssetWriter::cancelWriting() {
    auto& s = *shared_;
    bool started = false;
    {
        std::lock_guard lock(s.mutex);
        if (s.state.finishing || s.state.status == AssetWriterStatus::completed ||
            s.state.status == AssetWriterStatus::cancelled)
            return;
        started = s.state.status != AssetWriterStatus::unknown;
        s.state.status = AssetWriterStatus::cancelled;
    }
    s.stopInputs();
    try {
        s.closeFile(false);
    } catch (...) {}
    if (started && s.fileCreated) {
        std::error_code ec;
        std::filesystem::remove(url_, ec);
    }
}

AssetWriterStatus AssetWriter::status() const { return shared_->snapshot().status; }

std::optional<MediaError> AssetWriter::error() const { return shared_->snapshot().error; }

}  // namespace cvl
