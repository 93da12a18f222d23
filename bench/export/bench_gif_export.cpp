// GIF exports of the realistic recording (BenchRecording.h: a mostly still desktop with a text window
// that scrolls now and then and a playing clip), plain (no padding, corners, shadow, pointer or
// webcam), beside the ffmpeg tool's two-pass palette GIF (palettegen, paletteuse) of the same
// recording scaled into the same rectangle, and that GIF after gifsicle's lossy optimiser
// (`gifsicle -O3 --lossy`). Each run is a process of its own, interleaved run by run; printed per
// GIF size: wall and processor time, file size, the ratios to ffmpeg's, and the quality: the mean
// SSIM (R, G and B) of the GIF's picture rectangle, frame by frame, against a Lanczos downscale of
// the source frames it shows. Every GIF frame time takes the source frame on screen at that time,
// for the reference and for ffmpeg's GIF alike, so that both GIFs are compared frame for frame with
// the frames they were made from (the fps filter takes a frame up to two source frames late, and the
// reference's stream started 3 ms after the GIF's, which paired each GIF frame with the reference's
// previous frame: a scrolling frame then scored about 0.75 against a picture 5 px off).
//
//   bench_gif_export [--seconds 60] [--sizes 480,800] [--fps 10] [--runs 1] [--lossy 20] [--ours-only]
//                    [--keep]

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "BenchRecording.h"
#include "export/ExportJob.h"
#include "model/Layout.h"

namespace {

namespace fs = std::filesystem;
using namespace cvl;
using namespace cvl::bench;

struct Settings {
    double seconds = 60;
    std::vector<int> sizes = {480, 800};
    int fps = 10;
    int runs = 1;
    int lossy = 20;
    bool oursOnly = false;
    bool keep = false;
};

struct Geometry {
    int width = 0, height = 0;       // the GIF
    int x = 0, y = 0, w = 0, h = 0;  // the recording's rectangle in it
};

Geometry geometry(const Project& p, int longSide) {
    const Layout::Size size = Layout::gifSize(p.edit.aspect, longSide);
    const Layout::Rect video = Layout::videoRect(size, {double(kWidth), double(kHeight)}, p.edit.padding);
    Geometry g;
    g.width = int(size.width);
    g.height = int(size.height);
    g.x = int(std::lround(video.x));
    g.y = int(std::lround(video.y));
    g.w = int(std::lround(video.width));
    g.h = int(std::lround(video.height));
    return g;
}

double megabytes(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0.0 : static_cast<double>(size) / 1e6;
}

std::string readAll(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    ::pclose(p);
    return out;
}

int framesIn(const fs::path& gif) {
    return std::atoi(readAll("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                             "stream=nb_read_frames -of csv=p=0 '" +
                             gif.string() + "'")
                         .c_str());
}

// The source frames on screen at the GIF's frame times (the last source frame at or before each),
// restamped to start at 0: the filters that begin both the reference and ffmpeg's GIF.
std::string gifFrames(const Settings& s) {
    const std::string f = std::to_string(s.fps), source = std::to_string(kFps);
    return "select='lt(ceil(n*" + f + "/" + source + ")\\," + "(n+1)*" + f + "/" + source + ")',setpts=N/" + f + "/TB";
}

// The source's frames at the GIF's rate, Lanczos-scaled to the picture rectangle, kept losslessly
// so that every GIF is compared against the same frames without decoding the recording again.
fs::path reference(const Settings& s, const fs::path& folder, const Geometry& g, const fs::path& out) {
    const fs::path ref = out / ("reference-" + std::to_string(g.w) + "x" + std::to_string(g.h) + ".mkv");
    if (fs::exists(ref)) return ref;
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" +
                                (folder / "screen.mov").string() + "' -map 0:v:0 -vf \"" + gifFrames(s) +
                                ",scale=" + std::to_string(g.w) + ":" + std::to_string(g.h) +
                                ":flags=lanczos+accurate_rnd+full_chroma_int:in_color_matrix=bt709:in_range=tv"
                                ",format=gbrp\" -c:v ffv1 '" +
                                ref.string() + "'";
    if (!run(command)) std::fprintf(stderr, "the reference frames could not be made\n");
    return ref;
}

// Mean SSIM over R, G and B of the GIF's picture rectangle against the reference, frame by frame.
double ssim(const Settings& s, const fs::path& gif, const fs::path& ref, const Geometry& g) {
    const std::string crop =
        std::to_string(g.w) + ":" + std::to_string(g.h) + ":" + std::to_string(g.x) + ":" + std::to_string(g.y);
    const std::string command =
        "ffmpeg -nostdin -hide_banner -i '" + gif.string() + "' -i '" + ref.string() +
        "' -lavfi \"[0:v]fps=" + std::to_string(s.fps) + ",crop=" + crop +
        ",format=gbrp,setpts=PTS-STARTPTS[a];[1:v]setpts=PTS-STARTPTS[r];[a][r]ssim=shortest=1\" -f "
        "null - 2>&1";
    const std::string text = readAll(command);
    const auto at = text.rfind("All:");
    return at == std::string::npos ? 0.0 : std::atof(text.c_str() + at + 4);
}

std::string ffmpegCommand(const Settings& s, const fs::path& folder, const Geometry& g, const fs::path& to) {
    // Scaled and padded as our export places the recording, from the same frames as the reference;
    // the colour matrix named, as the recording's tags say, so that ffmpeg's colours are right.
    const std::string scale = gifFrames(s) + ",scale=" + std::to_string(g.w) + ":" + std::to_string(g.h) +
                              ":flags=lanczos:in_color_matrix=bt709:in_range=tv,pad=" + std::to_string(g.width) + ":" +
                              std::to_string(g.height) + ":" + std::to_string(g.x) + ":" + std::to_string(g.y);
    return "exec ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + (folder / "screen.mov").string() +
           "' -filter_complex \"" + scale + ",split[a][b];[a]palettegen[p];[b][p]paletteuse\" -loop 0 '" + to.string() +
           "'";
}

Figures ours(const Settings& s, const fs::path& folder, int longSide, const fs::path& to) {
    return measure(false, [&] {
        try {
            ExportOptions o;
            o.format = ExportOptions::Format::gif;
            o.gifLongSide = longSide;
            o.gifFPS = s.fps;
            ExportJob job;
            job.run(project(s.seconds, true), folder, o, to, nullptr);
            return true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "export failed: %s\n", e.what());
            return false;
        }
    });
}

Figures shell(const std::string& command) { return measureCommand(false, command); }

std::string loadAverage() {
    double l[3] = {};
    if (getloadavg(l, 3) != 3) return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", l[0], l[1], l[2]);
    return text;
}

std::vector<int> parseSizes(std::string_view text) {
    std::vector<int> sizes;
    std::stringstream in{std::string(text)};
    for (std::string part; std::getline(in, part, ',');)
        if (const int v = std::atoi(part.c_str()); v > 0) sizes.push_back(v);
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--seconds" && hasValue) {
            s.seconds = std::atof(argv[++i]);
        } else if (a == "--sizes" && hasValue) {
            s.sizes = parseSizes(argv[++i]);
        } else if (a == "--fps" && hasValue) {
            s.fps = std::clamp(std::atoi(argv[++i]), 1, 50);
        } else if (a == "--runs" && hasValue) {
            s.runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--lossy" && hasValue) {
            s.lossy = std::max(0, std::atoi(argv[++i]));
        } else if (a == "--ours-only") {
            s.oursOnly = true;
        } else if (a == "--keep") {
            s.keep = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_gif_export [--seconds S] [--sizes 480,800] [--fps N] [--runs N] [--lossy N]"
                         " [--ours-only] [--keep]\n");
            return 2;
        }
    }
    const fs::path folder = makeRecording(s.seconds);
    const fs::path out = fs::temp_directory_path() / ("cvl-bench-gif-out-" + std::to_string(::getpid()));
    fs::create_directories(out);
    const Project plain = project(s.seconds, true);

    for (const int longSide : s.sizes) {
        const Geometry g = geometry(plain, longSide);
        std::printf("GIF %dx%d (recording at %dx%d) at %d fps of %.0f s of %dx%d %d fps, plain, %d run(s)\n", g.width,
                    g.height, g.w, g.h, s.fps, s.seconds, kWidth, kHeight, kFps, s.runs);
        std::fflush(stdout);
        const fs::path oursGif = out / "ours.gif", ffmpegGif = out / "ffmpeg.gif", lossyGif = out / "gifsicle.gif";
        const std::string gifsicle = "exec gifsicle -O3 --lossy=" + std::to_string(s.lossy) + " '" +
                                     ffmpegGif.string() + "' -o '" + lossyGif.string() + "'";
        std::map<std::string, std::vector<Figures>> figures;
        std::string loads;
        for (int r = 0; r < s.runs; ++r) {
            loads += (r ? ", " : "") + loadAverage();
            figures["ours"].push_back(ours(s, folder, longSide, oursGif));
            if (s.oursOnly) continue;
            figures["ffmpeg"].push_back(shell(ffmpegCommand(s, folder, g, ffmpegGif)));
            Figures lossy = shell(gifsicle);
            lossy.wall += figures["ffmpeg"].back().wall;  // gifsicle starts from ffmpeg's GIF
            lossy.cpu += figures["ffmpeg"].back().cpu;
            figures["gifsicle"].push_back(lossy);
        }
        const fs::path ref = reference(s, folder, g, out);
        struct Row {
            const char* key;
            const char* name;
            fs::path file;
        };
        const Row rows[] = {
            {"ours", "corvella", oursGif},
            {"ffmpeg", "ffmpeg palettegen/paletteuse", ffmpegGif},
            {"gifsicle", "ffmpeg + gifsicle -O3 --lossy", lossyGif},
        };
        const auto best = [&](const std::string& key, double Figures::*field) {
            double v = 1e300;
            for (const Figures& f : figures[key]) v = std::min(v, f.*field);
            return v;
        };
        std::printf("  load average before each run: %s\n", loads.c_str());
        std::printf("  %-30s %8s %8s %9s %7s %7s %8s %7s\n", "", "wall s", "CPU s", "size MB", "size/ff", "wall/ff",
                    "SSIM", "frames");
        const double ffSize = megabytes(ffmpegGif), ffWall = s.oursOnly ? 0 : best("ffmpeg", &Figures::wall);
        for (const Row& row : rows) {
            if (figures[row.key].empty()) continue;
            bool ok = true;
            for (const Figures& f : figures[row.key]) ok = ok && f.ok;
            const double wall = best(row.key, &Figures::wall), cpu = best(row.key, &Figures::cpu);
            const double size = megabytes(row.file);
            std::printf("  %-30s %8.1f %8.1f %9.2f %7.2f %7.2f %8.4f %7d%s\n", row.name, wall, cpu, size,
                        ffSize > 0 ? size / ffSize : 0.0, ffWall > 0 ? wall / ffWall : 0.0, ssim(s, row.file, ref, g),
                        framesIn(row.file), ok ? "" : "  FAILED");
        }
        std::fflush(stdout);
        if (s.keep) {
            const std::string tag = "-" + std::to_string(longSide) + ".gif";
            std::error_code ignored;
            for (const Row& row : rows)
                fs::copy_file(row.file, out / (std::string(row.key) + tag), fs::copy_options::overwrite_existing,
                              ignored);
        }
    }
    if (!s.keep) {
        std::error_code ignored;
        fs::remove_all(out, ignored);
    } else {
        std::printf("outputs kept in %s\n", out.c_str());
    }
    return 0;
}
