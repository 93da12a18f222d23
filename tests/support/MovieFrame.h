#pragma once
// The first picture of a movie, decoded in the test's own process as packed RGB at a chosen size.
// Tests that look at the first frames of many recordings did this with an ffmpeg process each,
// which spends most of a second loading its libraries before it decodes anything.
//
//   const std::vector<unsigned char> rgb = test::firstFrameRgb(movie, 480, 270);  // empty: unreadable

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/MediaError.h"
#include "media/Ffmpeg.h"
#include "media/Scaler.h"

namespace cvl::test {

// The movie's first video frame scaled to `width` x `height` (its own size when either is 0), three
// bytes a pixel, rows packed; empty when the movie cannot be read.
inline std::vector<unsigned char> firstFrameRgb(const std::filesystem::path& movie, int width = 0, int height = 0) {
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, movie.c_str(), nullptr, nullptr) < 0) return {};
    const AvInputFormatPtr input(opened);
    if (avformat_find_stream_info(input.get(), nullptr) < 0) return {};
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return {};
    const AVCodecParameters* parameters = input->streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    AvCodecContextPtr decoder(codec != nullptr ? avcodec_alloc_context3(codec) : nullptr);
    if (!decoder || avcodec_parameters_to_context(decoder.get(), parameters) < 0 ||
        avcodec_open2(decoder.get(), codec, nullptr) < 0)
        return {};
    AvPacketPtr packet = makePacket();
    AvFramePtr frame = makeFrame();
    bool ended = false;
    int received = AVERROR(EAGAIN);
    while (received == AVERROR(EAGAIN)) {
        if (!ended) {
            if (av_read_frame(input.get(), packet.get()) < 0) {
                ended = true;
                avcodec_send_packet(decoder.get(), nullptr);
            } else {
                if (packet->stream_index == index) avcodec_send_packet(decoder.get(), packet.get());
                av_packet_unref(packet.get());
            }
        }
        received = avcodec_receive_frame(decoder.get(), frame.get());
        if (ended && received == AVERROR(EAGAIN)) return {};
    }
    if (received < 0) return {};
    if (width <= 0 || height <= 0) {
        width = frame->width;
        height = frame->height;
    }
    Scaler scaler("the first frame", Scaler::Quality::accurate);
    if (!scaler.prepare(PictureFormat::of(*frame), {width, height, AV_PIX_FMT_RGB24})) return {};
    std::vector<unsigned char> rgb(std::size_t(width) * std::size_t(height) * 3);
    std::uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {width * 3, 0, 0, 0};
    try {
        scaler.scale(frame->data, frame->linesize, planes, strides);
    } catch (const MediaError&) {
        return {};
    }
    return rgb;
}

}  // namespace cvl::test
