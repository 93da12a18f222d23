/*
 * Checks decodePicture on small pictures that the ffmpeg command line generates into a scratch
 * folder, so that program has to be on the path. The orientation tests make a picture of four
 * coloured quadrants, splice an orientation tag into the file's bytes, then decode it and compare
 * the size and pixels near the corners. The other tests cover premultiplied alpha, WebP, and the
 * error raised for files that cannot be decoded.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "MediaTestSupport.h"
#include "base/MediaError.h"
#include "media/Picture.h"

namespace cvl {
namespace {

using test::ffmpeg;
using test::q;
using test::TempFolder;

// An EXIF block holding only the orientation tag, put in front of the JPEG's other segments.
void tagOrientation(const std::filesystem::path& jpeg, int orientation) {
    std::ifstream in(jpeg, std::ios::binary);
    std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
    // Closed before the same path is opened again for writing below.
    in.close();
    // 26 bytes: an 8-byte header, a 2-byte entry count, one 12-byte entry and a 4-byte next-IFD
    // offset. The entry is tag 0x0112, type 3 (16-bit), count 1; a 16-bit value sits in the first
    // two bytes of its four-byte field, hence 0 and orientation, then two bytes of padding.
    const std::vector<unsigned char> tiff = {'M',  'M',  0, 42, 0, 0, 0, 8,  // big-endian, IFD at 8
                                             0,    1,                        // one entry
                                             0x01, 0x12, 0, 3,  0, 0, 0, 1, 0, static_cast<unsigned char>(orientation),
                                             0,    0,    0, 0,  0, 0};  // no next IFD
    // APP1 marker, two length bytes filled in below, then the Exif identifier with its two zero
    // bytes.
    std::vector<unsigned char> seg = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    for (unsigned char c : tiff) seg.push_back(c);
    // A JPEG segment length counts its own two bytes but not the marker: 10 + 26 - 2 = 34, stored
    // high byte first as 0, 34.
    const std::size_t len = seg.size() - 2;
    seg[2] = static_cast<unsigned char>(len >> 8);
    seg[3] = static_cast<unsigned char>(len & 0xFF);
    // Offset 2 is just past the start-of-image marker, which must stay first in the file.
    bytes.insert(bytes.begin() + 2, seg.begin(), seg.end());
    std::ofstream(jpeg, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Compares each channel on its own, alpha included, so a large error in one cannot be hidden by
// the others. The tolerance leaves room for lossy JPEG and colour conversion, yet the four test
// colours differ by 255 in at least one channel.
bool near(std::uint32_t argb, std::uint32_t want, int tol = 40) {
    for (int shift : {0, 8, 16, 24}) {
        const int a = (argb >> shift) & 0xFF, b = (want >> shift) & 0xFF;
        if (std::abs(a - b) > tol) return false;
    }
    return true;
}

// Written as 0xAARRGGBB. kGreen is full green, which ffmpeg calls lime; its plain green is darker.
constexpr std::uint32_t kRed = 0xFFFF0000, kBlue = 0xFF0000FF, kGreen = 0xFF00FF00, kWhite = 0xFFFFFFFF;

// Stored picture 64×32: red top-left, blue top-right, green bottom-left, white bottom-right.
const char* kQuadrants =
    "-f lavfi -i color=red:s=32x16 -f lavfi -i color=blue:s=32x16 -f lavfi -i color=lime:s=32x16 "
    "-f lavfi -i color=white:s=32x16 -filter_complex '[0][1]hstack[t];[2][3]hstack[b];[t][b]vstack' "
    "-frames:v 1";

TEST(Picture, ExifOrientationTurnsTheJpegUpright) {
    TempFolder dir;
    const auto plain = dir / "plain.jpg";
    ASSERT_TRUE(ffmpeg(std::string(kQuadrants) + " -q:v 1 " + q(plain)));
    // Expected size and corner colours after turning. Orientations 5, 6 and 8 swap width and
    // height. For 8, a quarter turn anticlockwise, the stored top-right blue lands top-left and
    // the stored top-left red lands bottom-left.
    struct Case {
        int orientation;
        int width, height;
        std::uint32_t topLeft, topRight, bottomLeft, bottomRight;
    } cases[] = {
        {1, 64, 32, kRed, kBlue, kGreen, kWhite}, {3, 64, 32, kWhite, kGreen, kBlue, kRed},
        {6, 32, 64, kGreen, kRed, kWhite, kBlue},  // stored turned left; shown a quarter turn clockwise
        {8, 32, 64, kBlue, kWhite, kRed, kGreen}, {2, 64, 32, kBlue, kRed, kWhite, kGreen},
        {5, 32, 64, kRed, kGreen, kBlue, kWhite},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation));
        std::string name = "o";  // appended: see q() for GCC 12's false -Wrestrict report
        name += std::to_string(c.orientation) + ".jpg";
        const auto file = dir / name;
        // Every case tags a fresh copy, so no file ever carries two orientation segments and
        // ffmpeg runs just once.
        std::filesystem::copy_file(plain, file);
        tagOrientation(file, c.orientation);
        const auto pic = decodePicture(file);
        ASSERT_EQ(pic->width(), c.width);
        ASSERT_EQ(pic->height(), c.height);
        // Samples sit three pixels in from each edge, for example x = 3 and x = 60 at width 64,
        // far from the seams between quadrants where JPEG blurs the colours.
        const int r = pic->width() - 4, b = pic->height() - 4;
        EXPECT_TRUE(near(pic->at(3, 3), c.topLeft)) << std::hex << pic->at(3, 3);
        EXPECT_TRUE(near(pic->at(r, 3), c.topRight)) << std::hex << pic->at(r, 3);
        EXPECT_TRUE(near(pic->at(3, b), c.bottomLeft)) << std::hex << pic->at(3, b);
        EXPECT_TRUE(near(pic->at(r, b), c.bottomRight)) << std::hex << pic->at(r, b);
    }
}

// The same orientation in a PNG's eXIf chunk, placed right after the header chunk.
void tagPngOrientation(const std::filesystem::path& png, int orientation) {
    std::ifstream in(png, std::ios::binary);
    std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
    in.close();
    // The same 26-byte layout with low bytes first, so the orientation is the first byte of its
    // value field; of the seven zeros after it, three fill that field and four say there is no
    // next IFD.
    const std::vector<unsigned char> tiff = {'I',  'I',  42, 0, 8, 0, 0, 0, 1,
                                             0,  // little-endian this time
                                             0x12, 0x01, 3,  0, 1, 0, 0, 0, static_cast<unsigned char>(orientation),
                                             0,    0,    0,  0, 0, 0, 0};
    // PNG lengths are big-endian whatever the byte order inside the data, and count the data
    // alone: 26 here, so one byte is enough.
    std::vector<unsigned char> chunk = {0, 0, 0, static_cast<unsigned char>(tiff.size()), 'e', 'X', 'I', 'f'};
    for (unsigned char c : tiff) chunk.push_back(c);
    for (int i = 0; i < 4; ++i) chunk.push_back(0);  // CRC, which readers do not check by default
    // The sum is 33, the boundary where the chunk after IHDR begins; inserting anywhere else
    // nearby would split a chunk.
    const std::size_t afterHeader = 8 + 8 + 13 + 4;  // signature, IHDR length/type, IHDR data, CRC
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(afterHeader), chunk.begin(), chunk.end());
    std::ofstream(png, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(Picture, PngOrientationChunkIsHonoured) {
    TempFolder dir;
    const auto file = dir / "turned.png";
    ASSERT_TRUE(ffmpeg(std::string(kQuadrants) + " " + q(file)));
    tagPngOrientation(file, 8);
    const auto pic = decodePicture(file);
    ASSERT_EQ(pic->width(), 32);
    ASSERT_EQ(pic->height(), 64);
    EXPECT_TRUE(near(pic->at(3, 3), kBlue)) << std::hex << pic->at(3, 3);
    // (28, 60) is four less than the width and height, the bottom-right sample; blue and green
    // match the orientation 8 row of the JPEG test.
    EXPECT_TRUE(near(pic->at(28, 60), kGreen)) << std::hex << pic->at(28, 60);
}

TEST(Picture, PngAndWebpDecodeAndAlphaIsPremultiplied) {
    TempFolder dir;
    const auto png = dir / "half.png";
    // Red at half opacity.
    ASSERT_TRUE(ffmpeg("-f lavfi -i color=0xFF000080:s=8x8,format=rgba -frames:v 1 " + q(png)));
    const auto p = decodePicture(png);
    ASSERT_EQ(p->width(), 8);
    const std::uint32_t px = p->at(4, 4);
    EXPECT_NEAR(int(px >> 24), 128, 1);
    // Full red times alpha is 255 * 128 / 255 = 128; a decoder that left the colour unmultiplied
    // would give 255.
    EXPECT_NEAR(int((px >> 16) & 0xFF), 128, 1) << "red is premultiplied by alpha";
    EXPECT_EQ(px & 0xFFFF, 0u);

    const auto webp = dir / "quad.webp";
    ASSERT_TRUE(ffmpeg(std::string(kQuadrants) + " -lossless 1 " + q(webp)));
    const auto w = decodePicture(webp);
    EXPECT_EQ(w->width(), 64);
    EXPECT_TRUE(near(w->at(60, 28), kWhite));
}

TEST(Picture, UnreadablePicturesNameTheFile) {
    TempFolder dir;
    std::ofstream(dir / "broken.png") << "not a picture at all";
    // One file exists but holds no picture, the other does not exist, so both kinds of failure
    // must name the file.
    for (const auto& name : {"broken.png", "absent.jpg"}) {
        try {
            decodePicture(dir / name);
            // Reached only if decodePicture returned without throwing; it is not fatal, so the
            // other name is still tried.
            ADD_FAILURE() << name;
        } catch (const MediaError& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace cvl
