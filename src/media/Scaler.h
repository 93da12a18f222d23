#pragma once
// The one picture converter over swscale (internal to src/media and src/platform). The colour
// handling is stated here once:
//  - a YUV picture is read and written with the matrix and range it is tagged with; an untagged
//    full-range picture (a JPEG) is BT.601, other untagged pictures BT.709 from 720 lines up and
//    BT.601 below, as players take them;
//  - RGB pictures (ours are 8-bit BGRA, full-range sRGB) are always full range.
// prepare() sets the conversion up and keeps it while the formats stay the same; every scale is
// checked. One converter per thread.

#include <cstdint>
#include <string>

#include "media/Ffmpeg.h"

namespace cvl {

struct PictureFormat {
    int width = 0;
    int height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;   // for YUV only
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;  // for YUV only

    static PictureFormat of(const AVFrame& frame);
    bool operator==(const PictureFormat&) const = default;
};

class Scaler {
public:
    enum class Quality {
        fast,      // bilinear: live pictures and video frames
        accurate,  // bicubic with exact rounding: a still picture converted once
        // Video frames that may also change size: bilinear while only the colours change, bicubic
        // (ffmpeg's default, which keeps small text crisp when shrinking) when the size does too.
        video,
        // As video, with the chroma interpolated at every pixel when shrinking, for pictures whose
        // colours stay per pixel to the end (a GIF). A video encoder shares one chroma sample among
        // four pixels again, so there it costs time for nothing.
        videoFullChroma,
    };

    // `what` begins the message of a failed conversion ("could not convert a video frame").
    // `threads` above 1 splits each picture into slices; only the frame form of scale() uses them.
    explicit Scaler(std::string what, Quality quality = Quality::fast, int threads = 1);

    // Sets the conversion up for these formats unless it already is; false when swscale cannot
    // convert between them (the caller says what that means for the user).
    [[nodiscard]] bool prepare(const PictureFormat& from, const PictureFormat& to);

    // Converts one whole picture between the prepared formats; throws MediaError (cannotDecode, "<what>: ...").
    void scale(const std::uint8_t* const src[], const int srcStride[], std::uint8_t* const dst[],
               const int dstStride[]);
    // The same for counted frames (a decoded frame into a frame with buffers), with slice threads.
    void scale(const AVFrame& src, AVFrame& dst);

private:
    std::string what_;
    Quality quality_;
    int threads_;
    SwsContextPtr sws_;
    PictureFormat from_;
    PictureFormat to_;
};

}  // namespace cvl
