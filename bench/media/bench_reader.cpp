// Figures for the composition reader:
//  - video throughput at 1080p through a compositor that only copies the source frame, beside the
//    ffmpeg tool decoding the same file to nothing (and to BGRA, the reader's pixel format);
//  - the time from opening a reader at a given time to its first frame, on an H.264 source with a
//    key frame every 2 seconds;
//  - the sound stretchers: rubberband against chained atempo, for speed and for what they do to a
//    1 kHz tone (pitch by zero crossings, level, length).
// Usage: bench_reader [seconds of source, default 20]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "base/Dispatch.h"
#include "media/composition/AssetReader.h"
#include "media/composition/TimeStretch.h"

using namespace cvl;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The compositor does as little as it can, one copy per frame, so the figures show decoding and
// delivery rather than drawing. The work goes to its own serial queue and the call returns at
// once; the lambda holds the request by shared pointer, which keeps it alive until the copy is
// finished.
class CopyCompositor final : public VideoCompositor {
public:
    void startVideoCompositionRequest(std::shared_ptr<AsynchronousVideoCompositionRequest> request) override {
        queue_.post([request] {
            auto out = request->renderContext().newPixelBuffer();
            // Without a source frame the copy is skipped but the request is still finished, so the
            // reader is not left waiting for an answer.
            if (auto source = request->sourceFrameByTrackID(1)) out->copyFrom(*source);
            request->finishWithComposedVideoFrame(out);
        });
    }

private:
    SerialQueue queue_{"bench.compositor"};
};

struct Reading {
    AssetReader reader;
    std::shared_ptr<AssetReaderVideoCompositionOutput> output;
    explicit Reading(const Composition& c) : reader(c) {}
};

// Sets up a reader that delivers frames from `from` to the end of the composition. Time range and
// output are set before startReading. The track number 1 here must agree with the one
// CopyCompositor asks for, or there would be nothing to copy.
std::unique_ptr<Reading> openReader(const Composition& c, double from) {
    auto r = std::make_unique<Reading>(c);
    VideoComposition vc;
    vc.renderSize = {1920, 1080};
    // One output frame per source frame: both run at 30 fps, so the frame rates printed for the
    // reader and for ffmpeg count the same work.
    vc.frameDuration = MediaTime(1, 30);
    vc.instructions.push_back(
        std::make_shared<VideoCompositionInstruction>(TimeRange(MediaTime::zero(), c.duration())));
    vc.customVideoCompositor = [] { return std::make_shared<CopyCompositor>(); };
    r->output = std::make_shared<AssetReaderVideoCompositionOutput>(std::vector<TrackID>{1}, vc);
    // A timescale of 6000 holds the start times used here exactly: 3.95 s is 23700 ticks. The
    // infinite duration means that reading stops at the end of the composition.
    r->reader.setTimeRange(TimeRange(MediaTime::fromSeconds(from, 6000), MediaTime::positiveInfinity()));
    r->reader.addOutput(r->output);
    r->reader.startReading();
    return r;
}

// Wall time of the whole command, process start included. A failed command gives NAN, which main
// tests for after making the source; in the throughput lines it simply prints as nan.
double ffmpegSeconds(const std::string& args) {
    const auto t = Clock::now();
    if (std::system(("ffmpeg -nostdin -hide_banner -loglevel error " + args).c_str()) != 0) return NAN;
    return since(t);
}

struct ToneFigures {
    double seconds;  // processing time
    double hz;
    double rms;
    double length;  // output seconds
    double onset;   // output time where a tone that starts after 1 s of silence is first heard
};

// Drives a stretcher as a stream of interleaved stereo: push a block, drain what is ready, and go
// on. Counts passed to push and take are frames, so buffer offsets are doubled.
std::vector<float> runStretcher(detail::TimeStretcher& stretcher, const std::vector<float>& in) {
    const std::size_t n = in.size() / 2;
    std::vector<float> out;
    std::vector<float> chunk(8192 * 2);
    auto collect = [&] {
        while (std::size_t got = stretcher.take(chunk.data(), 8192))
            out.insert(out.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(got * 2));
    };
    for (std::size_t at = 0; at < n; at += 4096) {
        // The last block may be short: 480000 frames make 117 blocks of 4096 and one of 768.
        stretcher.push(in.data() + at * 2, std::min<std::size_t>(4096, n - at));
        collect();
    }
    // The stretcher may still hold sound after the last push; finish releases it, so a second
    // drain is needed or the measured length would come out short.
    stretcher.finish();
    collect();
    return out;
}

// Runs the stretcher twice: once on a plain tone, for speed, pitch, level and length, and once,
// untimed, on the same tone after a second of silence, for the onset.
ToneFigures stretchTone(double rate, detail::StretchMethod method, double inputSeconds) {
    const std::size_t n = std::size_t(inputSeconds * 48000);
    std::vector<float> in(n * 2);
    for (std::size_t i = 0; i < n; ++i)
        in[2 * i] = in[2 * i + 1] = float(0.5 * std::sin(2 * M_PI * 1000.0 * double(i) / 48000));
    const auto t = Clock::now();
    detail::TimeStretcher stretcher(rate, method);
    const std::vector<float> out = runStretcher(stretcher, in);
    // The time is taken here, before the analysis, so it covers making the stretcher and running
    // it but not the measuring below.
    ToneFigures f{since(t), 0, 0, double(out.size() / 2) / 48000, 0};
    // Middle 80 %, away from the start-up and the tail.
    const std::size_t frames = out.size() / 2;
    // At rate 2, ten seconds become about 240000 frames, and the part measured runs from 24000 to
    // 216000.
    const std::size_t a = frames / 10;
    const std::size_t b = frames - frames / 10;
    int crossings = 0;
    double energy = 0;
    for (std::size_t i = a + 1; i < b; ++i) {
        // Only the left channel is examined, since both carry the same tone. A sine changes sign
        // twice per cycle, hence the halving below: 8000 crossings in 4 s are 1000 Hz.
        if ((out[2 * (i - 1)] < 0) != (out[2 * i] < 0)) ++crossings;
        energy += double(out[2 * i]) * out[2 * i];
    }
    f.hz = crossings / 2.0 / (double(b - a) / 48000);
    // Divided by the level of the input, 0.5/√2 or about 0.354, so an unchanged tone gives 1.
    f.rms = std::sqrt(energy / double(b - a)) / (0.5 / std::sqrt(2.0));

    std::vector<float> step(in.size() + 48000 * 2, 0.0f);
    std::copy(in.begin(), in.end(), step.begin() + 48000 * 2);
    // A new stretcher is needed because the first one has been finished and may hold state from
    // its run.
    detail::TimeStretcher again(rate, method);
    const std::vector<float> stepped = runStretcher(again, step);
    for (std::size_t i = 0; i < stepped.size() / 2; ++i) {
        // The threshold is a fifth of the tone's amplitude, so faint ripple ahead of the tone does
        // not count as its start. If nothing reaches it, the onset stays 0.
        if (std::fabs(stepped[2 * i]) > 0.1f) {
            f.onset = double(i) / 48000;
            break;
        }
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    char dir[] = "/tmp/cvl-bench-reader-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const std::string file = std::string(dir) + "/source-1080p.mp4";
    // With -g and -keyint_min both 60 and scene-cut detection off, key frames fall exactly 60
    // frames apart, 2 s at 30 fps. The seek times below rely on that spacing.
    const std::string make =
        "-y -f lavfi -i testsrc2=s=1920x1080:r=30:d=" + std::to_string(seconds) +
        " -pix_fmt yuv420p -c:v libx264 -preset veryfast -crf 20 -g 60 -keyint_min 60 -sc_threshold 0 " + file;
    std::printf("source: 1920x1080 H.264, 30 fps, %.0f s, key frame every 2 s (generating...)\n", seconds);
    std::fflush(stdout);
    if (std::isnan(ffmpegSeconds(make))) {
        std::fprintf(stderr, "could not make the source movie\n");
        return 1;
    }

    auto asset = Asset::open(file);
    Composition c;
    const auto track = asset->tracks(MediaType::video).at(0);
    c.addMutableTrack(MediaType::video)->insertTimeRange(track.timeRange, asset, track, MediaTime::zero());
    const double frames = std::round(c.duration().seconds() * 30);

    // Throughput.
    {
        // The clock starts before the reader is opened, so its start-up counts, as process start
        // does for ffmpeg.
        auto t = Clock::now();
        auto r = openReader(c, 0);
        int count = 0;
        for (auto s = r->output->copyNextSampleBuffer(); s.isValid(); s = r->output->copyNextSampleBuffer()) ++count;
        const double took = since(t);
        std::printf("reader, copy compositor, 1080p BGRA out : %5d frames in %6.3f s = %7.1f fps\n", count, took,
                    count / took);
        rusage usage{};
        // ru_maxrss is the peak of the whole process in kilobytes on Linux, so it is read before
        // the seek and stretch runs can raise it.
        getrusage(RUSAGE_SELF, &usage);
        std::printf("  peak resident memory after the read: %.0f MB (one 1080p BGRA frame is 8.3 MB)\n",
                    usage.ru_maxrss / 1024.0);
    }
    {
        const double plain = ffmpegSeconds("-i " + file + " -f null -");
        const double bgra = ffmpegSeconds("-i " + file + " -pix_fmt bgra -f null -");
        std::printf("ffmpeg -i file -f null - (yuv420p)      : %5.0f frames in %6.3f s = %7.1f fps\n", frames, plain,
                    frames / plain);
        std::printf("ffmpeg -i file -pix_fmt bgra -f null -   : %5.0f frames in %6.3f s = %7.1f fps\n", frames, bgra,
                    frames / bgra);
    }

    // Opening at a time and getting the first frame: just before a key frame is the worst case
    // (a whole interval to decode), just after one the best.
    std::printf("seek to first frame (open reader at t, wait for its first frame):\n");
    double worst = 0;
    double total = 0;
    int runs = 0;
    // 3.95 s lies 1.95 s after the key frame at 2 s, so nearly 60 frames must be decoded first;
    // 2.0 s falls on a key frame.
    for (double at : {0.0, 2.0, 3.95, 5.0, 7.95, 9.5, 11.95, 15.95}) {
        // Times at or too near the end are skipped: a 5 s source leaves 0, 2 and 3.95.
        if (at >= c.duration().seconds() - 0.1) continue;
        const auto t = Clock::now();
        auto r = openReader(c, at);
        const auto first = r->output->copyNextSampleBuffer();
        const double took = since(t);
        std::printf("  t = %5.2f s : %6.1f ms%s\n", at, took * 1000, first.isValid() ? "" : " (no frame!)");
        worst = std::max(worst, took);
        total += took;
        ++runs;
    }
    std::printf("  mean %.1f ms, worst %.1f ms\n", total / runs * 1000, worst * 1000);

    // Sound stretching.
    std::printf("sound stretch of 10 s of a 1 kHz tone (level 1 = unchanged):\n");
    std::printf("  %-10s %5s  %9s  %8s  %7s  %17s  %15s\n", "method", "rate", "speed", "pitch Hz", "level",
                "length (expected)", "onset (expected)");
    for (double rate : {2.0, 1.5, 0.5, 0.25}) {
        for (auto method : {detail::StretchMethod::rubberband, detail::StretchMethod::atempo}) {
            const auto f = stretchTone(rate, method, 10);
            // Speed is input seconds per second of processing. The expected values divide by the
            // rate: at 0.25 the tone lasts 40 s and starts at 4 s.
            std::printf("  %-10s %5.2f  %7.0fx RT  %8.1f  %7.3f  %7.3f s (%6.3f)  %6.3f s (%.3f)\n",
                        method == detail::StretchMethod::rubberband ? "rubberband" : "atempo", rate, 10 / f.seconds,
                        f.hz, f.rms, f.length, 10 / rate, f.onset, 1 / rate);
        }
    }

    std::filesystem::remove_all(dir);
    return 0;
}
