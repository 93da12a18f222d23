#pragma once
// What the track encoders hand on: each finished packet, time stamps in the encoder's time base.

#include <functional>

#include "media/Ffmpeg.h"

namespace cvl {

using PacketSink = std::function<void(AVPacket*)>;

// Sends `frame` (nullptr: drain) to the encoder and hands on every packet it has ready; `prepare`
// may fill in what the encoder does not know (a video frame's duration) first.
void encodeAndHandOn(AVCodecContext& encoder, const AVFrame* frame, const PacketSink& sink,
                     const std::function<void(AVPacket&)>& prepare = {});

}  // namespace cvl
