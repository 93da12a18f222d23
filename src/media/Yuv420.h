#pragma once
// Opaque BGRA into the encoders' 4:2:0 (PixelFormat::yuv420: limited-range BT.709), a band of rows
// at a time, so whoever draws a frame in bands converts each band while it is still in the cache
// instead of making another pass over a whole frame afterwards. Chroma is the mean of each 2 x 2
// block, so a band that starts on an even row needs nothing of the rows around it.
//
// The colours are those of the writer's general converter (swscale) for opaque pictures, within a
// code value of Y and two of chroma. Alpha is ignored: the pixels are taken as opaque.

#include <cstddef>
#include <cstdint>

#include "media/PixelBuffer.h"

namespace cvl {

// Rows [y0, y1) of `to` (a yuv420 buffer) from the BGRA buffer `band`, whose row 0 is row y0 of
// `to`: rows y0 / 2 up to (y1 + 1) / 2 of the chroma planes are written. y0 must be even; y1 may
// be odd only at the bottom of `to` (its last row then stands in for the missing one below, as
// the last column does at an odd width). `band` must be at least as wide as `to` and hold y1 - y0
// rows. Throws std::invalid_argument otherwise. Any thread, several bands of one buffer at once.
void bgraToYuv420(const PixelBuffer& band, int y0, int y1, PixelBuffer& to);

// The same from rows of 32-bit pixels B, G, R, x anywhere in memory (a screen picture as the X
// server lays it out), `stride` bytes apart, row 0 at `rows` standing for row y0 of `to`. Rows are
// read in whole steps of 16 pixels, so each row must stay readable up to its width rounded up to
// 16 pixels (the rows that follow it serve, and the last needs that much room after it).
void bgraToYuv420(const std::uint8_t* rows, std::ptrdiff_t stride, int y0, int y1, PixelBuffer& to);

// Only columns [x0, x1) of those rows, from a band laid out as the first form takes it (column x
// of `to` at pixel x of the band): x0 must be even, x1 even or the width of `to`. Nothing outside
// the columns is written, so other threads may fill the rest of the same rows meanwhile; the
// samples written are those the whole rows would get.
void bgraToYuv420(const PixelBuffer& band, int y0, int y1, PixelBuffer& to, int x0, int x1);

// The way back, for the few pixels of a 4:2:0 frame that something is blended over: rows
// [y0, y1) and columns [x0, x1) of `from` (a yuv420 buffer) as opaque BGRA, into rows of 32-bit
// pixels from `to` on (row y0 column x0 there), `stride` bytes apart. Each pixel takes the chroma
// of its 2 x 2 block as it is, not interpolated, so a block that goes through BGRA untouched comes
// back to the same samples, give or take the rounding of the two conversions (none for colours
// within the RGB cube, that is a code value short of its faces). Throws std::invalid_argument for
// rows or columns outside `from`.
void yuv420ToBgra(const PixelBuffer& from, int y0, int y1, int x0, int x1, std::uint32_t* to, std::ptrdiff_t stride);

}  // namespace cvl
