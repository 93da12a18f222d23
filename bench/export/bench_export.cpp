// Whole MP4 exports beside the ffmpeg command line that does only decode + scale + pad + encode with
// the same encoder settings, on the same machine, interleaved run by run, each in a process of its
// own so that its processor time and peak memory are its own:
//
//   ours, default look   gradient, padding, corners, shadow, pointer with ripples, follow zooms, webcam
//   ours, plain          the screen scaled into the frame, nothing else
//   ffmpeg               the screen scaled and padded into the same rectangle
//
// on every core and on two (the processes pinned to CPUs 0 and 1). Printed: per run the figures, then
// the median ratios ours / ffmpeg of wall time, processor time and peak memory. Afterwards the
// sharpness of the plain export: Y-PSNR and SSIM of its picture rectangle against a Lanczos
// downscale of the same source frames, beside ffmpeg's.
//
//   bench_export [--seconds 60] [--runs 2] [--codec h264|hevc] [--resolution 1080|2160]
//                [--cores all|2|both] [--no-sharpness] [--sharpness-only] [--keep]
//
// The recording is made once per length with the ffmpeg tool and kept in the temporary folder:
// a 2880 x 1800, 60 fps desktop that mostly stands still, with a text window that scrolls now and
// then and a playing clip, sound, a 1280 x 720 webcam movie, pointer samples and clicks.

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

#include "export/ExportFolder.h"
#include "export/ExportJob.h"
#include "model/Layout.h"
#include "model/ProjectJson.h"

namespace {

namespace fs = std::filesystem;
using namespace cvl;

struct Settings {
    double seconds = 60;
    int runs = 2;
    ExportOptions::Codec codec = ExportOptions::Codec::h264;
    int resolution = 1080;
    bool allCores = true;
    bool twoCores = true;
    bool sharpness = true;
    bool keep = false;
    bool sharpnessOnly = false;
};

struct Figures {
    double wall = 0;
    double cpu = 0;
    double peakMB = 0;
    bool ok = false;
};

constexpr int kWidth = 2880;
constexpr int kHeight = 1800;
constexpr int kFps = 60;

int even(double v) { return static_cast<int>(std::lround(v / 2)) * 2; }

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Lines of a document as a text editor would show them.
void writeDocument(const fs::path& file) {
    static const char* words[] = {"export",  "frame",  "pointer", "render", "zoom",   "webcam", "shadow",
                                  "padding", "corner", "thread",  "encode", "buffer", "window", "scroll",
                                  "picture", "return", "const",   "auto",   "size_t", "double"};
    std::ofstream out(file);
    unsigned seed = 7;
    for (int line = 1; line <= 160; ++line) {
        char number[16];
        std::snprintf(number, sizeof number, "%4d  ", line);
        std::string text = number;
        const int indent = int((seed >> 3) % 4) * 4;
        text.append(std::size_t(indent), ' ');
        const int count = 3 + int((seed >> 5) % 9);
        for (int w = 0; w < count; ++w) {
            seed = seed * 1103515245u + 12345u;
            text += words[(seed >> 8) % 20];
            text += (w + 1 == count) ? ";" : ((seed >> 12) % 3 == 0 ? "(" : " ");
        }
        out << text << '\n';
    }
}

// The desktop recording, its webcam movie and the project, once per length.
fs::path makeRecording(double seconds) {
    const fs::path folder =
        fs::temp_directory_path() / ("cvl-bench-export-" + std::to_string(int(std::lround(seconds))) + "s-v2");
    if (fs::exists(folder / "ready")) return folder;
    fs::create_directories(folder);
    std::printf("making the %.0f s recording in %s (once)...\n", seconds, folder.c_str());
    std::fflush(stdout);
    const auto t = std::chrono::steady_clock::now();
    writeDocument(folder / "document.txt");
    const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    const std::string length = std::to_string(seconds);
    // The document page, tall enough to scroll through.
    const std::string page =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=white:s=1500x6400 "
        "-vf \"drawtext=fontfile=" +
        font + ":textfile='" + (folder / "document.txt").string() +
        "':fontsize=26:fontcolor=0x202020:x=30:y=24:line_spacing=12\" -frames:v 1 '" + (folder / "page.png").string() +
        "'";
    // Desktop: a panel with a clock, a text window scrolling 360 px within one second every five
    // seconds, and a clip playing beside it.
    const std::string filter =
        "[0]drawbox=x=0:y=0:w=2880:h=56:color=0x1c1f26:t=fill,"
        "drawtext=fontfile=" +
        font +
        ":text='%{pts\\:hms}':fontsize=30:fontcolor=white:x=2700:y=12[desk];"
        "[1]loop=loop=-1:size=1,setpts=N/60/TB,crop=1500:1300:0:'360*(floor(t/5)+min(mod(t\\,5)\\,1))',"
        "pad=1500:1360:0:60:color=0x2e3440[doc];"
        "[desk][doc]overlay=180:160:shortest=1[a];[a][2]overlay=1800:1080:shortest=1,"
        "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p[v]";
    const std::string screen =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=0x4c566a:s=" + std::to_string(kWidth) +
        "x" + std::to_string(kHeight) + ":r=" + std::to_string(kFps) + ":d=" + length + " -i '" +
        (folder / "page.png").string() + "' -f lavfi -i testsrc2=s=960x540:r=30:d=" + length +
        " -f lavfi -i sine=frequency=330:sample_rate=48000:d=" + length + " -filter_complex \"" + filter +
        "\" -map '[v]' -map 3:a -c:v libx264 -preset superfast -crf 20 -g 120 "
        "-colorspace bt709 -color_primaries bt709 -color_trc bt709 "
        "-c:a aac -b:a 128k -ac 2 '" +
        (folder / "screen.mov").string() + "'";
    const std::string webcam =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=1280x720:r=30:d=" + length +
        " -c:v libx264 -preset superfast -crf 23 -pix_fmt yuv420p -g 60 '" + (folder / "webcam.mov").string() + "'";
    if (!run(page) || !run(screen) || !run(webcam)) {
        std::fprintf(stderr, "the ffmpeg tool could not make the recording\n");
        std::exit(1);
    }
    std::ofstream(folder / "ready") << "ok\n";
    std::printf("  made in %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    return folder;
}

Project project(double seconds, bool plain) {
    Project p;
    p.name = "Benchmark";
    p.meta.width = kWidth;
    p.meta.height = kHeight;
    p.meta.duration = seconds;
    p.meta.fps = kFps;
    p.meta.hasAudio = true;
    p.meta.source = RecordingSource::imported;
    // The pointer moves over the text window and rests, as a reader's does.
    for (int i = 0; i <= int(seconds * 60); ++i) {
        const double s = i / 60.0;
        const double phase = std::fmod(s, 10.0);
        const double move = std::min(phase / 2.0, 1.0);
        p.meta.cursor.push_back({s, 0.25 + 0.3 * move + 0.02 * std::sin(s), 0.3 + 0.25 * std::sin(s * 0.4)});
    }
    for (double s = 1.5; s < seconds; s += 4) {
        ClickEvent click;
        click.t = s;
        click.x = 0.4;
        click.y = 0.4;
        p.meta.clicks.push_back(click);
    }
    p.meta.webcamFile = "webcam.mov";
    if (plain) {
        p.edit.padding = 0;
        p.edit.cornerRadius = 0;
        p.edit.shadow = 0;
        p.edit.showCursor = false;
        p.edit.clickRipple = false;
        p.edit.showWebcam = false;
    } else {
        // A follow zoom of four seconds in every twelve.
        for (double s = 3; s + 4 < seconds; s += 12) {
            ZoomSegment z;
            z.start = s;
            z.end = s + 4;
            z.scale = 2;
            z.follow = true;
            p.edit.zooms.push_back(z);
        }
    }
    return p;
}

ExportOptions options(const Settings& s) {
    ExportOptions o;
    o.codec = s.codec;
    o.resolution = s.resolution == 2160 ? ExportResolution::p2160 : ExportResolution::p1080;
    return o;
}

std::string ffmpegCommand(const Settings& s, const fs::path& folder, bool plain, const fs::path& to) {
    const ExportOptions o = options(s);
    const Project p = project(s.seconds, plain);
    const Layout::Size size = Layout::outputSize(p.edit.aspect, rawValue(o.resolution));
    const Layout::Rect video = Layout::videoRect(size, {double(kWidth), double(kHeight)}, p.edit.padding);
    const int w = even(video.width), h = even(video.height);
    const std::int64_t rate = ExportJob::averageBitRate(int(size.width), int(size.height), o.fps, o.codec);
    const bool hevc = o.codec == ExportOptions::Codec::hevc;
    return "exec ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + (folder / "screen.mov").string() +
           "' -vf 'scale=" + std::to_string(w) + ":" + std::to_string(h) + ",pad=" + std::to_string(int(size.width)) +
           ":" + std::to_string(int(size.height)) + ":(ow-iw)/2:(oh-ih)/2' -r " + std::to_string(o.fps) +
           (hevc ? " -c:v libx265 -preset faster -tag:v hvc1 -x265-params log-level=error"
                 : " -c:v libx264 -preset medium -profile:v high") +
           " -b:v " + std::to_string(rate) + " -g " + std::to_string(2 * o.fps) +
           " -pix_fmt yuv420p -c:a aac -b:a 160k -ar 48000 -ac 2 -movflags +faststart '" + to.string() + "'";
}

void pinToTwo() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    CPU_SET(1, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Runs `work` in a child process and measures it there.
template <class Work>
Figures measure(bool two, Work&& work) {
    const auto t = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        if (two) pinToTwo();
        _exit(work() ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Figures f;
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    f.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    f.peakMB = double(usage.ru_maxrss) / 1024.0;
    f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return f;
}

Figures ours(const Settings& s, const fs::path& folder, bool plain, bool two, const fs::path& to) {
    return measure(two, [&] {
        try {
            ExportJob job;
            job.run(project(s.seconds, plain), folder, options(s), to, nullptr);
            return true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "export failed: %s\n", e.what());
            return false;
        }
    });
}

Figures theirs(const Settings& s, const fs::path& folder, bool plain, bool two, const fs::path& to) {
    const std::string command = ffmpegCommand(s, folder, plain, to);
    return measure(two, [&] {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        return false;
    });
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Y-PSNR and SSIM of the picture rectangle of `file` against a Lanczos downscale of the source
// frames it shows. An export at half the source's rate shows every other source frame, the even or
// the odd ones depending on how the exporter rounds times; the better match is the one it shows.
void sharpness(const char* name, const fs::path& file, const fs::path& source, const Layout::Rect& video) {
    const int x = int(std::lround(video.x)), y = int(std::lround(video.y));
    const int w = int(std::lround(video.width)), h = int(std::lround(video.height));
    const std::string size = std::to_string(w) + ":" + std::to_string(h);
    double bestPsnr = 0, bestSsim = 0;
    for (int phase : {0, 1}) {
        const std::string command = "ffmpeg -nostdin -hide_banner -t 10 -i '" + file.string() + "' -t 10 -i '" +
                                    source.string() + "' -lavfi \"[0:v]crop=" + size + ":" + std::to_string(x) + ":" +
                                    std::to_string(y) + ",format=yuv420p,split[a1][a2];[1:v]select='eq(mod(n\\,2)\\," +
                                    std::to_string(phase) + ")',setpts=N/30/TB,scale=" + size +
                                    ":flags=lanczos+accurate_rnd+full_chroma_int,format=yuv420p,split[b1][b2];"
                                    "[a1][b1]psnr[o1];[a2][b2]ssim[o2]\" -map '[o1]' -map '[o2]' -f null - 2>&1";
        FILE* p = ::popen(command.c_str(), "r");
        if (p == nullptr) return;
        double psnr = 0, ssim = 0;
        char line[1024];
        while (std::fgets(line, sizeof line, p) != nullptr) {
            const std::string_view l = line;
            if (auto at = l.find("PSNR y:"); at != std::string_view::npos) psnr = std::atof(line + at + 7);
            if (auto at = l.find("SSIM Y:"); at != std::string_view::npos) ssim = std::atof(line + at + 7);
        }
        ::pclose(p);
        if (psnr > bestPsnr) {
            bestPsnr = psnr;
            bestSsim = ssim;
        }
    }
    std::printf("  %-22s Y-PSNR %5.1f dB  SSIM %.4f\n", name, bestPsnr, bestSsim);
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--seconds" && hasValue) {
            s.seconds = std::atof(argv[++i]);
        } else if (a == "--runs" && hasValue) {
            s.runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--codec" && hasValue) {
            s.codec = std::string_view(argv[++i]) == "hevc" ? ExportOptions::Codec::hevc : ExportOptions::Codec::h264;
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
        } else {
            std::fprintf(stderr,
                         "usage: bench_export [--seconds S] [--runs N] [--codec h264|hevc] [--resolution 1080|2160]"
                         " [--cores all|2|both] [--no-sharpness] [--sharpness-only] [--keep]\n");
            return 2;
        }
    }
    const fs::path folder = makeRecording(s.seconds);
    // The default look as a project file too, for corvella-export under a profiler.
    std::ofstream(folder / "project.json") << encodeProject(project(s.seconds, false));
    const fs::path out = fs::temp_directory_path() / ("cvl-bench-export-out-" + std::to_string(::getpid()));
    fs::create_directories(out);
    std::printf("export of %.0f s of %dx%d %d fps to %dp30 %s, %d interleaved runs\n", s.seconds, kWidth, kHeight, kFps,
                s.resolution, s.codec == ExportOptions::Codec::hevc ? "HEVC" : "H.264", s.runs);
    std::printf("ffmpeg: %s\n", ffmpegCommand(s, folder, false, out / "ffmpeg.mp4").c_str());
    std::fflush(stdout);

    if (s.sharpnessOnly) {
        s.allCores = s.twoCores = false;
        ours(s, folder, true, false, out / "plain.mp4");
    }
    for (bool two : {false, true}) {
        if ((two && !s.twoCores) || (!two && !s.allCores)) continue;
        std::map<std::string, std::vector<double>> ratio;
        for (int r = 0; r < s.runs; ++r) {
            const Figures def = ours(s, folder, false, two, out / "default.mp4");
            const Figures ffm = theirs(s, folder, false, two, out / "ffmpeg.mp4");
            const Figures pla = ours(s, folder, true, two, out / "plain.mp4");
            const Figures ffp = theirs(s, folder, true, two, out / "ffmpeg-plain.mp4");
            auto show = [&](const char* name, const Figures& f) {
                std::printf("  %s run %d %-15s %6.1f s wall %6.1f s CPU %6.0f MB%s\n", two ? "2 cores " : "all cores",
                            r + 1, name, f.wall, f.cpu, f.peakMB, f.ok ? "" : "  FAILED");
            };
            show("default look", def);
            show("ffmpeg", ffm);
            show("plain", pla);
            show("ffmpeg plain", ffp);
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
        std::fflush(stdout);
    }

    if (s.sharpness) {
        const Project plain = project(s.seconds, true);
        const Layout::Size size = Layout::outputSize(plain.edit.aspect, s.resolution);
        const Layout::Rect video = Layout::videoRect(size, {double(kWidth), double(kHeight)}, 0);
        std::printf("sharpness of the plain export against a Lanczos downscale (first 10 s):\n");
        sharpness("corvella", out / "plain.mp4", folder / "screen.mov", video);
        // The ffmpeg tool's -r drops frames after scaling with a rounding of its own, so its timed
        // output does not show the frames ours shows; for sharpness it picks them first.
        const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -t 10 -i '" +
                                    (folder / "screen.mov").string() +
                                    "' -vf 'fps=30,scale=" + std::to_string(even(video.width)) + ":" +
                                    std::to_string(even(video.height)) + "' -c:v libx264 -preset medium -b:v " +
                                    std::to_string(ExportJob::averageBitRate(int(size.width), int(size.height), 30,
                                                                             ExportOptions::Codec::h264)) +
                                    " -pix_fmt yuv420p '" + (out / "ffmpeg-sharp.mp4").string() + "'";
        if (run(command))
            sharpness("ffmpeg (default scaler)", out / "ffmpeg-sharp.mp4", folder / "screen.mov",
                      {0, 0, video.width, video.height});
    }
    if (!s.keep) {
        std::error_code ignored;
        fs::remove_all(out, ignored);
    } else {
        std::printf("outputs kept in %s\n", out.c_str());
    }
    return 0;
}
