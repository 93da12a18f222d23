// Writer throughput: how many 1920×1080 BGRA frames per second the movie writer encodes, for H.264
// and HEVC with the real-time and the offline presets, next to the ffmpeg command line encoding
// the same frames with the same encoder, preset and settings.
//
// Real-time runs are confined to two CPUs (this process by affinity, the command line by taskset),
// because a live recording must keep up at 60 fps there; offline runs use every CPU and must stay
// above 30 fps. Because the machine may be shared, each run also reports the CPU time it spent per
// frame; CPUs / (CPU seconds per frame) is what idle CPUs would give at best ("idle bound").
// Usage: bench_writer [frames]   (default 180)

#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "media/AssetWriter.h"
#include "media/PixelBuffer.h"

using namespace cvl;
namespace fs = std::filesystem;

namespace {

constexpr int kW = 1920, kH = 1080, kDistinct = 30;

double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
    double fps = 0;
    double cpuMsPerFrame = 0;
};

struct Case {
    const char* name;
    VideoCodec codec;
    bool realTime;
    int fps;
    std::int64_t bitRate;
    int keyInterval;
    double target;
};

std::vector<std::shared_ptr<const PixelBuffer>> loadFrames(const fs::path& raw) {
    std::ifstream in(raw, std::ios::binary);
    std::vector<std::shared_ptr<const PixelBuffer>> frames;
    for (int i = 0; i < kDistinct; ++i) {
        auto buf = PixelBuffer::make(kW, kH);
        for (int y = 0; y < kH; ++y) in.read(reinterpret_cast<char*>(buf->row(y)), kW * 4);
        if (!in) break;
        frames.push_back(std::move(buf));
    }
    return frames;
}

bool pinToTwoCpus(bool pin, cpu_set_t& saved) {
    if (!pin) return false;
    sched_getaffinity(0, sizeof saved, &saved);
    cpu_set_t two;
    CPU_ZERO(&two);
    int n = 0;
    for (int c = 0; c < CPU_SETSIZE && n < 2; ++c)
        if (CPU_ISSET(c, &saved)) CPU_SET(c, &two), ++n;
    return sched_setaffinity(0, sizeof two, &two) == 0;
}

Result runOurs(const Case& c, const std::vector<std::shared_ptr<const PixelBuffer>>& frames, int count,
               const fs::path& out) {
    fs::remove(out);
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    cpu_set_t saved;
    const bool pinned = pinToTwoCpus(c.realTime, saved);
    const auto t0 = std::chrono::steady_clock::now();
    double fps = 0;
    {
        AssetWriter writer(out, c.realTime ? FileType::quickTimeMovie : FileType::mpeg4);
        if (c.realTime) writer.setMovieFragmentInterval(MediaTime(1200, 600));
        auto video = AssetWriterInput::video({c.codec, kW, kH, c.bitRate, c.fps, c.keyInterval});
        video->setExpectsMediaDataInRealTime(c.realTime);
        writer.add(video);
        if (!writer.startWriting()) {
            std::fprintf(stderr, "%s\n", writer.error()->what());
            return {};
        }
        writer.startSession(MediaTime::zero());
        for (int i = 0; i < count; ++i) {
            // Throughput, not dropping, is measured: wait for room like an offline producer.
            while (!video->isReadyForMoreMediaData()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            video->append(
                SampleBuffer::video(frames[static_cast<std::size_t>(i % frames.size())], MediaTime(i, c.fps)));
        }
        video->markAsFinished();
        writer.endSession(MediaTime(count, c.fps));
        std::promise<void> done;
        writer.finishWriting([&] { done.set_value(); });
        done.get_future().wait();
        if (writer.status() != AssetWriterStatus::completed) return {};
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        fps = count / secs;
    }
    if (pinned) sched_setaffinity(0, sizeof saved, &saved);
    return {fps, (cpuSeconds(RUSAGE_SELF) - cpu0) * 1000 / count};
}

Result runCli(const Case& c, const fs::path& raw, int count, const fs::path& out) {
    fs::remove(out);
    const bool h264 = c.codec == VideoCodec::h264;
    std::string cmd = c.realTime ? "taskset -c 0,1 " : "";
    cmd +=
        "ffmpeg -hide_banner -loglevel error -nostdin -y -stream_loop -1 -f rawvideo -pix_fmt bgra -s 1920x1080 -r " +
        std::to_string(c.fps) + " -i '" + raw.string() + "' -frames:v " + std::to_string(count) +
        " -vf scale=out_color_matrix=bt709:out_range=tv:flags=bilinear -pix_fmt yuv420p -c:v " +
        (h264 ? "libx264 -profile:v high" : "libx265 -tag:v hvc1 -x265-params log-level=error") + " -preset " +
        videoEncoderPreset(c.codec, c.realTime) + " -b:v " + std::to_string(c.bitRate) +
        (c.keyInterval > 0 ? " -g " + std::to_string(c.keyInterval) : std::string()) +
        (c.realTime ? " -bf 0 -movflags +delay_moov+default_base_moof -frag_duration 2000000"
                    : " -movflags +faststart") +
        " '" + out.string() + "'";
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return {};
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {count / secs, (cpuSeconds(RUSAGE_CHILDREN) - cpu0) * 1000 / count};
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(30, std::atoi(argv[1])) : 180;
    const fs::path dir = fs::temp_directory_path() / ("cvl-writer-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path raw = dir / "frames.bgra";
    // Thirty distinct frames of FFmpeg's moving test picture, looped; both encoders read these bytes.
    const std::string gen =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -frames:v " +
        std::to_string(kDistinct) + " -f rawvideo -pix_fmt bgra '" + raw.string() + "'";
    if (std::system(gen.c_str()) != 0) {
        std::fprintf(stderr, "could not generate the input frames\n");
        return 1;
    }
    const auto frames = loadFrames(raw);

    const std::int64_t liveRate = std::min<std::int64_t>(std::int64_t(kW) * kH * 12, 60'000'000);
    const Case cases[] = {
        {"H.264 real-time, 2 CPUs", VideoCodec::h264, true, 60, liveRate, 0, 60},
        {"HEVC real-time, 2 CPUs", VideoCodec::hevc, true, 60, liveRate, 0, 60},
        {"H.264 offline, all CPUs", VideoCodec::h264, false, 30, std::int64_t(kW * kH * 30 * 0.11), 60, 30},
        {"HEVC offline, all CPUs", VideoCodec::hevc, false, 30, std::int64_t(kW * kH * 30 * 0.07), 60, 30},
    };
    std::printf("Movie writer throughput: %d frames of 1920x1080 BGRA (%u CPUs online)\n", count,
                std::thread::hardware_concurrency());
    std::printf("load average before: %s",
                [] {
                    std::ifstream in("/proc/loadavg");
                    std::string line;
                    std::getline(in, line);
                    return (line + "\n");
                }()
                    .c_str());
    std::printf("%-25s %-9s | %10s %10s %11s | %10s %10s %11s | %5s\n", "case", "preset", "writer fps", "cpu ms/fr",
                "idle bound", "CLI fps", "cpu ms/fr", "idle bound", "needs");
    for (const auto& c : cases) {
        const Result ours = runOurs(c, frames, count, dir / "ours.mov");
        const Result cli = runCli(c, raw, count, dir / "cli.mov");
        // What the CPUs the case may use would give if nothing else ran (perfect parallelism).
        const double cpus = c.realTime ? 2.0 : double(std::thread::hardware_concurrency());
        const auto bound = [cpus](const Result& r) {
            return r.cpuMsPerFrame > 0 ? cpus * 1000.0 / r.cpuMsPerFrame : 0.0;
        };
        std::printf("%-25s %-9s | %10.1f %10.1f %11.1f | %10.1f %10.1f %11.1f | %5.0f\n", c.name,
                    videoEncoderPreset(c.codec, c.realTime), ours.fps, ours.cpuMsPerFrame, bound(ours), cli.fps,
                    cli.cpuMsPerFrame, bound(cli), c.target);
        std::fflush(stdout);
    }
    fs::remove_all(dir);
    return 0;
}
