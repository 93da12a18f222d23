#include "media/PreviewProxy.h"

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>

#include "media/Asset.h"
#include "media/AvTime.h"
#include "base/Cpus.h"
#include "base/Dispatch.h"
#include "media/Ffmpeg.h"
#include "base/MediaError.h"
#include "media/MediaInput.h"

namespace cvl::previewproxy {

namespace {

// The copy's quality: text in a zoomed preview stays as sharp as in the movie (x264's constant
// quality 18 keeps a desktop recording's frames at about 50 dB Y-PSNR to the movie's), at a preset
// fast enough for a background copy. "fastdecode" leaves out what costs a decoder most (CABAC,
// the deblocking filter): with arithmetic coding, frames at this quality decode three times slower.
constexpr const char* kPreset = "superfast";
constexpr const char* kTune = "fastdecode";
constexpr const char* kQuality = "18";

// Where a copy is written until it is complete and checked.
std::filesystem::path partBeside(const std::filesystem::path& proxy) {
    return proxy.parent_path() / (proxy.stem().string() + ".part" + proxy.extension().string());
}

// The part files this process is writing: a sweep for leftovers must not take one from under its
// copy. Held while a leftover is removed, so a copy that starts meanwhile makes its file afresh.
Guarded<std::set<std::filesystem::path>>& partsBeingWritten() {
    static Guarded<std::set<std::filesystem::path>> parts;
    return parts;
}

std::filesystem::path sameFileKey(const std::filesystem::path& part) {
    std::error_code error;
    std::filesystem::path key = std::filesystem::weakly_canonical(part, error);
    return error ? std::filesystem::absolute(part, error).lexically_normal() : key;
}

// Names `part` as being written for as long as it lives.
class PartBeingWritten {
public:
    explicit PartBeingWritten(const std::filesystem::path& part) : key_(sameFileKey(part)) {
        partsBeingWritten().lock()->insert(key_);
    }
    ~PartBeingWritten() { partsBeingWritten().lock()->erase(key_); }
    PartBeingWritten(const PartBeingWritten&) = delete;
    PartBeingWritten& operator=(const PartBeingWritten&) = delete;

private:
    std::filesystem::path key_;
};

struct Copier {
    AvInputFormatPtr in;
    AVStream* source = nullptr;
    AvCodecContextPtr decoder;
    AvCodecContextPtr encoder;
    AvOutputFormatPtr out;
    AVStream* target = nullptr;
    SwsContextPtr converter;
    AvFramePtr converted;
    std::int64_t origin = 0;  // the container's time origin in the source stream's ticks
    std::int64_t lastPts = AV_NOPTS_VALUE;
    // Where the movie's track ends, in the copy's ticks; the copy's last frame lasts until then.
    MediaTime end = MediaTime::invalid();
    // The newest packet out of the encoder, held until the next one (or the end) says how long it
    // lasts: the encoder knows nothing of a recording's uneven frame times, and a still desktop's
    // last frame may stand for seconds.
    AvPacketPtr held;

    void open(const std::filesystem::path& movie, const std::filesystem::path& part, std::stop_token stop) {
        in = openMediaInput(movie, MediaInputKind::movie, stop);
        avCheck(avformat_find_stream_info(in.get(), nullptr), "could not read the streams of " + movie.string());
        for (unsigned i = 0; i < in->nb_streams; ++i) {
            if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                !(in->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                source = in->streams[i];
                break;
            }
        }
        if (source == nullptr) throw MediaError(MediaError::Kind::noTrack, "the movie has no video to copy for the preview");
        for (unsigned i = 0; i < in->nb_streams; ++i)
            if (in->streams[i] != source) in->streams[i]->discard = AVDISCARD_ALL;
        origin = toAvTime(containerTimeOrigin(in.get()), source->time_base);
        if (origin == AV_NOPTS_VALUE) origin = 0;

        const AVCodec* decoding = avcodec_find_decoder(source->codecpar->codec_id);
        if (decoding == nullptr) throw MediaError(MediaError::Kind::cannotDecode, "no decoder for the movie's video");
        decoder.reset(avcodec_alloc_context3(decoding));
        if (!decoder) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for a decoder");
        avCheck(avcodec_parameters_to_context(decoder.get(), source->codecpar), "could not set up the decoder");
        decoder->pkt_timebase = source->time_base;
        decoder->thread_count = 0;
        avCheck(avcodec_open2(decoder.get(), decoding, nullptr), "could not open the decoder");

        const AVCodec* encoding = avcodec_find_encoder_by_name("libx264");
        if (encoding == nullptr) throw MediaError(MediaError::Kind::cannotEncode, "no H.264 encoder for the preview copy");
        encoder.reset(avcodec_alloc_context3(encoding));
        if (!encoder) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for an encoder");
        const AVRational rate = source->avg_frame_rate.num > 0 ? source->avg_frame_rate : source->r_frame_rate;
        const double fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 30;
        encoder->width = source->codecpar->width;
        encoder->height = source->codecpar->height;
        encoder->pix_fmt = AV_PIX_FMT_YUV420P;
        encoder->time_base = source->time_base;
        if (rate.num > 0 && rate.den > 0) encoder->framerate = rate;
        encoder->sample_aspect_ratio = source->codecpar->sample_aspect_ratio;
        encoder->color_range = source->codecpar->color_range;
        encoder->color_primaries = source->codecpar->color_primaries;
        encoder->color_trc = source->codecpar->color_trc;
        encoder->colorspace = source->codecpar->color_space;
        encoder->gop_size = keyFrameInterval(fps);
        encoder->keyint_min = 1;
        // Every frame a reference and in order: times in the copy are the times in the movie.
        encoder->max_b_frames = 0;
        // Several slices a frame, so the preview's decoder shares each frame among its threads.
        const int slices = std::clamp(int(usableCpus()), 2, 8);
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", kPreset, 0);
        av_dict_set(&options, "tune", kTune, 0);
        av_dict_set(&options, "crf", kQuality, 0);
        av_dict_set(&options, "x264-params", ("slices=" + std::to_string(slices)).c_str(), 0);
        const int opened = avcodec_open2(encoder.get(), encoding, &options);
        av_dict_free(&options);
        avCheck(opened, "could not open the encoder of the preview copy", MediaError::Kind::cannotEncode);

        AVFormatContext* raw = nullptr;
        avCheck(avformat_alloc_output_context2(&raw, nullptr, "mov", part.c_str()),
                "could not make the preview copy", MediaError::Kind::cannotWrite);
        out.reset(raw);
        target = avformat_new_stream(out.get(), nullptr);
        if (target == nullptr) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for the preview copy");
        avCheck(avcodec_parameters_from_context(target->codecpar, encoder.get()), "could not make the preview copy", MediaError::Kind::cannotWrite);
        target->time_base = source->time_base;
        target->avg_frame_rate = source->avg_frame_rate;
        avCheck(avio_open(&out->pb, part.c_str(), AVIO_FLAG_WRITE), "could not write " + part.string(), MediaError::Kind::cannotWrite);
        avCheck(avformat_write_header(out.get(), nullptr), "could not write " + part.string(), MediaError::Kind::cannotWrite);
    }

    void write(AVFrame* frame) {
        avCheck(avcodec_send_frame(encoder.get(), frame), "could not encode the preview copy", MediaError::Kind::cannotEncode);
        for (;;) {
            AvPacketPtr packet = makePacket();
            const int got = avcodec_receive_packet(encoder.get(), packet.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            avCheck(got, "could not encode the preview copy", MediaError::Kind::cannotEncode);
            packet->stream_index = target->index;
            av_packet_rescale_ts(packet.get(), encoder->time_base, target->time_base);
            if (held) {
                held->duration = packet->pts - held->pts;
                writeHeld();
            }
            held = std::move(packet);
        }
    }

    // Writes the last packet, lasting until the movie's end when that is later than the encoder's
    // own guess.
    void finish() {
        if (!held) return;
        if (end.isNumeric()) {
            const std::int64_t endTicks = toAvTime(end, target->time_base);
            if (endTicks > held->pts) held->duration = endTicks - held->pts;
        }
        writeHeld();
    }

    void writeHeld() {
        avCheck(av_interleaved_write_frame(out.get(), held.get()), "could not write the preview copy", MediaError::Kind::cannotWrite);
        held.reset();
    }

    void encode(AVFrame* decoded) {
        std::int64_t pts = decoded->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) pts = decoded->pts;
        // A frame without a time, or out of order, cannot keep its time in the copy: the copy
        // would not match, so it is not made.
        if (pts == AV_NOPTS_VALUE || (lastPts != AV_NOPTS_VALUE && pts - origin <= lastPts))
            throw MediaError(MediaError::Kind::cannotEncode, "the movie's frame times cannot be kept in a preview copy");
        lastPts = pts - origin;
        AVFrame* frame = decoded;
        if (decoded->format != AV_PIX_FMT_YUV420P || decoded->width != encoder->width ||
            decoded->height != encoder->height) {
            converter.reset(sws_getCachedContext(converter.release(), decoded->width, decoded->height,
                                                 AVPixelFormat(decoded->format), encoder->width, encoder->height,
                                                 AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
            if (!converter) throw MediaError(MediaError::Kind::cannotDecode, "could not convert a frame for the preview copy");
            if (!converted) {
                converted = makeFrame();
                converted->format = AV_PIX_FMT_YUV420P;
                converted->width = encoder->width;
                converted->height = encoder->height;
                avCheck(av_frame_get_buffer(converted.get(), 0), "out of memory for the preview copy");
            }
            avCheck(av_frame_make_writable(converted.get()), "out of memory for the preview copy");
            sws_scale(converter.get(), decoded->data, decoded->linesize, 0, decoded->height, converted->data,
                      converted->linesize);
            frame = converted.get();
        }
        frame->pts = lastPts;
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        write(frame);
    }

    // Decodes and copies every frame; false when `stop` fired first or `roomLeft` said no.
    bool run(std::stop_token stop, const std::function<bool()>& roomLeft) {
        AvPacketPtr packet = makePacket();
        AvFramePtr decoded = makeFrame();
        std::uint64_t packets = 0;
        auto drain = [&] {
            for (;;) {
                const int got = avcodec_receive_frame(decoder.get(), decoded.get());
                if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
                avCheck(got, "could not decode the movie for its preview copy");
                encode(decoded.get());
                av_frame_unref(decoded.get());
            }
        };
        for (;;) {
            if (stop.stop_requested()) return false;
            // The disk is looked at every few packets, the first time before anything is copied.
            if (packets++ % 16 == 0 && !roomLeft()) return false;
            const int read = av_read_frame(in.get(), packet.get());
            if (read == AVERROR_EOF) break;
            avCheck(read, "could not read the movie for its preview copy");
            if (packet->stream_index == source->index) {
                const int sent = avcodec_send_packet(decoder.get(), packet.get());
                av_packet_unref(packet.get());
                // A damaged packet is left out, as the preview's own decoder leaves it out.
                if (sent < 0 && sent != AVERROR_INVALIDDATA) avCheck(sent, "could not decode the movie");
                drain();
            } else {
                av_packet_unref(packet.get());
            }
        }
        avcodec_send_packet(decoder.get(), nullptr);
        drain();
        write(nullptr);
        finish();
        avCheck(av_write_trailer(out.get()), "could not finish the preview copy", MediaError::Kind::cannotWrite);
        out.reset();
        return true;
    }
};

bool sameTrack(const AssetTrack& a, const AssetTrack& b) {
    auto near = [](MediaTime x, MediaTime y) {
        return x.isNumeric() && y.isNumeric() && std::fabs((x - y).seconds()) <= 1.0 / 6000;
    };
    return a.naturalSize.width == b.naturalSize.width && a.naturalSize.height == b.naturalSize.height &&
           a.preferredTransform == b.preferredTransform && near(a.timeRange.start, b.timeRange.start) &&
           near(a.timeRange.end(), b.timeRange.end());
}

}  // namespace

std::filesystem::path pathFor(const std::filesystem::path& movie) {
    return movie.parent_path() / (movie.stem().string() + ".preview.mov");
}

std::filesystem::path partPathFor(const std::filesystem::path& movie) {
    return partBeside(pathFor(movie));
}

bool removeLeftover(const std::filesystem::path& movie) {
    const auto part = partPathFor(movie);
    auto writing = partsBeingWritten().lock();
    // At launch nothing is being written, and the sweep of a large library pays no path lookups.
    if (!writing->empty() && writing->contains(sameFileKey(part))) return false;
    std::error_code error;
    return std::filesystem::remove(part, error);
}

bool isReady(const std::filesystem::path& movie) {
    std::error_code error;
    const auto proxyTime = std::filesystem::last_write_time(pathFor(movie), error);
    if (error) return false;
    const auto movieTime = std::filesystem::last_write_time(movie, error);
    return !error && proxyTime >= movieTime;
}

bool make(const std::filesystem::path& movie, const std::filesystem::path& proxy, std::stop_token stop,
          std::optional<std::uintmax_t> keepFree) {
    std::error_code sizeError;
    const std::uintmax_t movieBytes = std::filesystem::file_size(movie, sizeError);
    const std::uintmax_t reserve =
        keepFree.value_or(std::max<std::uintmax_t>(std::uintmax_t(2) << 30, sizeError ? 0 : movieBytes));
    const std::filesystem::path folder = proxy.has_parent_path() ? proxy.parent_path() : std::filesystem::path(".");
    auto roomLeft = [&] {
        std::error_code error;
        const std::filesystem::space_info space = std::filesystem::space(folder, error);
        return !error && space.available >= reserve;
    };
    // This thread, and the coder threads it starts, take only time nothing else wants.
    setpriority(PRIO_PROCESS, pid_t(gettid()), 19);
    const auto part = partBeside(proxy);
    const PartBeingWritten writing(part);
    std::error_code ignored;
    try {
        // The movie's own track: where the copy's last frame ends, and what the copy must match.
        const auto original = Asset::open(movie)->tracks(MediaType::video);
        bool done = false;
        {
            Copier copier;
            if (!original.empty()) copier.end = original.front().timeRange.end();
            copier.open(movie, part, stop);
            done = copier.run(stop, roomLeft);
        }
        if (!done) {
            std::filesystem::remove(part, ignored);
            return false;
        }
        const auto copy = Asset::open(part)->tracks(MediaType::video);
        if (original.empty() || copy.empty() || !sameTrack(original.front(), copy.front()))
            throw MediaError(MediaError::Kind::cannotWrite, "the preview copy does not match the movie");
        std::filesystem::rename(part, proxy);
        return true;
    } catch (...) {
        std::filesystem::remove(part, ignored);
        // Stopped while opening or reading: a stop, not a failure.
        if (stop.stop_requested()) return false;
        throw;
    }
}

}  // namespace cvl::previewproxy
