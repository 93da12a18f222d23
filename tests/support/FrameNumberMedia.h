#pragma once
// Movies made at test time whose pictures say which frame they are: frame n shows n in binary as
// ten vertical stripes (stripe i, from the left, light when bit i is set), wide enough to survive
// H.264 and scaling. frameNumberOf reads the number back from any BGRA picture of such a frame.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "media/PixelBuffer.h"
#include "support/RawMovie.h"
#include "support/SharedMedia.h"

namespace cvl::test {

struct NumberedMovie {
    int width = 320;
    int height = 240;
    int fps = 30;
    double seconds = 12;
    int keyInterval = 60;  // frames between key frames
    int toneHz = 0;        // 0: no sound track
    std::string codec = "libx264";
};

// The ffmpeg options after the pictures' input: the tone's input and the encoder's, all but the
// output file.
inline std::string numberedMovieOptions(const NumberedMovie& m) {
    std::string cmd;
    if (m.toneHz > 0) {
        cmd += "-f lavfi -i \"sine=frequency=" + std::to_string(m.toneHz) +
               ":sample_rate=48000:duration=" + std::to_string(m.seconds) + "\" -c:a aac -b:a 160k -ac 2 ";
    }
    cmd += "-pix_fmt yuv420p -c:v " + m.codec + " -preset ultrafast -crf 12 -g " + std::to_string(m.keyInterval) +
           " -shortest";
    return cmd;
}

// What the movie is made from, as the shared folder tells recipes apart.
inline std::string numberedMovieCommand(const NumberedMovie& m) {
    return "numbered stripes " + std::to_string(m.width) + "x" + std::to_string(m.height) + "@" +
           std::to_string(m.fps) + " for " + std::to_string(m.seconds) + " s, " + numberedMovieOptions(m);
}

// Writes the movie with the ffmpeg command-line tool, the stripes drawn here; false when that fails.
inline bool makeNumberedMovie(const std::filesystem::path& file, const NumberedMovie& m) {
    const RawVideo video{m.width, m.height, m.fps, framesLasting(m.seconds, m.fps), "gray"};
    // Stripe i covers the columns x with floor(x * 10 / width) == i.
    std::vector<int> bitOf(std::size_t(m.width));
    for (int x = 0; x < m.width; ++x) bitOf[std::size_t(x)] = int(std::floor(x * 10.0 / m.width));
    return pipeRawVideo(video, numberedMovieOptions(m) + " \"" + file.string() + "\"", [&](int n, RawPlanes& planes) {
        const RawPlanes::Plane& y = planes.plane[0];
        for (int x = 0; x < y.width; ++x) y.data[x] = (n >> bitOf[std::size_t(x)] & 1) != 0 ? 235 : 16;
        for (int row = 1; row < y.height; ++row) std::copy(y.data, y.data + y.width, y.row(row));
    });
}

// The movie, made once per test run in the shared folder (support/SharedMedia.h) and read in place:
// nobody may change it. Empty when it could not be made. The extension picks the container.
inline std::filesystem::path sharedNumberedMovie(const NumberedMovie& m, const std::string& extension = "mp4") {
    return sharedFile("numbered", extension, numberedMovieCommand(m),
                      [&](const std::filesystem::path& file) { return makeNumberedMovie(file, m); });
}

// A sound-only file: a sine tone of `hz` for `seconds`, AAC stereo at 48 kHz.
inline bool makeToneFile(const std::filesystem::path& file, int hz, double seconds) {
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i \"sine=frequency=" + std::to_string(hz) +
        ":sample_rate=48000:duration=" + std::to_string(seconds) + "\" -c:a aac -b:a 160k -ac 2 \"" + file.string() +
        "\"";
    return std::system(cmd.c_str()) == 0;
}

// The frame number shown in `picture`, read along its middle row; -1 when a stripe is neither
// clearly light nor clearly dark (not a numbered frame).
inline int frameNumberOf(const PixelBuffer& picture) {
    int n = 0;
    const int y = picture.height() / 2;
    for (int bit = 0; bit < 10; ++bit) {
        const int x = int((bit + 0.5) * picture.width() / 10);
        const int green = int((picture.at(x, y) >> 8) & 0xff);
        if (green > 170) {
            n |= 1 << bit;
        } else if (green > 80) {
            return -1;
        }
    }
    return n;
}

}  // namespace cvl::test
