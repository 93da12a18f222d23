#pragma once
// Still pictures (PNG, JPEG, WebP, BMP, TIFF, anything FFmpeg reads) decoded to the program's one
// image type, turned upright by the orientation tag the file carries (EXIF orientation 1–8), so a
// phone photo taken sideways comes out the way it was meant to be seen.

#include <filesystem>
#include <memory>

#include "media/PixelBuffer.h"

namespace cvl {

// The first picture of the file as premultiplied BGRA, upright. Throws MediaError with a sentence
// naming the file when it is missing or cannot be decoded. Blocks on file I/O and decoding.
std::shared_ptr<PixelBuffer> decodePicture(const std::filesystem::path& file);

// The EXIF orientation code (1–8) as a picture with that tag is turned upright: a new buffer whose
// size is exchanged for the codes 5–8. Codes outside 1–8 count as 1.
std::shared_ptr<PixelBuffer> applyOrientation(const PixelBuffer& stored, int orientation);

}  // namespace cvl
