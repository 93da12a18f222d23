#include "media/writer/AudioEncoder.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <string>
#include <vector>

namespace cvl {

namespace {

// Sound whose time stamp is within this of where the previous buffer ended counts as continuous;
// a larger gap is filled with silence and an overlap is cut, so sound stays in step with video.
constexpr int kAudioSlackMs = 25;
// Encoded sound trails the newest received sound by this much, so that a session end set after
// the last buffers arrived can still cut the track exactly. A live source's end is the moment it
// stops, after all its sound, so it needs little: what is held back is lost when the process dies.
constexpr int kAudioHoldBackMs = 500;
constexpr int kLiveAudioHoldBackMs = 100;

AvCodecContextPtr openAudioEncoder(const AudioSettings& s) {
    if (s.channels < 1 || s.channels > 2)
        throw MediaError(MediaError::Kind::cannotEncode, "AAC sound needs 1 or 2 channels, not " + std::to_string(s.channels));
    if (s.sampleRate <= 0) throw MediaError(MediaError::Kind::cannotEncode, "invalid sound sample rate " + std::to_string(s.sampleRate));
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) throw MediaError(MediaError::Kind::cannotEncode, "the AAC encoder is not available");
    AvCodecContextPtr enc(avcodec_alloc_context3(codec));
    if (!enc) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for the AAC encoder");
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->sample_rate = s.sampleRate;
    av_channel_layout_default(&enc->ch_layout, s.channels);
    enc->bit_rate = s.bitRate > 0 ? s.bitRate : 128000;
    enc->time_base = AVRational{1, s.sampleRate};
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    avCheck(avcodec_open2(enc.get(), codec, nullptr), "could not open the AAC encoder", MediaError::Kind::cannotEncode);
    return enc;
}

}  // namespace

AudioEncoder::AudioEncoder(const AudioSettings& settings, bool realTime)
    : enc_(openAudioEncoder(settings)), realTime_(realTime) {}

void AudioEncoder::primeInPlaceOfTheStart() { leaveOut_ = std::max(enc_->initial_padding, 0); }

std::int64_t AudioEncoder::holdBack() const {
    return std::int64_t(enc_->sample_rate) * (realTime_ ? kLiveAudioHoldBackMs : kAudioHoldBackMs) / 1000;
}

void AudioEncoder::append(const SampleBuffer& s, const SessionTiming& timing, const PacketSink& sink) {
    const AudioFormat& f = s.audioFormat();
    std::int64_t frames = s.frameCount();
    if (frames <= 0 || !s.presentationTime().isNumeric()) return;
    const std::uint8_t* data = s.audioBytes().data();
    const int bpf = f.bytesPerFrame();

    MediaTime rel = timing.relative(s.presentationTime());
    // Cut what lies before the session start.
    if (rel < MediaTime::zero()) {
        const std::int64_t skip = (-rel).convertScale(f.sampleRate).value();
        if (skip >= frames) return;
        data += skip * bpf;
        frames -= skip;
        rel = MediaTime::zero();
    }
    // Cut what lies at or after the session end, when it is known already.
    if (timing.hasEnd()) {
        const std::int64_t endIn = (timing.length() - rel).convertScale(f.sampleRate).value();
        if (endIn <= 0) return;
        frames = std::min(frames, endIn);
    }
    // Keep sound in step with its time stamps.
    const std::int64_t gap = (rel - expected_).convertScale(f.sampleRate).value();
    const std::int64_t slack = std::int64_t(f.sampleRate) * kAudioSlackMs / 1000;
    if (gap > slack) {
        feedSilence(gap, f, sink);
    } else if (gap < -slack) {
        const std::int64_t overlap = -gap;
        if (overlap >= frames) return;
        data += overlap * bpf;
        frames -= overlap;
    }
    feed(data, frames, f);
    encodeFrames(holdBack(), sink);
}

void AudioEncoder::feed(const std::uint8_t* data, std::int64_t frames, const AudioFormat& f) {
    if (!haveSwrFormat_ || !(swrFormat_ == f)) {
        if (haveSwrFormat_ && swr_) {
            // Let the old converter give up what it still holds before the format changes.
            feed(nullptr, 0, swrFormat_);
        }
        AVChannelLayout inLayout;
        av_channel_layout_default(&inLayout, f.channels);
        SwrContext* raw = nullptr;
        const AVSampleFormat inFmt = f.sampleFormat == SampleFormat::s16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT;
        int rc = swr_alloc_set_opts2(&raw, &enc_->ch_layout, enc_->sample_fmt, enc_->sample_rate, &inLayout, inFmt,
                                     f.sampleRate, 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        swr_.reset(raw);
        avCheck(rc, "could not prepare the sound conversion", MediaError::Kind::cannotEncode);
        avCheck(swr_init(swr_.get()), "could not prepare the sound conversion", MediaError::Kind::cannotEncode);
        swrFormat_ = f;
        haveSwrFormat_ = true;
        if (!fifo_) {
            fifo_.reset(av_audio_fifo_alloc(enc_->sample_fmt, enc_->ch_layout.nb_channels, enc_->sample_rate));
            if (!fifo_) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for sound");
        }
    }
    const int outMax = static_cast<int>(swr_get_out_samples(swr_.get(), static_cast<int>(frames)));
    if (outMax <= 0) return;
    AvFramePtr out = makeFrame();
    out->format = enc_->sample_fmt;
    out->nb_samples = outMax;
    avCheck(av_channel_layout_copy(&out->ch_layout, &enc_->ch_layout), "out of memory for sound", MediaError::Kind::cannotEncode);
    avCheck(av_frame_get_buffer(out.get(), 0), "out of memory for sound", MediaError::Kind::cannotEncode);
    const std::uint8_t* in[1] = {data};
    const int got = avCheck(swr_convert(swr_.get(), out->data, outMax, data ? in : nullptr, static_cast<int>(frames)),
                            "could not convert the sound", MediaError::Kind::cannotEncode);
    if (got > 0 && av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(out->data), got) < got)
        throw MediaError(MediaError::Kind::outOfMemory, "out of memory for sound");
    if (data) expected_ = expected_ + MediaTime(frames, f.sampleRate);
}

void AudioEncoder::feedSilence(std::int64_t frames, const AudioFormat& f, const PacketSink& sink) {
    // In chunks, so that a long gap costs no more memory than a short one.
    const std::int64_t chunk = f.sampleRate / 10 + 1;
    std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min(frames, chunk) * f.bytesPerFrame()), 0);
    const std::int64_t keep = holdBack();
    while (frames > 0) {
        const std::int64_t n = std::min(frames, chunk);
        feed(zeros.data(), n, f);
        encodeFrames(keep, sink);
        frames -= n;
    }
}

void AudioEncoder::leaveOutTheStart() {
    if (leaveOut_ <= 0 || !fifo_) return;
    // Counted as encoded, so the packets keep their places: the first comes out at time zero.
    const int n = static_cast<int>(std::min<std::int64_t>(leaveOut_, av_audio_fifo_size(fifo_.get())));
    av_audio_fifo_drain(fifo_.get(), n);
    leaveOut_ -= n;
    encodedSamples_ += n;
}

void AudioEncoder::encodeFrames(std::int64_t keep, const PacketSink& sink) {
    if (!fifo_) return;
    leaveOutTheStart();
    const int frameSize = enc_->frame_size > 0 ? enc_->frame_size : 1024;
    while (av_audio_fifo_size(fifo_.get()) - frameSize >= keep) {
        AvFramePtr frame = makeFrame();
        frame->format = enc_->sample_fmt;
        frame->nb_samples = frameSize;
        frame->sample_rate = enc_->sample_rate;
        avCheck(av_channel_layout_copy(&frame->ch_layout, &enc_->ch_layout), "out of memory for sound", MediaError::Kind::cannotEncode);
        avCheck(av_frame_get_buffer(frame.get(), 0), "out of memory for sound", MediaError::Kind::cannotEncode);
        av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), frameSize);
        frame->pts = encodedSamples_;
        encodedSamples_ += frameSize;
        encodeAndHandOn(*enc_, frame.get(), sink);
    }
}

void AudioEncoder::finish(const SessionTiming& timing, const PacketSink& sink) {
    if (fifo_) {
        if (realTime_ && timing.hasEnd() && haveSwrFormat_) {
            // Live sound that stopped arriving early (a stalled sound server) still lasts to the
            // end, as silence, like a gap in the middle would.
            const MediaTime end = timing.length();
            const std::int64_t missing = (end - expected_).convertScale(swrFormat_.sampleRate).value();
            if (missing > std::int64_t(swrFormat_.sampleRate) * kAudioSlackMs / 1000)
                feedSilence(missing, swrFormat_, sink);
        }
        if (swr_) feed(nullptr, 0, swrFormat_);  // what the converter still holds
        leaveOutTheStart();
        std::int64_t left = av_audio_fifo_size(fifo_.get());
        if (timing.hasEnd()) {
            const std::int64_t endOut = timing.length().convertScale(enc_->sample_rate).value();
            left = std::clamp<std::int64_t>(endOut - encodedSamples_, 0, left);
        }
        const int frameSize = enc_->frame_size > 0 ? enc_->frame_size : 1024;
        const bool smallLast = enc_->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
        while (left > 0) {
            const int n = static_cast<int>(std::min<std::int64_t>(left, frameSize));
            AvFramePtr frame = makeFrame();
            frame->format = enc_->sample_fmt;
            frame->nb_samples = smallLast ? n : frameSize;
            frame->sample_rate = enc_->sample_rate;
            avCheck(av_channel_layout_copy(&frame->ch_layout, &enc_->ch_layout), "out of memory for sound", MediaError::Kind::cannotEncode);
            avCheck(av_frame_get_buffer(frame.get(), 0), "out of memory for sound", MediaError::Kind::cannotEncode);
            av_samples_set_silence(frame->data, 0, frame->nb_samples, frame->ch_layout.nb_channels,
                                   static_cast<AVSampleFormat>(frame->format));
            av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), n);
            frame->pts = encodedSamples_;
            encodedSamples_ += n;
            left -= n;
            encodeAndHandOn(*enc_, frame.get(), sink);
        }
    }
    encodeAndHandOn(*enc_, nullptr, sink);
}

}  // namespace cvl
