/*
 * Turns an image file into one premultiplied BGRA buffer that stands upright. decodePicture drives
 * the work: it opens the file through openMediaInput, feeds packets to the decoder until the first
 * frame comes out, has a Scaler convert that frame, premultiplies it when the source format has
 * alpha, and applies the orientation last. The orientation comes from the frame's metadata or
 * display matrix and, for PNG, also from the file's eXIf chunk, which is parsed here byte by byte.
 * Decoding failures end in a MediaError, while a missing or malformed eXIf tag merely leaves the
 * picture as it was stored.
 */
#include "media/Picture.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "media/Ffmpeg.h"
#include "media/MediaInput.h"
#include "media/Scaler.h"

namespace cvl {

namespace {

std::string quoted(const std::filesystem::path& p) { return "“" + p.filename().string() + "”"; }

// Never returns, so callers carry on below it without an else. `why` lands inside a sentence that
// gets its full stop here; `code` is an FFmpeg error, or 0 when none lies behind the refusal.
[[noreturn]] void unreadable(const std::filesystem::path& file, const std::string& why, int code = 0) {
    throw MediaError(MediaError::Kind::cannotOpen, "The picture " + quoted(file) + " could not be read: " + why + ".",
                     avSystemError(code));
}

// The orientation code a decoded frame carries: the EXIF tag when the decoder passed it on, else
// the rotation and mirroring of its display matrix.
int orientationOf(const AVFrame* frame) {
    if (const AVDictionaryEntry* e = av_dict_get(frame->metadata, "Orientation", nullptr, 0)) {
        // Text that is not a number gives 0, which fails the range test and falls through to the
        // display matrix.
        const int code = std::atoi(e->value);  // the value may carry leading blanks
        if (code >= 1 && code <= 8) return code;
    }
    if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX)) {
        if (sd->size >= 9 * sizeof(int32_t)) {
            const auto* m = reinterpret_cast<const int32_t*>(sd->data);
            // A negative determinant of the 2×2 part means the matrix mirrors. The entries are
            // 16.16 fixed point, so the products need double: 65536 * 65536 already exceeds 32
            // bits.
            const bool mirrored = (double(m[0]) * m[4] - double(m[1]) * m[3]) < 0;
            const double angle = av_display_rotation_get(m);  // counter-clockwise degrees
            if (std::isnan(angle)) return 1;
            // Clockwise quarter turns, brought into 0–3 to index the tables. An angle of 90 gives
            // -1, then 3, which is code 8 when not mirrored; an angle of -90 gives 1, which is
            // code 6.
            int cw = static_cast<int>(std::lround(-angle / 90.0)) % 4;
            if (cw < 0) cw += 4;
            static const int plain[4] = {1, 6, 3, 8};
            static const int flipped[4] = {2, 7, 4, 5};
            return mirrored ? flipped[cw] : plain[cw];
        }
    }
    return 1;
}

// The orientation tag (0x0112) of IFD0 in TIFF-structured EXIF data; 0 when there is none.
int orientationFromTiff(const std::uint8_t* p, std::size_t n) {
    if (n < 8) return 0;
    const bool le = p[0] == 'I' && p[1] == 'I';
    if (!le && !(p[0] == 'M' && p[1] == 'M')) return 0;
    // Neither reader checks bounds, so each use below has to follow a length check that covers its
    // bytes.
    const auto u16 = [&](std::size_t at) -> unsigned {
        return le ? unsigned(p[at]) | unsigned(p[at + 1]) << 8 : unsigned(p[at]) << 8 | unsigned(p[at + 1]);
    };
    const auto u32 = [&](std::size_t at) -> std::uint32_t {
        return le ? std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16
                  : std::uint32_t(u16(at)) << 16 | std::uint32_t(u16(at + 2));
    };
    if (u16(2) != 42) return 0;
    const std::size_t ifd = u32(4);
    // Comparing before subtracting matters: the sizes are unsigned, and n - ifd would wrap to a
    // huge value for an offset past the end.
    if (ifd > n || n - ifd < 2) return 0;
    const unsigned count = u16(ifd);
    for (unsigned i = 0; i < count; ++i) {
        // Entries are 12 bytes each and follow the 2-byte count: with the directory at 8, they
        // start at 10, 22, 34 and so on. A count larger than the data holds ends at the check
        // below.
        const std::size_t e = ifd + 2 + std::size_t(i) * 12;
        if (e + 12 > n) return 0;
        if (u16(e) == 0x0112 && u16(e + 2) == 3) {  // orientation, a SHORT held in the entry itself
            // The value field starts 8 bytes into the entry, and a SHORT occupies its first two
            // bytes in either byte order.
            const unsigned v = u16(e + 8);
            return v >= 1 && v <= 8 ? int(v) : 0;
        }
    }
    return 0;
}

// PNG keeps EXIF in an eXIf chunk before the image data, which this FFmpeg does not read.
int pngOrientation(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    char sig[8];
    if (!in.read(sig, 8) || std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) != 0) return 0;
    for (;;) {
        std::uint8_t head[8];
        if (!in.read(reinterpret_cast<char*>(head), 8)) return 0;
        // The length is big-endian and covers the data alone, without the type before it or the
        // CRC after it.
        const std::uint32_t len = std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 |
                                  std::uint32_t(head[2]) << 8 | std::uint32_t(head[3]);
        const std::string type(reinterpret_cast<char*>(head + 4), 4);
        if (type == "IDAT" || type == "IEND") return 0;
        // The limit of 1 MiB keeps a length taken from the file from asking for a huge allocation;
        // a longer chunk is skipped like any other.
        if (type == "eXIf" && len <= (1u << 20)) {
            std::vector<std::uint8_t> data(len);
            if (!in.read(reinterpret_cast<char*>(data.data()), len)) return 0;
            return orientationFromTiff(data.data(), data.size());
        }
        if (!in.seekg(std::streamoff(len) + 4, std::ios::cur)) return 0;  // data and CRC
    }
}

// Straight alpha from the converter to the premultiplied alpha every buffer holds.
void premultiply(PixelBuffer& buf) {
    for (int y = 0; y < buf.height(); ++y) {
        std::uint8_t* p = buf.row(y);
        for (int x = 0; x < buf.width(); ++x, p += 4) {
            const unsigned a = p[3];
            if (a == 255) continue;
            // Adding 127 rounds to the nearest value: colour 200 at alpha 128 gives (25600 + 127)
            // / 255 = 100. Alpha 0 turns the colours to 0.
            for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * a + 127) / 255);
        }
    }
}

}  // namespace

// Walks the output and fetches the source pixel for each position, so every output pixel is
// written exactly once. For code 6, a 4×3 source gives a 3×4 output whose top left pixel is source
// (0, 2), the bottom left one: a clockwise quarter turn.
std::shared_ptr<PixelBuffer> applyOrientation(const PixelBuffer& src, int orientation) {
    if (orientation < 1 || orientation > 8) orientation = 1;
    const int w = src.width(), h = src.height();
    const bool swap = orientation >= 5;
    auto out = PixelBuffer::make(swap ? h : w, swap ? w : h);
    for (int y = 0; y < out->height(); ++y) {
        std::uint32_t* row = out->pixels(y);
        for (int x = 0; x < out->width(); ++x) {
            int sx = x, sy = y;
            switch (orientation) {
                case 2: sx = w - 1 - x; break;
                case 3:
                    sx = w - 1 - x;
                    sy = h - 1 - y;
                    break;
                case 4: sy = h - 1 - y; break;
                case 5:
                    sx = y;
                    sy = x;
                    break;
                case 6:
                    sx = y;
                    sy = h - 1 - x;
                    break;
                case 7:
                    sx = w - 1 - y;
                    sy = h - 1 - x;
                    break;
                case 8:
                    sx = w - 1 - y;
                    sy = x;
                    break;
                default: break;
            }
            row[x] = src.pixels(sy)[sx];
        }
    }
    return out;
}

std::shared_ptr<PixelBuffer> decodePicture(const std::filesystem::path& file) {
    AvInputFormatPtr fmt = openMediaInput(file, MediaInputKind::picture);
    int rc = avformat_find_stream_info(fmt.get(), nullptr);
    if (rc < 0) unreadable(file, avErrorText(rc), rc);
    const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) unreadable(file, "it holds no picture", index);
    const AVStream* st = fmt->streams[index];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) unreadable(file, "its picture format is not supported");
    AvCodecContextPtr dec(avcodec_alloc_context3(codec));
    if (!dec) throw MediaError(MediaError::Kind::outOfMemory, "out of memory for a picture decoder");
    avCheck(avcodec_parameters_to_context(dec.get(), st->codecpar), "could not prepare the picture decoder");
    // A single thread rules out frame threading, which would delay the first frame by several
    // packets.
    dec->thread_count = 1;
    rc = avcodec_open2(dec.get(), codec, nullptr);
    if (rc < 0) unreadable(file, avErrorText(rc), rc);

    AvPacketPtr pkt = makePacket();
    AvFramePtr frame = makeFrame();
    bool got = false;
    bool flushing = false;
    while (!got) {
        if (!flushing) {
            rc = av_read_frame(fmt.get(), pkt.get());
            if (rc == AVERROR_EOF) {
                flushing = true;
                // A null packet starts draining, so a decoder that held its frame back now
                // delivers it. `flushing` then stops further reads and sends.
                avcodec_send_packet(dec.get(), nullptr);
            } else if (rc < 0) {
                unreadable(file, avErrorText(rc), rc);
            } else {
                if (pkt->stream_index == index) {
                    rc = avcodec_send_packet(dec.get(), pkt.get());
                    if (rc < 0 && rc != AVERROR(EAGAIN)) unreadable(file, avErrorText(rc), rc);
                }
                av_packet_unref(pkt.get());
            }
        }
        // EAGAIN before the end of the file only means that more packets are needed, and the loop
        // goes on. While draining no more input can come, so EAGAIN or EOF there ends the loop
        // with an error.
        rc = avcodec_receive_frame(dec.get(), frame.get());
        if (rc == 0) {
            got = true;
        } else if (rc == AVERROR_EOF || (flushing && rc == AVERROR(EAGAIN))) {
            unreadable(file, "it holds no picture");
        } else if (rc < 0 && rc != AVERROR(EAGAIN)) {
            unreadable(file, avErrorText(rc), rc);
        }
    }
    // The same limits as in the PixelBuffer constructor, tested first so that the error names the
    // file instead of reporting misuse.
    if (frame->width <= 0 || frame->height <= 0 || frame->width > 16384 || frame->height > 16384)
        unreadable(file, "its size is not supported");

    auto stored = PixelBuffer::make(frame->width, frame->height);
    Scaler scaler("its pixels could not be converted", Scaler::Quality::accurate);
    if (!scaler.prepare(PictureFormat::of(*frame), {frame->width, frame->height, AV_PIX_FMT_BGRA}))
        unreadable(file, "its pixel format is not supported");
    std::uint8_t* dst[4] = {stored->data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {static_cast<int>(stored->stride()), 0, 0, 0};
    try {
        scaler.scale(frame->data, frame->linesize, dst, dstStride);
    } catch (const MediaError& e) {
        unreadable(file, e.what());
    }
    // Without alpha in the source the converter writes 255, which needs no premultiplying.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    if (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_ALPHA)) premultiply(*stored);
    int orientation = orientationOf(frame.get());
    // 1 stands both for an upright tag and for no tag found, so only then is the PNG file itself
    // searched; a result of 0 from there changes nothing.
    if (orientation == 1 && (st->codecpar->codec_id == AV_CODEC_ID_PNG || st->codecpar->codec_id == AV_CODEC_ID_APNG)) {
        if (const int tagged = pngOrientation(file); tagged != 0) orientation = tagged;
    }
    if (orientation == 1) return stored;
    return applyOrientation(*stored, orientation);
}

}  // namespace cvl
