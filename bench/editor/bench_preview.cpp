// The preview player on a desktop-sized recording: a 60 s 2880x1800 60 fps movie written by our
// own capture writer (its settings, key-frame interval included), previewed at 720p30 with zooms,
// shadow, pointer and webcam. Prints playback over 20 s (frames shown, late or dropped, CPU cores),
// exact-seek latency over 50 random seeks and the settle time of a 30-seeks-a-second scrub.
//
//   bench_preview [--proxy] [SECONDS] [FOLDER] [KEY_INTERVAL]
//     --proxy       preview from the recording's preview copy (made first, and kept, when missing;
//                   the time it took and its size are printed), as the editor does once it is made
//     SECONDS       length of the recording, default 60
//     FOLDER        where the recording is kept between runs, default a folder in /tmp named
//                   after the length and the key-frame interval
//     KEY_INTERVAL  frames between key frames, default the capture's; 0 lets the encoder choose
// Run under `taskset -c 0,1` for the two-core figures. A recording that is not complete is never
// kept, and a kept one of another length is made again.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/CaptureSession.h"
#include "editor/EditOperations.h"
#include "export/CompositionBuilder.h"
#include "media/Asset.h"
#include "media/AssetWriter.h"
#include "base/Cpus.h"
#include "base/Dispatch.h"
#include "media/Player.h"
#include "media/PreviewProxy.h"
#include "render/RenderPlan.h"

namespace cvl {
namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The main thread of the bench: posted callbacks run when it drains them.
class MainThread {
public:
    MainExecutor executor() {
        return [this](std::function<void()> f) { tasks_.lock()->push_back(std::move(f)); };
    }
    void runUntil(const std::function<bool()>& done, double timeout) {
        const double end = now() + timeout;
        while (now() < end) {
            std::deque<std::function<void()>> batch;
            batch.swap(*tasks_.lock());
            for (auto& f : batch) f();
            if (done()) return;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

private:
    Guarded<std::deque<std::function<void()>>> tasks_;
};

// A desktop-like picture: a window with text-like rows and a moving block, so the encoder has
// detail and motion to code, as a screen recording does.
void drawFrame(PixelBuffer& frame, int i) {
    const int w = frame.width();
    const int h = frame.height();
    for (int y = 0; y < h; ++y) {
        std::uint32_t* row = frame.pixels(y);
        const bool textRow = (y / 24) % 2 == 0 && y > 120;
        for (int x = 0; x < w; ++x) {
            std::uint32_t c = 0xFFEFEFF2;
            if (y < 100) c = 0xFF2B2D3A;
            if (textRow && ((x * 7 + y * 3 + (x / 9) * 13) % 11 < 4) && x > 200 && x < w - 200) c = 0xFF303040;
            row[x] = c;
        }
    }
    const int bx = (i * 12) % (w - 400);
    const int by = 300 + int(200 * std::sin(i / 30.0));
    for (int y = by; y < by + 300 && y < h; ++y)
        for (int x = bx; x < bx + 400; ++x) frame.pixels(y)[x] = 0xFF3070E0 + std::uint32_t((x + i) % 32);
}

bool writeRecording(const std::filesystem::path& file, int width, int height, int fps, double seconds,
                    int keyInterval) {
    AssetWriter writer(file, FileType::quickTimeMovie);
    writer.setMovieFragmentInterval(MediaTime(600, 600));
    VideoSettings vs;
    vs.codec = VideoCodec::h264;
    vs.width = width;
    vs.height = height;
    vs.averageBitRate = CaptureSession::videoBitRate(width, height);
    vs.expectedFrameRate = fps;
    vs.maxKeyFrameInterval = keyInterval;
    auto input = AssetWriterInput::video(vs);
    input->setExpectsMediaDataInRealTime(true);
    writer.add(input);
    if (!writer.startWriting()) return false;
    writer.startSession(MediaTime::zero());
    auto pool = PixelBufferPool::make(width, height, 6);
    const int frames = int(seconds * fps);
    for (int i = 0; i < frames; ++i) {
        auto frame = pool->acquire();
        drawFrame(*frame, i);
        // Paced so nothing is dropped: the live writer drops when its encoder falls behind.
        while (!input->isReadyForMoreMediaData()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        input->append(SampleBuffer::video(frame, MediaTime(i, fps)));
    }
    writer.endSession(MediaTime(frames, fps));
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    writer.finishWriting([&] {
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    return writer.status() == AssetWriterStatus::completed;
}

// Y-PSNR and SSIM of the recording's first `seconds` against the frames it was made from (piped to
// the ffmpeg tool as raw BGRA, converted as the writer converts: limited-range BT.709), so a change
// to the writer's rate control shows what it does to the sharpness of text as well as to size.
void printSharpness(const std::filesystem::path& movie, int width, int height, int fps, double seconds) {
    const auto log = movie.parent_path() / "sharpness.txt";
    const std::string command =
        "ffmpeg -nostdin -hide_banner -y -t " + std::to_string(seconds) + " -i '" + movie.string() +
        "' -f rawvideo -pix_fmt bgra -s " + std::to_string(width) + "x" + std::to_string(height) + " -r " +
        std::to_string(fps) + " -i - -lavfi \"[0:v]format=yuv420p,split[a1][a2];[1:v]scale=out_color_matrix=bt709:"
        "out_range=tv,format=yuv420p,split[b1][b2];[a1][b1]psnr[o1];[a2][b2]ssim[o2]\" -map '[o1]' -map '[o2]' "
        "-f null - >'" + log.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) return;
    auto frame = PixelBuffer::make(width, height);
    for (int i = 0; i < int(seconds * fps); ++i) {
        drawFrame(*frame, i);
        for (int y = 0; y < height; ++y) std::fwrite(frame->row(y), 4, std::size_t(width), pipe);
    }
    ::pclose(pipe);
    double psnr = 0, ssim = 0;
    if (FILE* f = std::fopen(log.c_str(), "r")) {
        char line[1024];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            const std::string_view l = line;
            if (auto at = l.find("PSNR y:"); at != std::string_view::npos) psnr = std::atof(line + at + 7);
            if (auto at = l.find("SSIM Y:"); at != std::string_view::npos) ssim = std::atof(line + at + 7);
        }
        std::fclose(f);
    }
    std::printf("recording's first %.0f s against its source: Y-PSNR %.1f dB, SSIM %.4f\n", seconds, psnr, ssim);
}

// The machine's load averages, printed beside the figures: other work on the machine moves them.
void printLoad(const char* when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

// Whether `movie` is a readable recording of `seconds` (within a frame or two): what an earlier
// run left, or a run of another length in the same folder.
bool isRecordingOf(const std::filesystem::path& movie, double seconds) {
    if (!std::filesystem::exists(movie)) return false;
    try {
        auto asset = Asset::open(movie);
        return !asset->tracks(MediaType::video).empty() && std::fabs(asset->duration().seconds() - seconds) < 0.1;
    } catch (const std::exception&) {
        return false;
    }
}

// Makes `file` through a temporary file beside it that takes its name only once `make` succeeded,
// so a failed or interrupted run leaves nothing a later run would take for the file.
bool makeThroughPart(const std::filesystem::path& file, const std::function<bool(const std::filesystem::path&)>& make) {
    const auto part = file.parent_path() / (file.stem().string() + ".part" + file.extension().string());
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    if (!make(part)) {
        std::filesystem::remove(part, ignored);
        return false;
    }
    std::filesystem::rename(part, file);
    return true;
}

int run(double seconds, std::filesystem::path folder, int keyInterval, bool proxy) {
    const int width = 2880;
    const int height = 1800;
    const int fps = 60;
    std::filesystem::create_directories(folder);
    const auto movie = folder / "screen.mov";
    if (!isRecordingOf(movie, seconds)) {
        const double t0 = now();
        const bool made = makeThroughPart(movie, [&](const std::filesystem::path& part) {
            return writeRecording(part, width, height, fps, seconds, keyInterval) && isRecordingOf(part, seconds);
        });
        if (!made) {
            std::fprintf(stderr, "bench_preview: could not write the recording\n");
            return 1;
        }
        std::printf("recording: %.0f s written in %.1f s, %.1f MB (key frame every %d frames)\n", seconds, now() - t0,
                    double(std::filesystem::file_size(movie)) / 1e6, keyInterval);
        printSharpness(movie, width, height, fps, std::min(seconds, 4.0));
    }
    // A key frame every second, as the camera writes its movie: a seek decodes the webcam from the
    // key frame before the target too.
    if (!isRecordingOf(folder / "webcam.mov", std::ceil(seconds))) {
        const bool made = makeThroughPart(folder / "webcam.mov", [&](const std::filesystem::path& part) {
            return std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=30:duration=" +
                                std::to_string(int(std::ceil(seconds))) +
                                " -c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p '" + part.string() + "'")
                                   .c_str()) == 0;
        });
        if (!made) {
            std::fprintf(stderr, "bench_preview: could not make the webcam movie (is the ffmpeg tool installed?)\n");
            return 1;
        }
    }

    std::filesystem::path pictures;
    if (proxy) {
        pictures = previewproxy::pathFor(movie);
        if (!previewproxy::isReady(movie)) {
            const double wall0 = now();
            const double cpu0 = cpuSeconds();
            // On a thread of its own, as the editor makes it: the copy lowers its thread's priority,
            // which the player's threads made later would otherwise inherit.
            std::string failure;
            std::thread([&] {
                try {
                    previewproxy::make(movie, pictures);
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            }).join();
            if (!failure.empty()) {
                std::fprintf(stderr, "bench_preview: could not make the preview copy: %s\n", failure.c_str());
                return 1;
            }
            std::printf("preview copy: made in %.1f s, %.1f CPU s (at the lowest priority), %.1f MB against the "
                        "recording's %.1f MB\n",
                        now() - wall0, cpuSeconds() - cpu0, double(std::filesystem::file_size(pictures)) / 1e6,
                        double(std::filesystem::file_size(movie)) / 1e6);
        }
    }

    Project project;
    project.meta.width = width;
    project.meta.height = height;
    project.meta.duration = seconds;
    project.meta.fps = fps;
    project.meta.webcamFile = "webcam.mov";
    for (int i = 0; i <= int(seconds * 60); ++i) {
        const double t = i / 60.0;
        project.meta.cursor.push_back({t, 0.5 + 0.4 * std::sin(t / 3), 0.5 + 0.3 * std::cos(t / 4)});
    }
    for (double t = 1; t < seconds; t += 3) {
        ClickEvent c;
        c.t = t;
        c.x = 0.5 + 0.4 * std::sin(t / 3);
        c.y = 0.5 + 0.3 * std::cos(t / 4);
        project.meta.clicks.push_back(c);
    }
    EditOps::runAutoZoom(project.edit, project.meta);
    project.edit.shadow = 0.6;

    const Layout::Size size = Layout::outputSize(project.edit.aspect, 720);
    BuiltComposition built = CompositionBuilder::buildNow(project, folder, size, 30, true, pictures);
    auto plan = RenderPlan::make(project, folder, size, built.timeline, built.screenTrackID, built.webcamTrackID);
    PlayerItem item{built.composition, CompositionBuilder::makeVideoComposition(built.composition, plan, 30)};

    MainThread main;
    Player player(main.executor());
    player.replaceCurrentItem(std::move(item));
    const double duration = built.timeline.outputDuration();
    std::printf("preview: %.0fx%.0f at 30 fps, %zu zooms, webcam, pointer, shadow, from the %s; %u usable CPUs\n",
                size.width, size.height, project.edit.zooms.size(), proxy ? "preview copy" : "recording", usableCpus());
    printLoad("before");

    auto seekAndWait = [&](double t) {
        bool done = false;
        player.seek(t, [&](bool) { done = true; });
        main.runUntil([&] { return done; }, 10);
    };

    // Playback.
    seekAndWait(std::min(5.0, duration / 4));
    const double playFor = std::min(20.0, duration / 2);
    const auto before = player.stats();
    const double cpu0 = cpuSeconds();
    const double wall0 = now();
    player.play();
    main.runUntil([] { return false; }, playFor);
    player.pause();
    const double wall = now() - wall0;
    const double cpu = cpuSeconds() - cpu0;
    const auto after = player.stats();
    const std::int64_t shown = after.shown - before.shown;
    const std::int64_t late = after.late - before.late;
    std::printf("playback %.0f s: %lld frames shown of %lld due, %lld late or dropped, %.2f CPU cores\n", playFor,
                (long long)shown, (long long)std::llround(wall * 30), (long long)late, cpu / wall);

    // Exact seeks.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> anywhere(0, duration);
    std::vector<double> latencies;
    // The work a seek costs, in CPU time: unlike its latency, hardly moved by other work on the
    // machine.
    const double seekCpu0 = cpuSeconds();
    for (int i = 0; i < 50; ++i) {
        const double t = anywhere(random);
        const double t0 = now();
        seekAndWait(t);
        latencies.push_back((now() - t0) * 1000);
    }
    double mean = 0;
    for (double l : latencies) mean += l;
    mean /= double(latencies.size());
    const double seekCpu = (cpuSeconds() - seekCpu0) / double(latencies.size()) * 1000;
    std::printf("exact seek over 50 random targets: mean %.0f ms, p95 %.0f ms, worst %.0f ms; %.0f ms CPU each\n", mean,
                percentile(latencies, 0.95), *std::max_element(latencies.begin(), latencies.end()), seekCpu);

    // Scrub: 30 seeks a second for two seconds, as a dragged playhead makes, then the settle time.
    std::vector<double> settles;
    for (int round = 0; round < 5; ++round) {
        double at = anywhere(random);
        bool lastDone = false;
        double lastCall = 0;
        for (int i = 0; i < 60; ++i) {
            at = std::clamp(at + 0.1, 0.0, duration - 0.1);
            lastCall = now();
            const bool last = i == 59;
            player.seek(at, [&lastDone, last](bool finished) {
                if (last && finished) lastDone = true;
            });
            main.runUntil([] { return false; }, 1.0 / 30);
        }
        main.runUntil([&] { return lastDone; }, 10);
        settles.push_back((now() - lastCall) * 1000);
    }
    std::printf(
        "scrub at 30 seeks/s: settle after the last seek mean %.0f ms, worst %.0f ms\n",
        [&] {
            double s = 0;
            for (double v : settles) s += v;
            return s / double(settles.size());
        }(),
        *std::max_element(settles.begin(), settles.end()));
    printLoad("after");
    return 0;
}

}  // namespace
}  // namespace cvl

namespace {

void printUsage(FILE* to) {
    std::fprintf(to,
                 "usage: bench_preview [--proxy] [SECONDS] [FOLDER] [KEY_INTERVAL]\n"
                 "  --proxy       preview from the recording's preview copy, made first when missing\n"
                 "  SECONDS       length of the recording in seconds, default 60\n"
                 "  FOLDER        where the recording is kept between runs, default\n"
                 "                /tmp/cvl-bench-preview-<SECONDS>s-key<KEY_INTERVAL>\n"
                 "  KEY_INTERVAL  frames between key frames, default %d (the capture's); 0 lets the encoder choose\n",
                 cvl::CaptureSession::keyFrameInterval);
}

// The whole text as a number, or nothing.
std::optional<double> number(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const char*> args;
    bool proxy = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return 0;
        }
        if (arg == "--proxy") {
            proxy = true;
            continue;
        }
        // No other option is known; a leading dash is never a length, a folder meant here or an interval.
        if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "bench_preview: unknown option %s\n", argv[i]);
            printUsage(stderr);
            return 2;
        }
        args.push_back(argv[i]);
    }
    if (args.size() > 3) {
        std::fprintf(stderr, "bench_preview: too many arguments\n");
        printUsage(stderr);
        return 2;
    }
    double seconds = 60;
    if (!args.empty()) {
        const auto given = number(args[0]);
        if (!given || *given < 1 || *given > 3600) {
            std::fprintf(stderr, "bench_preview: the length must be a number of seconds from 1 to 3600, not \"%s\"\n",
                         args[0]);
            return 2;
        }
        seconds = *given;
    }
    int keyInterval = cvl::CaptureSession::keyFrameInterval;
    if (args.size() > 2) {
        const auto given = number(args[2]);
        if (!given || *given < 0 || *given != std::floor(*given) || *given > 10000) {
            std::fprintf(stderr, "bench_preview: the key-frame interval must be a whole number of frames, not \"%s\"\n",
                         args[2]);
            return 2;
        }
        keyInterval = int(*given);
    }
    const std::filesystem::path folder =
        args.size() > 1 ? std::filesystem::path(args[1])
                        : std::filesystem::temp_directory_path() /
                              ("cvl-bench-preview-" + std::to_string(std::lround(seconds)) + "s-key" +
                               std::to_string(keyInterval));
    return cvl::run(seconds, folder, keyInterval, proxy);
}
