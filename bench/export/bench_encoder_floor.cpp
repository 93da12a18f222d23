// The least a default-look export can cost beside the ffmpeg command line's plain pipeline
// (bench_export's "ffmpeg"), set by the encoder: with the same settings it spends more on the very
// frames the export draws than on ffmpeg's, because the look changes more of each frame than the
// plain screen does (zooms and their camera, the webcam bubble, the pointer and its ripples).
//
// Three things are timed, each in a process of its own, interleaved run by run:
//
//   encoder, our frames      ffmpeg -f rawvideo of the export's own 4:2:0 frames, encoded
//   encoder, ffmpeg frames   ffmpeg -f rawvideo of the frames ffmpeg's scale and pad make, encoded
//   ffmpeg pipeline          decode + scale + pad + encode, as bench_export runs it
//
// and two medians are printed: how much more the encoder spends on our frames than on ffmpeg's,
// and the floor of bench_export's "default look / ffmpeg" ratios: ffmpeg's pipeline with the
// encoding of our frames in place of its own, (pipeline - encoder on ffmpeg's frames + encoder on
// ours) / pipeline. That is what our export would cost if decoding the sources and drawing the
// look cost no more than ffmpeg's decoding and scaling; the webcam's decoding and the look's
// drawing come on top.
//
//   bench_encoder_floor [--seconds 20] [--runs 2] [--codec h264|hevc] [--resolution 1080|2160]
//                       [--cores all|2|both] [--resting-pointer]
//
// --resting-pointer: the pointer of the recording rests between its moves (BenchRecording.h).
//
// The raw frames (about 3 MB a frame at 1080p, 12 MB at 4K) go to the temporary folder and are
// removed at the end.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "BenchRecording.h"
#include "export/CompositionBuilder.h"
#include "export/ExportJob.h"
#include "media/MediaLog.h"
#include "media/composition/AssetReader.h"
#include "model/Layout.h"

namespace {

using namespace cvl;
using namespace cvl::bench;

struct Settings {
    double seconds = 20;
    int runs = 2;
    VideoCodec codec = VideoCodec::h264;
    ExportResolution resolution = ExportResolution::p1080;
    bool allCores = true;
    bool twoCores = true;
    bool restingPointer = false;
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
        } else if (a == "--cores" && hasValue) {
            const std::string_view c = argv[++i];
            s.allCores = c != "2";
            s.twoCores = c != "all";
        } else if (a == "--resting-pointer") {
            s.restingPointer = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_encoder_floor [--seconds S] [--runs N] [--codec h264|hevc] "
                         "[--resolution 1080|2160] [--cores all|2|both] [--resting-pointer]\n");
            return 2;
        }
    }
    const fs::path folder = makeRecording(s.seconds);
    const Project p = project(s.seconds, false, s.restingPointer);
    ExportOptions options;
    options.codec = s.codec;
    options.resolution = s.resolution;
    const Layout::Size size = Layout::outputSize(p.edit.aspect, rawValue(options.resolution));
    const int w = int(size.width), h = int(size.height);
    const int fps = int(options.fps);
    const fs::path out = fs::temp_directory_path() / ("cvl-bench-floor-" + std::to_string(::getpid()));
    fs::create_directories(out);
    const fs::path ours = out / "ours.yuv", theirs = out / "theirs.yuv";

    const long frames = writeOurFrames(p, folder, size, fps, ours);
    if (frames <= 0) {
        std::fprintf(stderr, "the export's frames could not be drawn\n");
        return 1;
    }
    if (!run(ffmpegScaledScreen(folder, p, size, fps) + " -pix_fmt yuv420p -f rawvideo '" + theirs.string() + "'")) {
        std::fprintf(stderr, "the ffmpeg tool could not make its frames\n");
        return 1;
    }
    std::printf("%ld frames of %dx%d %s, the default look%s; %d interleaved runs\n", frames, w, h,
                s.codec == VideoCodec::hevc ? "HEVC" : "H.264", s.restingPointer ? ", resting pointer" : "",
                s.runs);
    std::fflush(stdout);

    for (bool two : {false, true}) {
        if ((two && !s.twoCores) || (!two && !s.allCores)) continue;
        const std::string encoder = ffmpegVideoEncoder(options.codec, w, h, fps, s.seconds, two);
        auto encodeRaw = [&](const fs::path& raw) { return ffmpegEncodeRaw(raw, w, h, fps, encoder, out / "raw.mp4"); };
        const std::string pipeline = ffmpegPipeline(folder, p, options, two, out / "ffmpeg.mp4");
        std::map<std::string, std::vector<double>> ratio;
        for (int r = 0; r < s.runs; ++r) {
            const Figures a = measureCommand(two, encodeRaw(ours));
            const Figures b = measureCommand(two, encodeRaw(theirs));
            const Figures c = measureCommand(two, pipeline);
            auto show = [&](const char* name, const Figures& f) {
                std::printf("  %s run %d %-24s %6.1f s wall %6.1f s CPU%s\n", two ? "2 cores " : "all cores", r + 1,
                            name, f.wall, f.cpu, f.ok ? "" : "  FAILED");
            };
            show("encoder, our frames", a);
            show("encoder, ffmpeg frames", b);
            show("ffmpeg pipeline", c);
            std::fflush(stdout);
            ratio["floor wall"].push_back((c.wall - b.wall + a.wall) / c.wall);
            ratio["floor cpu"].push_back((c.cpu - b.cpu + a.cpu) / c.cpu);
            ratio["enc wall"].push_back(a.wall / b.wall);
            ratio["enc cpu"].push_back(a.cpu / b.cpu);
        }
        const char* cores = two ? "2 cores" : "all cores";
        std::printf("%s, median of %d: encoder on our frames / on ffmpeg's frames: wall %.2f, CPU %.2f\n", cores,
                    s.runs, median(ratio["enc wall"]), median(ratio["enc cpu"]));
        std::printf("%s, median of %d: floor of default look / ffmpeg:             wall %.2f, CPU %.2f\n", cores,
                    s.runs, median(ratio["floor wall"]), median(ratio["floor cpu"]));
        std::fflush(stdout);
    }
    std::error_code ignored;
    fs::remove_all(out, ignored);
    return 0;
}
