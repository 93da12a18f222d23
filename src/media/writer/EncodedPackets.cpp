/*
 * Feeds one frame to an FFmpeg encoder, then pulls packets one by one until it has no more to
 * give.
 */
#include "media/writer/EncodedPackets.h"

namespace cvl {

void encodeAndHandOn(AVCodecContext& encoder, const AVFrame* frame, const PacketSink& sink,
                     const std::function<void(AVPacket&)>& prepare) {
    avCheck(avcodec_send_frame(&encoder, frame), "could not encode the movie", MediaError::Kind::cannotEncode);
    AvPacketPtr pkt = makePacket();
    for (;;) {
        const int rc = avcodec_receive_packet(&encoder, pkt.get());
        // EAGAIN means the encoder needs another frame first; EOF ends a drain.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
        avCheck(rc, "could not encode the movie", MediaError::Kind::cannotEncode);
        if (prepare) prepare(*pkt);
        // One packet is reused, so a sink must take what it keeps before returning.
        sink(pkt.get());
        av_packet_unref(pkt.get());
    }
}

}  // namespace cvl
