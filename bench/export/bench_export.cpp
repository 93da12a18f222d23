// Whole MP4 exports beside the ffmpeg command line that does only decode + scale + pad + encode with
// the same encoder settings, on the same machine, interleaved run by run, each in a process of its
// own so that its processor time and peak memory are its own:
//
//   ours, default look   gradient, padding, corners, shadow, pointer with ripples, follow zooms, webcam
//   ours, plain          the screen scaled into the frame, nothing else
//   ffmpeg               the screen scaled and padded into the same rectangle
//
// on every core and on two (the processes pinned to CPUs 0 and 1). Printed: per run the figures, then
// the median ratios ours / ffmpeg of wall time, processor time and peak memory.
//
// In the same runs, the floor of the default look (as bench_encoder_floor measures it): the ffmpeg
// tool's encoder alone, with the same settings, on the 4:2:0 frames the default look's export draws
// and on the frames of ffmpeg's scale and pad (both written raw once, before the runs), so that
// floor = (ffmpeg - encoder on ffmpeg's frames + encoder on ours) / ffmpeg is the least the default
// look can cost beside ffmpeg's pipeline, and "over the floor" (default look / ffmpeg - floor, per
// run) is what our own decoding and drawing add. Afterwards the
// sharpness of the plain export: Y-PSNR and SSIM of its picture rectangle against a Lanczos
// downscale of the same source frames, beside ffmpeg's.
//
//   bench_export [--seconds 60] [--runs 2] [--codec h264|hevc] [--resolution 1080|2160]
//                [--cores all|2|both] [--no-sharpness] [--sharpness-only] [--no-floor] [--keep]
//                [--resting-pointer] [--preset medium|faster|...] [--draw-only]
//
// --draw-only: instead of the exports, the default look's frames drawn as the export draws them
// (no encoder) beside the ffmpeg tool's decode + scale + pad (no encoder), the part of each
// pipeline that is not the encoder's.
//
// The floor's raw frames take about 3 MB a frame at 1080p and 12 MB at 4K in the temporary folder
// (a 20 s export at 4K: 7.5 GB); --no-floor leaves them out.
//
// --resting-pointer: the pointer of the recording rests between its moves (BenchRecording.h).
// --preset: the x264/x265 preset of every encoder in the runs, ours and the ffmpeg tool's alike
// (without it, the writer's own), so the ratios compare like with like at that preset.
//
// The recording (BenchRecording.h, shared with bench_gif_export) is made once per length with the
// ffmpeg tool and kept in the temporary folder.

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "BenchRecording.h"
#include "export/ExportFolder.h"
#include "export/ExportJob.h"
#include "base/Cpus.h"
#include "media/MediaLog.h"
#include "media/writer/VideoEncoder.h"
#include "model/Layout.h"
#include "model/ProjectJson.h"

namespace {

namespace fs = std::filesystem;
using namespace cvl;
using namespace cvl::bench;

struct Settings {
    double seconds = 60;
    int runs = 2;
    VideoCodec codec = VideoCodec::h264;
    int resolution = 1080;
    bool allCores = true;
    bool twoCores = true;
    bool sharpness = true;
    bool keep = false;
    bool sharpnessOnly = false;
    bool restingPointer = false;
    bool floor = true;
    bool drawOnly = false;
    std::string preset;  // empty: the writer's own
};

ExportOptions options(const Settings& s) {
    ExportOptions o;
    o.codec = s.codec;
    o.resolution = s.resolution == 2160 ? ExportResolution::p2160 : ExportResolution::p1080;
    o.encoderPreset = s.preset;
    return o;
}

std::string ffmpegCommand(const Settings& s, const fs::path& folder, bool plain, bool two, const fs::path& to) {
    return ffmpegPipeline(folder, project(s.seconds, plain), options(s), two, to);
}

Figures ours(const Settings& s, const fs::path& folder, bool plain, bool two, const fs::path& to) {
    return measure(two, [&] {
        try {
            ExportJob job;
            job.run(project(s.seconds, plain, s.restingPointer), folder, options(s), to, nullptr);
            return true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "export failed: %s\n", e.what());
            return false;
        }
    });
}

Figures theirs(const Settings& s, const fs::path& folder, bool plain, bool two, const fs::path& to) {
    return measureCommand(two, ffmpegCommand(s, folder, plain, two, to));
}

// Y-PSNR and SSIM of the picture rectangle of `file` against a Lanczos downscale of the source
// frames it shows, over all frames and at the worst one. An export at half the source's rate shows
// every other source frame, the even or the odd ones depending on how the exporter rounds times;
// the better match is the one it shows.
void sharpness(const char* name, const fs::path& file, const fs::path& source, const Layout::Rect& video,
               const fs::path& dir) {
    const int x = int(std::lround(video.x)), y = int(std::lround(video.y));
    const int w = int(std::lround(video.width)), h = int(std::lround(video.height));
    const std::string size = std::to_string(w) + ":" + std::to_string(h);
    const fs::path psnrLog = dir / "psnr.log", ssimLog = dir / "ssim.log";
    Quality best;
    for (int phase : {0, 1}) {
        const std::string command =
            "ffmpeg -nostdin -hide_banner -loglevel error -t 10 -i '" + file.string() + "' -t 10 -i '" +
            source.string() + "' -lavfi \"[0:v]crop=" + size + ":" + std::to_string(x) + ":" + std::to_string(y) +
            ",format=yuv420p,split[a1][a2];[1:v]select='eq(mod(n\\,2)\\," + std::to_string(phase) +
            ")',setpts=N/30/TB,scale=" + size + ":flags=lanczos+accurate_rnd+full_chroma_int,format=yuv420p,split[b1][b2];" +
            qualityFilters("[a1][b1]", "[a2][b2]", psnrLog, ssimLog) + "\" -map '[o1]' -map '[o2]' -f null -";
        if (!run(command)) continue;
        const Quality q = readQuality(psnrLog, ssimLog);
        if (q.ok && q.psnr > best.psnr) best = q;
    }
    std::printf("  %-22s Y-PSNR %5.1f dB (worst frame %5.1f)  SSIM %.4f (worst frame %.4f)\n", name, best.psnr,
                best.worstPsnr, best.ssim, best.worstSsim);
}

// Our drawing alone against ffmpeg's decoding and scaling alone: the default look's frames read as
// the export reads them and dropped, beside the ffmpeg tool's decode + scale + pad into nothing,
// interleaved run by run. Without the encoder's cost and its spread, the difference is what the
// export's "over the floor" estimates.
void drawOnly(const Settings& s, const fs::path& folder, const Project& look, Layout::Size size, int fps) {
    for (bool two : {false, true}) {
        if ((two && !s.twoCores) || (!two && !s.allCores)) continue;
        std::vector<double> wall, cpu, seconds;
        for (int r = 0; r < s.runs; ++r) {
            const Figures drawn = measure(two, [&] {
                return readOurFrames(look, folder, size, fps, [](const PixelBuffer&) {}) > 0;
            });
            const Figures scaled = measureCommand(two, "exec " + ffmpegScaledScreen(folder, look, size, fps) + " -loglevel fatal -an -f null -");
            std::printf("  %s run %d draw, ours          %6.1f s wall %6.1f s CPU %6.0f MB%s\n",
                        two ? "2 cores " : "all cores", r + 1, drawn.wall, drawn.cpu, drawn.peakMB, drawn.ok ? "" : "  FAILED");
            std::printf("  %s run %d decode+scale, ffmpeg %6.1f s wall %6.1f s CPU %6.0f MB%s\n",
                        two ? "2 cores " : "all cores", r + 1, scaled.wall, scaled.cpu, scaled.peakMB,
                        scaled.ok ? "" : "  FAILED");
            std::fflush(stdout);
            wall.push_back(drawn.wall / scaled.wall);
            cpu.push_back(drawn.cpu / scaled.cpu);
            seconds.push_back(drawn.cpu - scaled.cpu);
        }
        std::printf("%s, median of %d: draw / ffmpeg decode+scale: wall %.2f, CPU %.2f (%+.1f s CPU)\n",
                    two ? "2 cores" : "all cores", s.runs, median(wall), median(cpu), median(seconds));
        std::fflush(stdout);
    }
}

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
            s.resolution = std::atoi(argv[++i]) == 2160 ? 2160 : 1080;
        } else if (a == "--cores" && hasValue) {
            const std::string_view c = argv[++i];
            s.allCores = c != "2";
            s.twoCores = c != "all";
        } else if (a == "--no-sharpness") {
            s.sharpness = false;
        } else if (a == "--sharpness-only") {
            s.sharpnessOnly = true;
        } else if (a == "--keep") {
            s.keep = true;
        } else if (a == "--resting-pointer") {
            s.restingPointer = true;
        } else if (a == "--no-floor") {
            s.floor = false;
        } else if (a == "--draw-only") {
            s.drawOnly = true;
        } else if (a == "--preset" && hasValue) {
            s.preset = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: bench_export [--seconds S] [--runs N] [--codec h264|hevc] [--resolution 1080|2160]"
                         " [--cores all|2|both] [--no-sharpness] [--sharpness-only] [--no-floor] [--keep] [--resting-pointer]"
                         " [--preset P] [--draw-only]\n");
            return 2;
        }
    }
    const fs::path folder = makeRecording(s.seconds);
    // The default look as a project file too, for corvella-export under a profiler.
    std::ofstream(folder / "project.json") << encodeProject(project(s.seconds, false, s.restingPointer));
    const fs::path out = fs::temp_directory_path() / ("cvl-bench-export-out-" + std::to_string(::getpid()));
    fs::create_directories(out);
    std::printf("export of %.0f s of %dx%d %d fps to %dp30 %s, %d interleaved runs%s\n", s.seconds, kWidth, kHeight,
                kFps, s.resolution, s.codec == VideoCodec::hevc ? "HEVC" : "H.264", s.runs,
                s.restingPointer ? ", resting pointer" : "");
    std::printf("ffmpeg: %s\n", ffmpegCommand(s, folder, false, false, out / "ffmpeg.mp4").c_str());
    std::fflush(stdout);

    if (s.sharpnessOnly) {
        s.allCores = s.twoCores = s.floor = false;
        ours(s, folder, true, false, out / "plain.mp4");
    }
    const Project look = project(s.seconds, false, s.restingPointer);
    const Layout::Size size = Layout::outputSize(look.edit.aspect, s.resolution);
    const int w = int(size.width), h = int(size.height), fps = int(options(s).fps);
    if (s.drawOnly) {
        drawOnly(s, folder, look, size, fps);
        std::error_code ignored;
        fs::remove_all(out, ignored);
        return 0;
    }
    const fs::path ourFrames = out / "ours.yuv", theirFrames = out / "theirs.yuv";
    if (s.floor) {
        // In a child of its own: drawn here, the frames would leave this process holding the
        // reader's and renderer's memory, which every export measured after it (a child of this
        // process) would inherit and count as its own peak.
        const bool made = measure(false, [&] { return writeOurFrames(look, folder, size, fps, ourFrames) > 0; }).ok &&
                          run(ffmpegScaledScreen(folder, look, size, fps) + " -pix_fmt yuv420p -f rawvideo '" +
                              theirFrames.string() + "'");
        if (!made) {
            std::fprintf(stderr, "the floor's raw frames could not be made\n");
            return 1;
        }
    }
    for (bool two : {false, true}) {
        if ((two && !s.twoCores) || (!two && !s.allCores)) continue;
        std::map<std::string, std::vector<double>> ratio;
        for (int r = 0; r < s.runs; ++r) {
            const Figures def = ours(s, folder, false, two, out / "default.mp4");
            const Figures ffm = theirs(s, folder, false, two, out / "ffmpeg.mp4");
            const Figures pla = ours(s, folder, true, two, out / "plain.mp4");
            const Figures ffp = theirs(s, folder, true, two, out / "ffmpeg-plain.mp4");
            Figures encOurs, encTheirs;
            if (s.floor) {
                const std::string encoder = ffmpegVideoEncoder(s.codec, w, h, fps, s.seconds, two, s.preset);
                encOurs = measureCommand(two, ffmpegEncodeRaw(ourFrames, w, h, fps, encoder, out / "raw.mp4"));
                encTheirs = measureCommand(two, ffmpegEncodeRaw(theirFrames, w, h, fps, encoder, out / "raw.mp4"));
            }
            auto show = [&](const char* name, const Figures& f) {
                std::printf("  %s run %d %-15s %6.1f s wall %6.1f s CPU %6.0f MB%s\n", two ? "2 cores " : "all cores",
                            r + 1, name, f.wall, f.cpu, f.peakMB, f.ok ? "" : "  FAILED");
            };
            show("default look", def);
            show("ffmpeg", ffm);
            show("plain", pla);
            show("ffmpeg plain", ffp);
            if (s.floor) {
                show("encoder, ours", encOurs);
                show("encoder, ffmpeg", encTheirs);
                const double floorWall = (ffm.wall - encTheirs.wall + encOurs.wall) / ffm.wall;
                const double floorCpu = (ffm.cpu - encTheirs.cpu + encOurs.cpu) / ffm.cpu;
                ratio["floor wall"].push_back(floorWall);
                ratio["floor cpu"].push_back(floorCpu);
                ratio["over wall"].push_back(def.wall / ffm.wall - floorWall);
                ratio["over cpu"].push_back(def.cpu / ffm.cpu - floorCpu);
                // Our own work above the floor in seconds: what the export spends beyond ffmpeg's
                // pipeline with our frames' encoding in place of its own.
                ratio["over cpu s"].push_back(def.cpu - (ffm.cpu - encTheirs.cpu + encOurs.cpu));
            }
            std::fflush(stdout);
            ratio["default wall"].push_back(def.wall / ffm.wall);
            ratio["default cpu"].push_back(def.cpu / ffm.cpu);
            ratio["default mem"].push_back(def.peakMB - ffm.peakMB);
            ratio["plain wall"].push_back(pla.wall / ffp.wall);
            ratio["plain cpu"].push_back(pla.cpu / ffp.cpu);
            ratio["plain mem"].push_back(pla.peakMB - ffp.peakMB);
        }
        std::printf("%s, median of %d: default look / ffmpeg: wall %.2f, CPU %.2f, peak memory %+.0f MB\n",
                    two ? "2 cores" : "all cores", s.runs, median(ratio["default wall"]), median(ratio["default cpu"]),
                    median(ratio["default mem"]));
        std::printf("%s, median of %d: plain / ffmpeg:        wall %.2f, CPU %.2f, peak memory %+.0f MB\n",
                    two ? "2 cores" : "all cores", s.runs, median(ratio["plain wall"]), median(ratio["plain cpu"]),
                    median(ratio["plain mem"]));
        if (s.floor) {
            std::printf("%s, median of %d: floor of default look:  wall %.2f, CPU %.2f\n", two ? "2 cores" : "all cores",
                        s.runs, median(ratio["floor wall"]), median(ratio["floor cpu"]));
            std::printf("%s, median of %d: over the floor:         wall %+.2f, CPU %+.2f (%+.1f s CPU)\n",
                        two ? "2 cores" : "all cores", s.runs, median(ratio["over wall"]), median(ratio["over cpu"]),
                        median(ratio["over cpu s"]));
        }
        std::fflush(stdout);
    }

    if (s.sharpness) {
        const Project plain = project(s.seconds, true);
        const Layout::Size size = Layout::outputSize(plain.edit.aspect, s.resolution);
        const Layout::Rect video = Layout::videoRect(size, {double(kWidth), double(kHeight)}, 0);
        std::printf("sharpness of the plain export against a Lanczos downscale (first 10 s):\n");
        sharpness("corvella", out / "plain.mp4", folder / "screen.mov", video, out);
        // The ffmpeg tool's -r drops frames after scaling with a rounding of its own, so its timed
        // output does not show the frames ours shows; for sharpness it picks them first.
        const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -t 10 -i '" +
                                    (folder / "screen.mov").string() +
                                    "' -vf 'fps=30,scale=" + std::to_string(even(video.width)) + ":" +
                                    std::to_string(even(video.height)) + "' -c:v libx264 -preset " + (s.preset.empty() ? videoEncoderPreset(VideoCodec::h264, false) : s.preset) + " -b:v " +
                                    std::to_string(ExportJob::averageBitRate(int(size.width), int(size.height), 30,
                                                                             VideoCodec::h264)) +
                                    " -pix_fmt yuv420p '" + (out / "ffmpeg-sharp.mp4").string() + "'";
        if (run(command))
            sharpness("ffmpeg (default scaler)", out / "ffmpeg-sharp.mp4", folder / "screen.mov",
                      {0, 0, video.width, video.height}, out);
    }
    std::error_code ignored;
    for (const fs::path& f : {ourFrames, theirFrames, out / "raw.mp4"}) fs::remove(f, ignored);
    if (!s.keep) {
        fs::remove_all(out, ignored);
    } else {
        std::printf("outputs kept in %s\n", out.c_str());
    }
    return 0;
}
