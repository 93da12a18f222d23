#pragma once
// One move-only owner per FFmpeg object, and the one place FFmpeg return codes become messages.
// Only src/media and src/platform (the camera) include this header; nothing above them sees FFmpeg.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/MediaError.h"
#include "media/Owner.h"

namespace cvl {

// Releases through FFmpeg's own free function (media/Owner.h).
template <auto Fn>
using AvFree = Free<Fn>;

using AvFramePtr = std::unique_ptr<AVFrame, AvFree<av_frame_free>>;
using AvPacketPtr = std::unique_ptr<AVPacket, AvFree<av_packet_free>>;
using AvCodecContextPtr = std::unique_ptr<AVCodecContext, AvFree<avcodec_free_context>>;

// What a custom I/O context reads from (media/MediaInput.cpp); it goes with the context.
struct AvIoSource {
    virtual ~AvIoSource() = default;
};

// Frees an I/O context made with avio_alloc_context whose opaque is an AvIoSource (or null).
struct AvIoContextFree {
    void operator()(AVIOContext* pb) const noexcept {
        if (pb == nullptr) return;
        delete static_cast<AvIoSource*>(pb->opaque);
        av_freep(&pb->buffer);
        avio_context_free(&pb);
    }
};
using AvIoContextPtr = std::unique_ptr<AVIOContext, AvIoContextFree>;

// An input context also owns the custom I/O context it was opened with, which FFmpeg leaves alone.
struct AvInputFormatFree {
    void operator()(AVFormatContext* ctx) const noexcept {
        if (ctx == nullptr) return;
        AVIOContext* custom = (ctx->flags & AVFMT_FLAG_CUSTOM_IO) ? ctx->pb : nullptr;
        avformat_close_input(&ctx);
        AvIoContextFree()(custom);
    }
};
using AvInputFormatPtr = std::unique_ptr<AVFormatContext, AvInputFormatFree>;
using SwsContextPtr = std::unique_ptr<SwsContext, AvFree<sws_freeContext>>;
using SwrContextPtr = std::unique_ptr<SwrContext, AvFree<swr_free>>;

// An output context owns its I/O context too: closing it flushes and closes the file.
struct AvOutputFormatFree {
    void operator()(AVFormatContext* ctx) const noexcept {
        if (ctx == nullptr) return;
        if (ctx->oformat != nullptr && !(ctx->oformat->flags & AVFMT_NOFILE)) avio_closep(&ctx->pb);
        avformat_free_context(ctx);
    }
};
using AvOutputFormatPtr = std::unique_ptr<AVFormatContext, AvOutputFormatFree>;

inline std::string avErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) return "error " + std::to_string(code);
    return text;
}

// The errno an FFmpeg return code carries (AVERROR(ENOSPC) gives ENOSPC); 0 for FFmpeg's own codes.
inline int avSystemError(int code) { return code < 0 && code > -4096 ? -code : 0; }

// Throws `kind` with "<what>: <FFmpeg's reason>" for a negative return code; passes the code
// through otherwise.
inline int avCheck(int code, std::string_view what, MediaError::Kind kind = MediaError::Kind::cannotDecode) {
    if (code < 0) throw MediaError(kind, std::string(what) + ": " + avErrorText(code), avSystemError(code));
    return code;
}

inline AvFramePtr makeFrame() {
    AvFramePtr frame(av_frame_alloc());
    if (!frame) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for a video or audio frame");
    return frame;
}

inline AvPacketPtr makePacket() {
    AvPacketPtr packet(av_packet_alloc());
    if (!packet) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for a media packet");
    return packet;
}

}  // namespace cvl
