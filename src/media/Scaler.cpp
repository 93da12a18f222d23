/*
 * Converts pictures between sizes, pixel formats and colour encodings through one swscale context.
 * prepare() builds the context and remembers its pair of formats, so a repeated call with the same
 * pair returns at once. Both scale() forms run on that context and throw when there is none, so a
 * successful prepare() has to come first. The helpers derive the matrix and range given to swscale
 * from a picture's tags, format and height.
 */
#include "media/Scaler.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <utility>

namespace cvl {

namespace {

bool isRgb(AVPixelFormat format) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    return desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_RGB);
}

// The tag outranks the pixel format: YUVJ420P tagged as limited range counts as limited, and only
// an untagged one as full.
bool isFullRange(const PictureFormat& p) {
    if (isRgb(p.format)) return true;
    if (p.range != AVCOL_RANGE_UNSPECIFIED) return p.range == AVCOL_RANGE_JPEG;
    return p.format == AV_PIX_FMT_YUVJ420P || p.format == AV_PIX_FMT_YUVJ422P || p.format == AV_PIX_FMT_YUVJ444P ||
           p.format == AV_PIX_FMT_YUVJ440P || p.format == AV_PIX_FMT_YUVJ411P;
}

int matrixOf(const PictureFormat& p) {
    switch (p.matrix) {
        case AVCOL_SPC_BT709: return SWS_CS_ITU709;
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
        case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
        default: break;
    }
    // Matrix tags the switch does not list end up here too. Limited-range 1920x1080 gets BT.709,
    // but the same size in full range gets BT.601.
    if (isFullRange(p)) return SWS_CS_ITU601;
    return p.height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
}

}  // namespace

PictureFormat PictureFormat::of(const AVFrame& frame) {
    return {frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), frame.colorspace, frame.color_range};
}

Scaler::Scaler(std::string what, Quality quality, int threads)
    : what_(std::move(what)), quality_(quality), threads_(threads < 1 ? 1 : threads) {}

bool Scaler::prepare(const PictureFormat& from, const PictureFormat& to) {
    // The context is tested as well as the formats, because a failed setup clears sws_ but leaves
    // the previous pair in from_ and to_.
    if (sws_ && from == from_ && to == to_) return true;
    sws_.reset(sws_alloc_context());
    if (!sws_) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for a picture converter");
    SwsContext* c = sws_.get();
    av_opt_set_int(c, "srcw", from.width, 0);
    av_opt_set_int(c, "srch", from.height, 0);
    av_opt_set_int(c, "src_format", from.format, 0);
    av_opt_set_int(c, "dstw", to.width, 0);
    av_opt_set_int(c, "dsth", to.height, 0);
    av_opt_set_int(c, "dst_format", to.format, 0);
    int flags = SWS_BILINEAR;
    if (quality_ == Quality::accurate) flags = SWS_BICUBIC | SWS_ACCURATE_RND;
    // A change of either side counts as a resize, but the full-chroma flag below depends on width
    // alone: 1920x1080 to 960x540 sets it, to 1920x540 does not.
    const bool resized = from.width != to.width || from.height != to.height;
    if (quality_ == Quality::video && resized) flags = SWS_BICUBIC;
    // Without full chroma interpolation swscale writes RGB with one chroma sample for two pixels,
    // which blurs coloured edges (the exported GIFs of the export benchmark's recording compared
    // with the source 0.007 SSIM worse that way).
    if (quality_ == Quality::videoFullChroma && resized)
        flags = SWS_BICUBIC | (to.width < from.width ? SWS_FULL_CHR_H_INT : 0);
    av_opt_set_int(c, "sws_flags", flags, 0);
    av_opt_set_int(c, "threads", threads_, 0);
    // The options above must be in place before this call. On failure the context is dropped, so
    // scale() throws and the next prepare() starts afresh.
    if (sws_init_context(c, nullptr, nullptr) < 0) {
        sws_.reset();
        return false;
    }
    // The last three arguments are neutral: brightness 0, then contrast and saturation of 1.0 in
    // 16.16 fixed point.
    sws_setColorspaceDetails(c, sws_getCoefficients(matrixOf(from)), isFullRange(from) ? 1 : 0,
                             sws_getCoefficients(matrixOf(to)), isFullRange(to) ? 1 : 0, 0, 1 << 16, 1 << 16);
    from_ = from;
    to_ = to;
    return true;
}

void Scaler::scale(const std::uint8_t* const src[], const int srcStride[], std::uint8_t* const dst[],
                   const int dstStride[]) {
    if (!sws_) throw MediaError(MediaError::Kind::cannotDecode, what_ + ": the converter is not set up");
    const int rows = sws_scale(sws_.get(), src, srcStride, 0, from_.height, dst, dstStride);
    if (rows < 0) avCheck(rows, what_);
    // A short count is an error too, so a partly written picture is not passed off as converted.
    if (rows != to_.height)
        throw MediaError(MediaError::Kind::cannotDecode, what_ + ": " + std::to_string(rows) + " of " + std::to_string(to_.height) + " rows converted");
}

void Scaler::scale(const AVFrame& src, AVFrame& dst) {
    if (!sws_) throw MediaError(MediaError::Kind::cannotDecode, what_ + ": the converter is not set up");
    avCheck(sws_scale_frame(sws_.get(), &dst, &src), what_);
}

}  // namespace cvl
