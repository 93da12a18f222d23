/*
 * Finds a capture device, checks that it can be used, and reads it on a thread of its own, handing
 * decoded pictures to the owner as BGRA buffers. startRunning() opens the device and its decoder
 * on the caller's thread, then moves both into Impl::run(), which loops over reading, decoding,
 * pacing and converting until it is stopped or fails. Input, handler and last error are shared
 * under one mutex, while a second one serialises starts and stops. The handler is copied at the
 * start, so it must be set before then.
 */
#include "platform/Camera.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/Dispatch.h"
#include "media/Ffmpeg.h"
#include "media/FfmpegOnDemand.h"
#include "media/PixelBuffer.h"
#include "media/Scaler.h"
#include "platform/HostClock.h"

namespace cvl {

namespace {

// Both spellings mean the same Linux capture input; only for it is a device node checked and a
// 1280x720 mode asked for.
bool isV4l2(const std::string& format) { return format == "v4l2" || format == "video4linux2"; }

constexpr std::int32_t kMicroseconds = 1'000'000;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sources

CameraSource CameraSource::testPattern(int width, int height, int fps) {
    return CameraSource{
        "lavfi",
        "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=" + std::to_string(fps),
        "Test pattern", true};
}

std::optional<CameraSource> defaultVideoCamera() {
    const ffmpeg::DeviceLibrary* lib = nullptr;
    try {
        lib = &ffmpeg::devices();
    } catch (const MediaError&) {
        return std::nullopt;  // without the device library there is no camera to offer
    }
    const AVInputFormat* fmt = av_find_input_format("video4linux2");
    if (fmt == nullptr) return std::nullopt;
    AVDeviceInfoList* list = nullptr;
    // Lists only nodes whose capabilities include video capture.
    if (lib->list_input_sources(fmt, nullptr, nullptr, &list) < 0 || list == nullptr) {
        lib->free_list_devices(&list);
        return std::nullopt;
    }
    std::optional<CameraSource> found;
    int index = list->default_device >= 0 && list->default_device < list->nb_devices ? list->default_device : 0;
    if (list->nb_devices > 0) {
        const AVDeviceInfo* d = list->devices[index];
        // The strings are copied into the source here, because freeing the list below frees them
        // too.
        found =
            CameraSource{"v4l2", d->device_name, d->device_description ? d->device_description : d->device_name, false};
    }
    lib->free_list_devices(&list);
    return found;
}

// Only checks the source; the device itself is opened in Impl::open() at each start, so it can
// still fail there.
CameraDeviceInput::CameraDeviceInput(CameraSource source) : source_(std::move(source)) {
    ffmpeg::devices();  // loads libavdevice and registers its inputs the first time
    const std::string format = isV4l2(source_.format) ? "video4linux2" : source_.format;
    if (format.empty() || av_find_input_format(format.c_str()) == nullptr) {
        throw MediaError(MediaError::Kind::noDevice, "the camera “" + source_.name + "” cannot be opened: no input “" + source_.format + "”");
    }
    if (isV4l2(source_.format) && ::access(source_.url.c_str(), R_OK | W_OK) != 0) {
        throw MediaError(MediaError::Kind::noDevice, "the camera " + source_.url + " cannot be opened: " + std::strerror(errno), errno);
    }
}

// ---------------------------------------------------------------------------------------------
// Session

struct CameraSession::Impl {
    mutable std::mutex mutex;  // configuration and lastError
    // stopRunning() holds this while it joins the reader. run() itself takes only the other mutex,
    // so the join is not blocked by it.
    std::mutex runMutex;       // one start or stop at a time
    std::shared_ptr<CameraDeviceInput> input;
    CameraFrames frames;
    std::optional<MediaError> lastError;

    std::atomic<bool> running{false};
    // The stop signal for FFmpeg's blocking calls, which cannot see the jthread's stop token.
    std::atomic<bool> stopping{false};
    std::jthread reader;

    // FFmpeg polls this while it waits on the device; a nonzero answer makes the blocked call
    // return with an error.
    static int interrupted(void* opaque) { return static_cast<Impl*>(opaque)->stopping.load() ? 1 : 0; }

    void fail(MediaError e) {
        std::lock_guard lock(mutex);
        lastError = std::move(e);
    }

    // Tries a V4L2 device twice, first at 1280x720 and then in its default mode, and anything else
    // once without options. Only a failure of the last attempt is reported.
    AvInputFormatPtr open(const CameraSource& source) {
        const std::string format = isV4l2(source.format) ? "video4linux2" : source.format;
        const AVInputFormat* fmt = av_find_input_format(format.c_str());
        if (fmt == nullptr) throw MediaError(MediaError::Kind::noDevice, "no camera input “" + source.format + "”");
        const bool askHigh = isV4l2(source.format);
        for (int attempt = askHigh ? 0 : 1; attempt < 2; ++attempt) {
            // A fresh context for each attempt, as avformat_open_input() frees the one it was
            // given when it fails.
            AVFormatContext* ctx = avformat_alloc_context();
            if (ctx == nullptr) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for the camera");
            ctx->interrupt_callback = AVIOInterruptCB{&Impl::interrupted, this};
            AVDictionary* options = nullptr;
            if (attempt == 0) av_dict_set(&options, "video_size", "1280x720", 0);
            int rc = avformat_open_input(&ctx, source.url.c_str(), fmt, &options);
            av_dict_free(&options);
            if (rc >= 0) return AvInputFormatPtr(ctx);
            if (attempt == 1) avCheck(rc, "the camera “" + source.name + "” could not be opened", MediaError::Kind::noDevice);
        }
        return nullptr;
    }

    // Owns the demuxer and decoder, so the device is closed on this thread when the function
    // returns, after ended has been called. An exception from the loop is turned into the error
    // passed to ended.
    void run(std::stop_token stop, AvInputFormatPtr fmt, AvCodecContextPtr dec, int stream,
             const CameraFrames& frames, bool paced, int fps) {
        AvPacketPtr packet = makePacket();
        AvFramePtr frame = makeFrame();
        Scaler scaler("could not convert a camera picture");
        std::shared_ptr<PixelBufferPool> pool;
        const AVRational tb = fmt->streams[stream]->time_base;
        std::optional<std::int64_t> firstPts;
        auto pacedStart = std::chrono::steady_clock::now();
        std::optional<MediaError> error;

        try {
            while (!stop.stop_requested()) {
                // Asked once per packet before the blocking read; the answer covers each picture
                // decoded from that packet.
                const bool wanted =
                    frames.willRead && frames.willRead(CameraFormat{dec->width, dec->height, fps}) && frames.picture;
                int rc = av_read_frame(fmt.get(), packet.get());
                if (rc == AVERROR(EAGAIN)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                // Looked at before rc, so that an error from a read interrupted by an already
                // requested stop is not reported as a camera failure.
                if (stop.stop_requested()) break;
                if (rc < 0) avCheck(rc, "the camera stopped delivering pictures", MediaError::Kind::noDevice);
                // Taken before decoding and conversion, so that their duration does not shift the
                // stamp.
                double hostTime = hostNow();
                if (packet->stream_index != stream) {
                    av_packet_unref(packet.get());
                    continue;
                }
                rc = avcodec_send_packet(dec.get(), packet.get());
                av_packet_unref(packet.get());
                if (rc < 0 && rc != AVERROR(EAGAIN)) continue;  // a damaged picture: wait for the next
                while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
                    if (paced && frame->pts != AV_NOPTS_VALUE) {
                        if (!firstPts) {
                            firstPts = frame->pts;
                            pacedStart = std::chrono::steady_clock::now();
                        }
                        // The first picture is due at once and later ones by their distance from
                        // it: with a time base of 1/30, a pts 45 ticks after the first is due 1.5
                        // s (1,500,000 µs) after it.
                        auto due = pacedStart + std::chrono::microseconds(av_rescale_q(frame->pts - *firstPts, tb,
                                                                                       AVRational{1, kMicroseconds}));
                        // Sleeps at most 10 ms at a time so that a stop is noticed soon.
                        while (!stop.stop_requested() && std::chrono::steady_clock::now() < due) {
                            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                                due - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
                        }
                        hostTime = hostNow();  // the picture "arrives" now
                    }
                    if (stop.stop_requested()) break;
                    // An unwanted picture has still been decoded and paced; only the conversion
                    // and the call are left out.
                    if (!wanted || frame->width <= 0 || frame->height <= 0) {
                        av_frame_unref(frame.get());
                        continue;
                    }
                    if (!pool || pool->width() != frame->width || pool->height() != frame->height) {
                        pool = PixelBufferPool::make(frame->width, frame->height, 4);
                    }
                    if (!scaler.prepare(PictureFormat::of(*frame), {frame->width, frame->height, AV_PIX_FMT_BGRA}))
                        throw MediaError(MediaError::Kind::cannotDecode, "the camera's picture format cannot be converted");
                    std::shared_ptr<PixelBuffer> image = pool->acquire();
                    std::uint8_t* dst[4] = {image->data(), nullptr, nullptr, nullptr};
                    int dstStride[4] = {static_cast<int>(image->stride()), 0, 0, 0};
                    scaler.scale(frame->data, frame->linesize, dst, dstStride);
                    av_frame_unref(frame.get());
                    frames.picture(std::move(image), hostTime);
                }
            }
        } catch (const MediaError& e) {
            error = e;
        } catch (const std::exception& e) {
            // Out of memory for a picture, say: the camera stops with a message instead of
            // ending the process from its thread.
            error = MediaError(MediaError::Kind::deviceStopped, std::string("the camera stopped: ") + e.what());
        }
        // The error is stored before running turns false, so whoever sees the session stopped can
        // already read the reason, and ended comes last.
        if (error) fail(*error);
        running = false;
        if (frames.ended) frames.ended(error);
    }
};

CameraSession::CameraSession() : impl_(std::make_unique<Impl>()) {}

// The reader holds a bare pointer to Impl, so it must be joined before impl_ is destroyed.
CameraSession::~CameraSession() { stopRunning(); }

bool CameraSession::canAddInput(const CameraDeviceInput&) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->input == nullptr;
}

void CameraSession::addInput(std::shared_ptr<CameraDeviceInput> input) {
    if (!input || !canAddInput(*input))
        throw MediaError(MediaError::Kind::misuse, "the camera session cannot take this input");
    std::lock_guard lock(impl_->mutex);
    impl_->input = std::move(input);
}

// A session already running keeps the copy it took at its start; the new handler applies from the
// next one.
void CameraSession::setFrameHandler(CameraFrames frames) {
    std::lock_guard lock(impl_->mutex);
    impl_->frames = std::move(frames);
}

void CameraSession::startRunning() {
    std::lock_guard run(impl_->runMutex);
    if (impl_->running) return;
    std::shared_ptr<CameraDeviceInput> input;
    CameraFrames frames;
    {
        // Copied out so that the slow opening of the device runs without this lock, leaving
        // lastError() and the setters free.
        std::lock_guard lock(impl_->mutex);
        input = impl_->input;
        frames = impl_->frames;
        impl_->lastError.reset();
    }
    if (!input) {
        impl_->fail(MediaError(MediaError::Kind::misuse, "the camera session has no camera"));
        return;
    }
    try {
        // A true value left by the last stop would make interrupted() abort the opening.
        impl_->stopping = false;
        AvInputFormatPtr fmt = impl_->open(input->source());
        int stream = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        avCheck(stream, "the camera “" + input->source().name + "” gives no pictures", MediaError::Kind::noDevice);
        const AVStream* st = fmt->streams[stream];
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (codec == nullptr)
            throw MediaError(MediaError::Kind::cannotDecode, "the camera's picture format cannot be decoded");
        AvCodecContextPtr dec(avcodec_alloc_context3(codec));
        if (!dec) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for the camera's decoder");
        avCheck(avcodec_parameters_to_context(dec.get(), st->codecpar), "could not set up the camera's decoder", MediaError::Kind::noDevice);
        avCheck(avcodec_open2(dec.get(), codec, nullptr), "could not open the camera's decoder", MediaError::Kind::noDevice);
        AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        // Rounds to the nearest whole rate: 30000/1001 gives 30 and 15/2 gives 8. A rate of 1/3
        // rounds to 0 and so becomes 30 below.
        int fps = rate.num > 0 && rate.den > 0 ? static_cast<int>(av_q2d(rate) + 0.5) : 30;
        if (fps <= 0 || fps > 240) fps = 30;
        // Set before the thread starts: a reader that ends at once clears it, and setting it
        // afterwards would undo that.
        impl_->running = true;
        // If an earlier reader ended by itself, assigning over it joins its finished thread.
        impl_->reader =
            namedThread("cvl.camera", [impl = impl_.get(), fmt = std::move(fmt), dec = std::move(dec), stream,
                                       frames = std::move(frames), paced = input->source().paced,
                                       fps](std::stop_token stop) mutable {
                impl->run(stop, std::move(fmt), std::move(dec), stream, frames, paced, fps);
            });
    } catch (const MediaError& e) {
        impl_->running = false;
        impl_->fail(e);
    }
}

void CameraSession::stopRunning() {
    std::lock_guard run(impl_->runMutex);
    // True also for a reader that ended by itself, whose thread still has to be joined.
    if (impl_->reader.joinable()) {
        impl_->stopping = true;
        impl_->reader.request_stop();
        impl_->reader.join();
        impl_->reader = std::jthread();
    }
    impl_->running = false;
}

bool CameraSession::isRunning() const { return impl_->running; }

std::optional<MediaError> CameraSession::lastError() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lastError;
}

}  // namespace cvl
