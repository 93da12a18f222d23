#pragma once
// The LZW compression of one GIF image's colour indices: the image data as it follows an image
// descriptor in the file (the minimum code size, the codes packed into sub-blocks of at most 255
// bytes, the empty block that ends them).
//
// It can also be lossy. LZW only shortens runs that repeat exactly, and a picture that went through
// a palette with dithering rarely does; so while a string of the dictionary is followed, the next
// pixel may be written as another palette entry that differs from its own colour by at most
// `tolerance` in each of red, green and blue, when that lets the string go on. A pixel is never
// further than that from the colour it came with, and the transparent entry only ever stands for
// itself (no other pixel becomes transparent; a transparent pixel stays transparent, or, when the
// caller says what shows through it, becomes an entry close to that colour). With
// tolerance 0 the data decodes to exactly the indices given. The tolerance may also be given pixel
// by pixel, so that a caller can allow more where the eye (and a structural comparison) notices
// less: among fine detail rather than on smooth areas.
//
// Plain functions of their arguments: several images can be compressed at once on several threads.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cvl {

struct GifLzwInput {
    const std::uint8_t* indices = nullptr;  // row by row, `count` of them
    std::size_t count = 0;
    // Entries in the colour table the indices refer to (2 to 256); sets the minimum code size.
    int tableSize = 256;
    // The table's colours, RGB, 3 bytes an entry; needed only for a lossy compression.
    const std::uint8_t* colours = nullptr;
    int transparent = -1;  // the transparent entry, or -1
    int tolerance = 0;     // 0: lossless
    // When given (`count` of them), each pixel's own tolerance, each at most `tolerance`. At a
    // transparent pixel it bounds the move from `held` (below) when it is larger than
    // `heldTolerance`.
    const std::uint8_t* tolerances = nullptr;
    // When given (`count` RGB colours, read only at transparent pixels), what the viewer shows
    // where the image is transparent: a lossy compression may then write a transparent pixel as
    // any entry within `heldTolerance` of that colour instead, where that lets a string go on.
    const std::uint8_t* held = nullptr;
    int heldTolerance = 0;
};

// Appends the image data to `out`.
void gifLzwEncode(const GifLzwInput& input, std::vector<std::uint8_t>& out);

}  // namespace cvl
