// What an encoder preset costs and what it keeps of the picture, on the very frames an MP4 export
// draws: the export's own 4:2:0 frames are written raw once (the lossless reference), then encoded
// by the ffmpeg tool with our writer's settings (bit rate, key-frame interval, profile) and each
// preset asked for, interleaved run by run, each in a process of its own. Printed per preset: the
// median wall and processor time, and against the reference the Y-PSNR (over the mean squared error
// of all frames) and the mean SSIM (Y), each with its worst frame, and the worst frames with their
// picture types.
//
//   bench_encoder_quality [--seconds 20] [--runs 3] [--codec h264|hevc] [--resolution 1080|2160]
//                         [--content desktop|terminal] [--plain] [--cores all|2]
//                         [--presets medium,fast,faster,veryfast,superfast]
//                         [--x265-params "a=1:b=2;c=3"] [--keep]
//
// --x265-params: variants of x265 parameters added to the writer's own, separated by ';', each
// timed and compared as a row of its own (with every preset asked for); an empty variant is the
// writer's settings alone.
//
// --content terminal: a terminal of small text scrolling all the time (BenchRecording.h), instead
// of the desktop recording of the other export benchmarks. --plain: the screen scaled into the
// frame, nothing else. Without --presets, the writer's own preset for the codec.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "BenchRecording.h"
#include "media/MediaLog.h"

namespace {

using namespace cvl;
using namespace cvl::bench;

struct Settings {
    double seconds = 20;
    int runs = 3;
    VideoCodec codec = VideoCodec::h264;
    ExportResolution resolution = ExportResolution::p1080;
    Content content = Content::desktop;
    bool plain = false;
    bool two = false;
    bool keep = false;
    std::vector<std::string> presets;
    std::vector<std::string> x265Variants;
};

Quality quality(const fs::path& encoded, const fs::path& raw, int w, int h, int fps, const fs::path& dir) {
    const fs::path psnrLog = dir / "psnr.log", ssimLog = dir / "ssim.log";
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + encoded.string() +
        "' -f rawvideo -pix_fmt yuv420p -s " + std::to_string(w) + "x" + std::to_string(h) + " -r " +
        std::to_string(fps) + " -i '" + raw.string() + "' -lavfi \"[0:v]split[a1][a2];[1:v]split[b1][b2];" +
        qualityFilters("[a1][b1]", "[a2][b2]", psnrLog, ssimLog) + "\" -map '[o1]' -map '[o2]' -f null -";
    if (!run(command)) return {};
    return readQuality(psnrLog, ssimLog);
}

// The picture type (I, P, B) of every frame of `file`, in presentation order.
std::string pictureTypes(const fs::path& file) {
    const std::string command = "ffprobe -v error -select_streams v:0 -show_entries frame=pict_type -of csv=p=0 '" +
                                file.string() + "'";
    std::string types;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return types;
    char line[64];
    while (std::fgets(line, sizeof line, p) != nullptr)
        if (line[0] >= 'A' && line[0] <= 'Z') types += line[0];
    ::pclose(p);
    return types;
}

std::vector<std::string> split(std::string_view list, char separator = ',', bool keepEmpty = false) {
    std::vector<std::string> out;
    std::stringstream in{std::string(list)};
    std::string item;
    while (std::getline(in, item, separator))
        if (keepEmpty || !item.empty()) out.push_back(item);
    return out;
}

// One encoding compared: a preset (empty: the writer's) and x265 parameters added (empty: none).
struct Row {
    std::string preset, x265;
    std::string name() const {
        std::string n = preset.empty() ? "(ours)" : preset;
        if (!x265.empty()) n += " +" + x265;
        return n;
    }
    std::string file() const {
        std::string f = preset.empty() ? "default" : preset;
        for (char c : x265) f += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return f + ".mp4";
    }
};

}  // namespace

int main(int argc, char** argv) {
    quietMediaLibraryLogs();
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--seconds" && hasValue) {
            s.seconds = std::atof(argv[++i]);
        } else if (a == "--runs" && hasValue) {
            s.runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--codec" && hasValue) {
            s.codec = std::string_view(argv[++i]) == "hevc" ? VideoCodec::hevc : VideoCodec::h264;
        } else if (a == "--resolution" && hasValue) {
            s.resolution = std::atoi(argv[++i]) == 2160 ? ExportResolution::p2160 : ExportResolution::p1080;
        } else if (a == "--content" && hasValue) {
            s.content = std::string_view(argv[++i]) == "terminal" ? Content::terminal : Content::desktop;
        } else if (a == "--plain") {
            s.plain = true;
        } else if (a == "--cores" && hasValue) {
            s.two = std::string_view(argv[++i]) == "2";
        } else if (a == "--presets" && hasValue) {
            s.presets = split(argv[++i]);
        } else if (a == "--x265-params" && hasValue) {
            s.x265Variants = split(argv[++i], ';', true);
        } else if (a == "--keep") {
            s.keep = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_encoder_quality [--seconds S] [--runs N] [--codec h264|hevc] "
                         "[--resolution 1080|2160] [--content desktop|terminal] [--plain] [--cores all|2] "
                         "[--presets a,b,...] [--x265-params \"a=1;b=2\"] [--keep]\n");
            return 2;
        }
    }
    if (s.presets.empty()) s.presets.push_back({});
    if (s.x265Variants.empty()) s.x265Variants.push_back({});
    std::vector<Row> rows;
    for (const std::string& preset : s.presets)
        for (const std::string& x265 : s.x265Variants) rows.push_back({preset, x265});
    const fs::path folder = makeRecording(s.content, s.seconds);
    const Project p = project(s.seconds, s.plain);
    ExportOptions options;
    options.codec = s.codec;
    options.resolution = s.resolution;
    const Layout::Size size = Layout::outputSize(p.edit.aspect, rawValue(options.resolution));
    const int w = int(size.width), h = int(size.height), fps = int(options.fps);
    const fs::path out = fs::temp_directory_path() / ("cvl-bench-quality-" + std::to_string(::getpid()));
    fs::create_directories(out);
    const fs::path raw = out / "reference.yuv";
    const long frames = writeOurFrames(p, folder, size, fps, raw);
    if (frames <= 0) {
        std::fprintf(stderr, "the export's frames could not be drawn\n");
        return 1;
    }
    std::printf("%ld frames of %dx%d %s, %s, %s; %d interleaved runs on %s\n", frames, w, h,
                s.codec == VideoCodec::hevc ? "HEVC" : "H.264",
                s.content == Content::terminal ? "terminal recording" : "desktop recording",
                s.plain ? "plain" : "default look", s.runs, s.two ? "2 cores" : "all cores");
    std::printf("encoder:%s\n", ffmpegVideoEncoder(options.codec, w, h, fps, s.seconds, s.two, s.presets.front()).c_str());
    std::fflush(stdout);

    std::vector<std::vector<double>> wall(rows.size()), cpu(rows.size());
    for (int r = 0; r < s.runs; ++r) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string encoder = ffmpegVideoEncoder(options.codec, w, h, fps, s.seconds, s.two, rows[i].preset, rows[i].x265);
            const Figures f = measureCommand(s.two, ffmpegEncodeRaw(raw, w, h, fps, encoder, out / rows[i].file()));
            std::printf("  run %d %-24s %6.1f s wall %6.1f s CPU%s\n", r + 1, rows[i].name().c_str(), f.wall, f.cpu,
                        f.ok ? "" : "  FAILED");
            std::fflush(stdout);
            wall[i].push_back(f.wall);
            cpu[i].push_back(f.cpu);
        }
    }
    std::printf("encoding                    wall      CPU     size   Y-PSNR mean / worst   SSIM (Y) mean / worst   "
                "worst frames (dB@frame, type)\n");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const fs::path file = out / rows[i].file();
        const Quality q = quality(file, raw, w, h, fps, out);
        const std::string types = pictureTypes(file);
        std::string worst;
        for (const auto& [db, n] : q.worst) {
            char item[48];
            std::snprintf(item, sizeof item, " %.1f@%d%c", db, n, n < int(types.size()) ? types[std::size_t(n)] : '?');
            worst += item;
        }
        std::error_code ignored;
        const double mb = double(fs::file_size(file, ignored)) / 1e6;
        std::printf("%-24s %6.1f s %6.1f s %6.1f MB  %5.1f / %5.1f dB       %.5f / %.5f    %s%s\n",
                    rows[i].name().c_str(), median(wall[i]), median(cpu[i]), mb, q.psnr, q.worstPsnr, q.ssim,
                    q.worstSsim, worst.c_str(), q.ok ? "" : "  (no quality figures)");
    }
    std::fflush(stdout);
    std::error_code ignored;
    if (s.keep) {
        fs::remove(raw, ignored);
        std::printf("encoded files kept in %s\n", out.c_str());
    } else {
        fs::remove_all(out, ignored);
    }
    return 0;
}
