#pragma once
// What the two movies of a recording, "screen.mov" and "webcam.mov", share in how they are cut.
//
// Fragments: the movie header is written at once and a fragment is cut every second, so a recording
// killed at any moment keeps all but its last second or two.
//
// Key frames: the editor's exact seek decodes from the key frame before its target, in the screen
// movie and the webcam movie alike, so both have a key frame every second; the encoder's own
// interval (250 frames) would make that up to eight seconds of frames at 30 fps. Against the
// encoder's choice it costs file size (a 2880x1800 desktop recording 2.4 times as large, a webcam
// movie a few per cent; every half second would be 4.3 times) for seeks about a third faster
// (bench_preview).

#include <algorithm>

#include "base/MediaTime.h"

namespace cvl::recordedmovie {

inline MediaTime fragmentInterval() { return MediaTime(600, 600); }

// Frames between key frames at `fps` frames a second.
constexpr int keyFrameInterval(int fps) { return std::max(1, fps); }

}  // namespace cvl::recordedmovie
