// The GIF image compression, decoded again by giflib: lossless data gives back exactly the indices;
// lossy data keeps every pixel within its tolerance and transparency exact.

#include "media/GifLzw.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <gif_lib.h>
}

namespace cvl {
namespace {

struct Decoded {
    bool ok = false;
    std::string error;
    std::vector<std::uint8_t> indices;
};

// A one-image GIF around the image data, read by giflib from memory.
Decoded decode(const std::vector<std::uint8_t>& data, int width, int height, int tableSize,
               const std::vector<std::uint8_t>& colours) {
    std::vector<std::uint8_t> file = {'G', 'I', 'F', '8', '9', 'a'};
    const auto put16 = [&](int v) {
        file.push_back(std::uint8_t(v & 0xff));
        file.push_back(std::uint8_t(v >> 8));
    };
    put16(width);
    put16(height);
    file.insert(file.end(), {0x70, 0, 0, 0x2c});
    put16(0);
    put16(0);
    put16(width);
    put16(height);
    int bits = 1;
    while ((1 << bits) < tableSize) ++bits;
    file.push_back(std::uint8_t(0x80 | (bits - 1)));
    std::vector<std::uint8_t> table = colours;
    table.resize(std::size_t(3) << bits, 0);
    file.insert(file.end(), table.begin(), table.end());
    file.insert(file.end(), data.begin(), data.end());
    file.push_back(0x3b);

    struct Source {
        const std::vector<std::uint8_t>* bytes;
        std::size_t at = 0;
    } source{&file};
    const InputFunc read = [](GifFileType* gif, GifByteType* to, int n) -> int {
        auto* s = static_cast<Source*>(gif->UserData);
        const std::size_t take = std::min<std::size_t>(std::size_t(n), s->bytes->size() - s->at);
        std::memcpy(to, s->bytes->data() + s->at, take);
        s->at += take;
        return int(take);
    };
    Decoded out;
    int error = 0;
    GifFileType* gif = DGifOpen(&source, read, &error);
    if (gif == nullptr) {
        out.error = GifErrorString(error);
        return out;
    }
    if (DGifSlurp(gif) != GIF_OK || gif->ImageCount != 1) {
        out.error = gif->Error ? GifErrorString(gif->Error) : "no image";
    } else {
        const SavedImage& image = gif->SavedImages[0];
        out.indices.assign(image.RasterBits, image.RasterBits + std::size_t(width) * height);
        out.ok = true;
    }
    DGifCloseFile(gif, &error);
    return out;
}

std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& indices, int tableSize,
                                 const std::vector<std::uint8_t>& colours = {}, int tolerance = 0, int transparent = -1,
                                 const std::vector<std::uint8_t>& held = {}, int heldTolerance = 0,
                                 const std::vector<std::uint8_t>& tolerances = {}) {
    GifLzwInput in;
    in.tolerances = tolerances.empty() ? nullptr : tolerances.data();
    in.held = held.empty() ? nullptr : held.data();
    in.heldTolerance = heldTolerance;
    in.indices = indices.data();
    in.count = indices.size();
    in.tableSize = tableSize;
    in.colours = colours.empty() ? nullptr : colours.data();
    in.tolerance = tolerance;
    in.transparent = transparent;
    std::vector<std::uint8_t> out;
    gifLzwEncode(in, out);
    return out;
}

// Indices as a dithered picture has them: a few colours, noisy, with runs now and then.
std::vector<std::uint8_t> noisy(int count, int tableSize, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> v(std::size_t(count), 0);
    for (int i = 0; i < count; ++i) {
        const bool run = (i / 97) % 3 == 0;
        v[std::size_t(i)] = run && i > 0 ? v[std::size_t(i - 1)] : std::uint8_t(random() % unsigned(tableSize));
    }
    return v;
}

// A grey ramp: entry i is (i, i, i) scaled over the table, so near entries are near colours.
std::vector<std::uint8_t> greys(int tableSize) {
    std::vector<std::uint8_t> c;
    for (int i = 0; i < tableSize; ++i) c.insert(c.end(), 3, std::uint8_t(i * 255 / std::max(1, tableSize - 1)));
    return c;
}

TEST(GifLzw, LosslessDataDecodesToTheSameIndices) {
    struct Case {
        const char* name;
        int width, height, tableSize;
        std::vector<std::uint8_t> indices;
    };
    std::vector<Case> cases = {
        {"one pixel", 1, 1, 2, {1}},
        {"two colours", 7, 3, 2, noisy(21, 2, 1)},
        {"four colours (smallest code size)", 33, 5, 4, noisy(165, 4, 2)},
        {"a table of 16", 40, 40, 16, noisy(1600, 16, 3)},
        // Enough distinct strings to fill the table several times: the clear codes and the
        // widening of codes up to 12 bits must line up with the decoder.
        {"full tables, 256 colours", 480, 270, 256, noisy(480 * 270, 256, 4)},
        {"full tables, 128 colours", 301, 199, 128, noisy(301 * 199, 128, 5)},
        {"one long run", 640, 360, 256, std::vector<std::uint8_t>(640 * 360, 200)},
    };
    // A ramp that walks every index in order, over and over.
    std::vector<std::uint8_t> ramp(200 * 100);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = std::uint8_t(i * 7 % 256);
    cases.push_back({"ramp", 200, 100, 256, ramp});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = encode(c.indices, c.tableSize);
        // The data's own framing: the code size, then sub-blocks of at most 255 bytes, then 0.
        ASSERT_GE(data.size(), 3u);
        std::size_t at = 1;
        while (data[at] != 0) {
            at += data[at] + 1u;
            ASSERT_LT(at, data.size());
        }
        EXPECT_EQ(at + 1, data.size());
        const Decoded back = decode(data, c.width, c.height, c.tableSize, greys(c.tableSize));
        ASSERT_TRUE(back.ok) << back.error;
        EXPECT_EQ(back.indices, c.indices);
    }
}

TEST(GifLzw, LossyDataStaysWithinItsToleranceAndKeepsTransparencyExact) {
    constexpr int W = 320, H = 180, N = 64, T = N - 1;   // the last entry is transparent
    const std::vector<std::uint8_t> colours = greys(N);  // neighbours are 4 apart
    std::vector<std::uint8_t> indices = noisy(W * H, N - 1, 9);
    // Transparent patches, as unchanged parts of a frame are.
    for (int y = 40; y < 90; ++y)
        for (int x = 100; x < 200; ++x) indices[std::size_t(y) * W + x] = T;
    for (int i = 0; i < W * H; i += 13) indices[std::size_t(i)] = T;

    const std::size_t lossless = encode(indices, N, colours, 0, T).size();
    std::size_t previous = lossless;
    for (const int tolerance : {4, 12, 40}) {
        SCOPED_TRACE(tolerance);
        const auto data = encode(indices, N, colours, tolerance, T);
        const Decoded back = decode(data, W, H, N, colours);
        ASSERT_TRUE(back.ok) << back.error;
        int worst = 0;
        for (std::size_t i = 0; i < indices.size(); ++i) {
            const int want = indices[i], got = back.indices[i];
            ASSERT_EQ(want == T, got == T) << "pixel " << i << ": " << want << " became " << got;
            if (want != T)
                worst = std::max(worst, std::abs(colours[std::size_t(want) * 3] - colours[std::size_t(got) * 3]));
        }
        EXPECT_LE(worst, tolerance);
        EXPECT_GT(worst, 0);  // it did use the room it had
        // More room, shorter data.
        EXPECT_LT(data.size(), previous);
        previous = data.size();
    }
    EXPECT_LT(previous, lossless * 3 / 4);
}

// Where the image is transparent the viewer shows what was there; told that colour, a lossy
// compression may write an entry close to it instead, and then only one within the held
// tolerance. Between many short runs of changed pixels that pays.
TEST(GifLzw, TransparentPixelsMayTakeAnEntryCloseToWhatShowsThrough) {
    constexpr int W = 320, H = 180, N = 64, T = N - 1, tolerance = 8;
    const std::vector<std::uint8_t> colours = greys(N);  // neighbours are 4 apart
    // The same row again and again, as a list or a page has it, with short runs of unchanged
    // pixels between the changed ones, placed differently on every row. They show the
    // picture's colour or one a little off.
    const std::vector<std::uint8_t> row = noisy(W, N - 1, 12);
    std::vector<std::uint8_t> indices(std::size_t(W) * H), held(indices.size() * 3);
    std::mt19937 random(13);
    std::size_t shift = 0;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const std::size_t x = i % W;
        if (x == 0) shift = random() % 97;
        const int shows = std::clamp(colours[std::size_t(row[x]) * 3] + int(random() % 7) - 3, 0, 255);
        std::fill_n(held.begin() + std::ptrdiff_t(i * 3), 3, std::uint8_t(shows));
        indices[i] = (x + shift) / 3 % 2 == 0 ? std::uint8_t(T) : row[x];
    }
    std::size_t previous = encode(indices, N, colours, tolerance, T).size();
    for (const int heldTolerance : {4, 12}) {
        SCOPED_TRACE(heldTolerance);
        const auto data = encode(indices, N, colours, tolerance, T, held, heldTolerance);
        const Decoded back = decode(data, W, H, N, colours);
        ASSERT_TRUE(back.ok) << back.error;
        int written = 0;
        for (std::size_t i = 0; i < indices.size(); ++i) {
            const int want = indices[i], got = back.indices[i];
            if (want != T) {
                ASSERT_NE(got, T) << i;
                ASSERT_LE(std::abs(colours[std::size_t(want) * 3] - colours[std::size_t(got) * 3]), tolerance) << i;
            } else if (got != T) {
                ASSERT_LE(std::abs(colours[std::size_t(got) * 3] - held[i * 3]), heldTolerance) << i;
                ++written;
            }
        }
        EXPECT_GT(written, 0);
        EXPECT_LT(data.size(), previous);
        previous = data.size();
    }

    // Pixels of their own tolerance: where it is larger than the held tolerance, a transparent
    // pixel may move that far from what shows through instead (the next frame writes it again).
    constexpr int heldTolerance = 4, own = 20;
    std::vector<std::uint8_t> tolerances(indices.size(), 0);
    for (std::size_t i = 0; i < indices.size(); ++i)
        if (i / W % 2 == 0) tolerances[i] = own;
    const auto data = encode(indices, N, colours, own, T, held, heldTolerance, tolerances);
    const Decoded back = decode(data, W, H, N, colours);
    ASSERT_TRUE(back.ok) << back.error;
    int beyondHeld = 0;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const int want = indices[i], got = back.indices[i];
        if (want != T) {
            ASSERT_NE(got, T) << i;
            ASSERT_LE(std::abs(colours[std::size_t(want) * 3] - colours[std::size_t(got) * 3]), tolerances[i]) << i;
        } else if (got != T) {
            const int moved = std::abs(colours[std::size_t(got) * 3] - held[i * 3]);
            ASSERT_LE(moved, std::max(heldTolerance, int(tolerances[i]))) << i;
            beyondHeld += moved > heldTolerance;
        }
    }
    EXPECT_GT(beyondHeld, 0);
}

}  // namespace
}  // namespace cvl
