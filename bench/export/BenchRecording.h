#pragma once
// What the export benchmarks share: the realistic recording they export (made once per length
// with the ffmpeg tool and kept in the temporary folder), its project, and the measuring of a run
// in a process of its own so that its processor time and peak memory are its own.
//
// The recording: a 2880 x 1800, 60 fps desktop that mostly stands still, with a text window that
// scrolls now and then and a playing clip, sound, a 1280 x 720 webcam movie, pointer samples and
// clicks.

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
#include <string>
#include <vector>

#include "export/CompositionBuilder.h"
#include "export/ExportJob.h"
#include "export/ExportOptions.h"
#include "media/AssetWriter.h"
#include "base/Cpus.h"
#include "media/composition/AssetReader.h"
#include "media/writer/VideoEncoder.h"
#include "model/Layout.h"
#include "model/Project.h"

namespace cvl::bench {

namespace fs = std::filesystem;

struct Figures {
    double wall = 0;
    double cpu = 0;
    double peakMB = 0;
    bool ok = false;
};

inline constexpr int kWidth = 2880;
inline constexpr int kHeight = 1800;
inline constexpr int kFps = 60;

inline int even(double v) { return static_cast<int>(std::lround(v / 2)) * 2; }

inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The ffmpeg tool's video encoder arguments with the settings our writer uses for a movie of that
// size and codec. x265 pins its worker threads to every processor of the machine, escaping the
// taskset of a 2-core run, so it gets the thread settings our writer gives x265 for as many
// processors as the run has.
// `seconds` is the movie's length, as an export knows it. `preset` replaces the writer's own preset
// for that codec, to compare presets; `x265Extra` adds x265 parameters ("key=value:key=value")
// after the writer's own.
inline std::string ffmpegVideoEncoder(VideoCodec codec, int width, int height, int fps, double seconds, bool two,
                                      const std::string& preset = {}, const std::string& x265Extra = {}) {
    const std::int64_t rate = ExportJob::averageBitRate(width, height, fps, codec);
    const VideoCodec videoCodec = codec == VideoCodec::hevc ? VideoCodec::hevc : VideoCodec::h264;
    const std::string chosen = preset.empty() ? std::string(videoEncoderPreset(videoCodec, false)) : preset;
    const std::string settings =
        codec == VideoCodec::hevc
            ? " -c:v libx265 -preset " + chosen + " -tag:v hvc1 -x265-params " +
                  cvl::x265Params(two ? 2 : cvl::usableCpus(), false, fps, seconds, rate) + (x265Extra.empty() ? "" : ":" + x265Extra)
            : " -c:v libx264 -preset " + chosen + " -profile:v high";
    return settings + " -b:v " + std::to_string(rate) + " -g " + std::to_string(2 * fps) + " -pix_fmt yuv420p";
}

// The start of an ffmpeg tool command: the recording in `folder` read, its screen scaled and padded
// into a frame of `size` where the padding of `p` places it, at `fps`. Output arguments follow.
inline std::string ffmpegScaledScreen(const fs::path& folder, const Project& p, Layout::Size size, int fps) {
    const Layout::Rect video = Layout::videoRect(size, {double(kWidth), double(kHeight)}, p.edit.padding);
    return "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + (folder / "screen.mov").string() +
           "' -vf 'scale=" + std::to_string(even(video.width)) + ":" + std::to_string(even(video.height)) +
           ",pad=" + std::to_string(int(size.width)) + ":" + std::to_string(int(size.height)) +
           ":(ow-iw)/2:(oh-ih)/2' -r " + std::to_string(fps);
}

// The ffmpeg command line that an export of `p` is measured against: decode + scale + pad +
// encode with our writer's settings, and the sound, into `to`.
inline std::string ffmpegPipeline(const fs::path& folder, const Project& p, const ExportOptions& o, bool two,
                                  const fs::path& to) {
    const Layout::Size size = Layout::outputSize(p.edit.aspect, rawValue(o.resolution));
    return "exec " + ffmpegScaledScreen(folder, p, size, int(o.fps)) +
           ffmpegVideoEncoder(o.codec, int(size.width), int(size.height), int(o.fps), p.meta.duration, two,
                              o.encoderPreset) +
           " -c:a aac -b:a 160k -ar 48000 -ac 2 -movflags +faststart '" + to.string() + "'";
}

// The ffmpeg tool command that makes the recordings' webcam movie of `length` seconds.
inline std::string webcamMovie(const fs::path& folder, const std::string& length) {
    return "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=1280x720:r=30:d=" + length +
           " -c:v libx264 -preset superfast -crf 23 -pix_fmt yuv420p -g 60 '" + (folder / "webcam.mov").string() + "'";
}

// Runs the commands that make a recording's files in `folder`, in order, and marks it ready;
// ends the program when one fails.
inline void makeFiles(const fs::path& folder, const std::vector<std::string>& commands) {
    for (const std::string& command : commands) {
        if (!run(command)) {
            std::fprintf(stderr, "the ffmpeg tool could not make the recording in %s\n", folder.c_str());
            std::exit(1);
        }
    }
    std::ofstream(folder / "ready") << "ok\n";
}

// Lines of a document as a text editor would show them.
inline void writeDocument(const fs::path& file) {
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
inline fs::path makeRecording(double seconds) {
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
    makeFiles(folder, {page, screen, webcamMovie(folder, length)});
    std::printf("  made in %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    return folder;
}

// A terminal log as a build or a server prints it: long lines of small text.
inline void writeLog(const fs::path& file, int lines) {
    static const char* words[] = {"encoded", "frame",   "queue",   "worker", "flush",  "packet", "render",
                                  "sample",  "decoder", "timeout", "retry",  "cache",  "hit",    "miss",
                                  "socket",  "bytes",   "commit",  "index",  "writer", "reader"};
    static const char* levels[] = {"INFO ", "DEBUG", "WARN ", "INFO ", "TRACE"};
    std::ofstream out(file);
    unsigned seed = 11;
    for (int line = 0; line < lines; ++line) {
        seed = seed * 1103515245u + 12345u;
        char head[96];
        std::snprintf(head, sizeof head, "2026-12-17 13:%02d:%02d.%03d [worker-%u] %s ", (line / 600) % 60,
                      (line / 10) % 60, (line * 97) % 1000, (seed >> 9) % 8, levels[(seed >> 13) % 5]);
        std::string text = head;
        const int count = 6 + int((seed >> 5) % 14);
        for (int w = 0; w < count; ++w) {
            seed = seed * 1103515245u + 12345u;
            text += words[(seed >> 8) % 20];
            text += (seed >> 12) % 4 == 0 ? "=" + std::to_string((seed >> 16) % 10000) + " " : " ";
        }
        out << text << '\n';
    }
}

// The recording a benchmark exports.
enum class Content {
    desktop,   // makeRecording's desktop: mostly still, a document that scrolls now and then, a clip
    terminal,  // a terminal window of small text that scrolls all the time, a line every 50 ms
};

// A terminal of small text filling most of the screen, scrolling by 24 pixels twenty times a
// second, with the same webcam movie and sound as the desktop. Made once per length.
inline fs::path makeTerminalRecording(double seconds) {
    const fs::path folder =
        fs::temp_directory_path() / ("cvl-bench-terminal-" + std::to_string(int(std::lround(seconds))) + "s-v1");
    if (fs::exists(folder / "ready")) return folder;
    fs::create_directories(folder);
    std::printf("making the %.0f s terminal recording in %s (once)...\n", seconds, folder.c_str());
    std::fflush(stdout);
    const int steps = int(std::ceil(seconds * 20)) + 1;
    const int pageHeight = 1640 + steps * 24 + 40;
    writeLog(folder / "log.txt", pageHeight / 20);
    const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    const std::string length = std::to_string(seconds);
    const std::string page = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=0x1d1f21:s=2600x" +
                             std::to_string(pageHeight) + " -vf \"drawtext=fontfile=" + font + ":textfile='" +
                             (folder / "log.txt").string() +
                             "':fontsize=18:fontcolor=0xc5c8c6:x=12:y=8:line_spacing=4\" -frames:v 1 '" +
                             (folder / "page.png").string() + "'";
    const std::string filter =
        "[0]drawbox=x=0:y=0:w=2880:h=56:color=0x1c1f26:t=fill,"
        "drawtext=fontfile=" +
        font +
        ":text='%{pts\\:hms}':fontsize=30:fontcolor=white:x=2700:y=12[desk];"
        "[1]loop=loop=-1:size=1,setpts=N/60/TB,crop=2600:1640:0:'24*floor(t*20)'[term];"
        "[desk][term]overlay=140:100:shortest=1,scale=out_color_matrix=bt709:out_range=tv,format=yuv420p[v]";
    const std::string screen =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=0x4c566a:s=" + std::to_string(kWidth) +
        "x" + std::to_string(kHeight) + ":r=" + std::to_string(kFps) + ":d=" + length + " -i '" +
        (folder / "page.png").string() + "' -f lavfi -i sine=frequency=330:sample_rate=48000:d=" + length +
        " -filter_complex \"" + filter +
        "\" -map '[v]' -map 2:a -c:v libx264 -preset superfast -crf 20 -g 120 "
        "-colorspace bt709 -color_primaries bt709 -color_trc bt709 -c:a aac -b:a 128k -ac 2 '" +
        (folder / "screen.mov").string() + "'";
    makeFiles(folder, {page, screen, webcamMovie(folder, length)});
    return folder;
}

inline fs::path makeRecording(Content content, double seconds) {
    return content == Content::terminal ? makeTerminalRecording(seconds) : makeRecording(seconds);
}

// The frames of `p` as the MP4 export draws them (its reader, in the encoder's format, converting
// aside, with the export's decoder threads), each handed to `frame`. Returns the number of frames,
// or -1.
template <class Frame>
long readOurFrames(const Project& p, const fs::path& folder, Layout::Size size, int fps, Frame&& frame) {
    BuiltComposition built = CompositionBuilder::buildNow(p, folder, size, fps, false);
    std::vector<TrackID> tracks;
    for (const CompositionTrack* t : built.composition.tracks(MediaType::video)) tracks.push_back(t->trackID());
    AssetReader reader(built.composition);
    auto video = std::make_shared<AssetReaderVideoCompositionOutput>(tracks, built.videoComposition);
    video->setPixelFormat(PixelFormat::yuv420);
    video->setConvertingAside(true);
    video->setDecoderThreads(usableCpus() >= 4 ? 2 : 1);
    if (built.webcamTrackID) video->setOptionalTracks({*built.webcamTrackID});
    reader.addOutput(video);
    if (!reader.startReading()) return -1;
    long frames = 0;
    while (true) {
        const SampleBuffer sample = video->copyNextSampleBuffer();
        if (!sample.isValid()) break;
        const std::shared_ptr<const PixelBuffer> picture = sample.imageBuffer();
        if (!picture || picture->format() != PixelFormat::yuv420) continue;
        frame(*picture);
        ++frames;
    }
    return frames;
}

// Those frames written plane by plane as raw yuv420p. Returns the number of frames, or -1.
inline long writeOurFrames(const Project& p, const fs::path& folder, Layout::Size size, int fps, const fs::path& to) {
    std::FILE* file = std::fopen(to.c_str(), "wb");
    if (file == nullptr) return -1;
    const long frames = readOurFrames(p, folder, size, fps, [&](const PixelBuffer& frame) {
        for (int i = 0; i < 3; ++i)
            for (int y = 0; y < frame.planeHeight(i); ++y)
                std::fwrite(frame.plane(i) + y * frame.planeStride(i), 1, std::size_t(frame.planeWidth(i)), file);
    });
    std::fclose(file);
    return frames;
}

// An ffmpeg tool command that encodes raw yuv420p frames of `w` x `h` at `fps` with `encoder`
// (ffmpegVideoEncoder's arguments) into `to`.
inline std::string ffmpegEncodeRaw(const fs::path& raw, int w, int h, int fps, const std::string& encoder,
                                   const fs::path& to) {
    return "exec ffmpeg -nostdin -hide_banner -loglevel error -y -f rawvideo -pix_fmt yuv420p -s " +
           std::to_string(w) + "x" + std::to_string(h) + " -r " + std::to_string(fps) + " -i '" + raw.string() + "'" +
           encoder + " -movflags +faststart '" + to.string() + "'";
}

// Y-PSNR and SSIM (Y) of a movie against reference frames, over all frames and at the worst one.
struct Quality {
    double psnr = 0, worstPsnr = 0;             // dB; psnr over the mean squared error of all frames
    double ssim = 0, worstSsim = 0;             // mean over the frames
    std::vector<std::pair<double, int>> worst;  // (Y-PSNR, frame index) of the five worst, lowest first
    bool ok = false;
};

// The filters that compare the frames of `psnrInputs` and of `ssimInputs` (two labelled pads each,
// the same pictures) into outputs [o1] and [o2], writing per-frame statistics to the two logs.
inline std::string qualityFilters(const std::string& psnrInputs, const std::string& ssimInputs,
                                  const fs::path& psnrLog, const fs::path& ssimLog) {
    return psnrInputs + "psnr=stats_file='" + psnrLog.string() + "'[o1];" + ssimInputs + "ssim=stats_file='" +
           ssimLog.string() + "'[o2]";
}

// The value after `key` in a stats line of ffmpeg's psnr or ssim filter ("n:1 mse_y:2.5 ...").
inline double statsField(const std::string& line, const std::string& key) {
    const auto at = line.find(" " + key + ":");
    if (at == std::string::npos) return NAN;
    const std::string value = line.substr(at + key.size() + 2);
    return value.rfind("inf", 0) == 0 ? INFINITY : std::atof(value.c_str());
}

inline Quality readQuality(const fs::path& psnrLog, const fs::path& ssimLog) {
    Quality q;
    std::ifstream p(psnrLog), s(ssimLog);
    std::string line;
    double mseSum = 0;
    int frames = 0;
    q.worstPsnr = INFINITY;
    while (std::getline(p, line)) {
        const double mse = statsField(line, "mse_y"), psnr = statsField(line, "psnr_y");
        if (std::isnan(mse)) continue;
        mseSum += mse;
        q.worst.emplace_back(psnr, frames);
        q.worstPsnr = std::min(q.worstPsnr, psnr);
        ++frames;
    }
    double ssimSum = 0;
    int ssimFrames = 0;
    q.worstSsim = 1;
    while (std::getline(s, line)) {
        const double y = statsField(line, "Y");
        if (std::isnan(y)) continue;
        ssimSum += y;
        q.worstSsim = std::min(q.worstSsim, y);
        ++ssimFrames;
    }
    if (frames == 0 || ssimFrames == 0) return q;
    const double mse = mseSum / frames;
    q.psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : INFINITY;
    q.ssim = ssimSum / ssimFrames;
    std::sort(q.worst.begin(), q.worst.end());
    q.worst.resize(std::min<std::size_t>(q.worst.size(), 5));
    q.ok = true;
    return q;
}

// `restingPointer`: the pointer moves for two seconds in every ten and then rests, as a reader's
// does, so that the camera of a follow zoom comes to rest inside the zoom; otherwise it never
// quite stops.
inline Project project(double seconds, bool plain, bool restingPointer = false) {
    Project p;
    p.name = "Benchmark";
    p.meta.width = kWidth;
    p.meta.height = kHeight;
    p.meta.duration = seconds;
    p.meta.fps = kFps;
    p.meta.hasAudio = true;
    p.meta.source = RecordingSource::imported;
    // The pointer crosses the text window every ten seconds and drifts over it in between.
    for (int i = 0; i <= int(seconds * 60); ++i) {
        const double s = i / 60.0;
        const double phase = std::fmod(s, 10.0);
        const double move = std::min(phase / 2.0, 1.0);
        if (restingPointer)
            p.meta.cursor.push_back({s, 0.25 + 0.3 * move, 0.3 + 0.2 * move});
        else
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

inline void pinToTwo() {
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

// A shell command run and measured as `measure` does; on CPUs 0 and 1 only when `two`.
inline Figures measureCommand(bool two, const std::string& command) {
    return measure(two, [&] {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        return false;
    });
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace cvl::bench
