// Records 1920x1080 at up to 60 frames a second of constantly changing content into a movie, the
// way a recording does, and prints the frames offered, written and dropped and the CPU time used.
//
//   bench_capture [--seconds S] [--noise] [--keep FILE] [--ffmpeg]
//
// It starts its own Xvfb (so nothing else draws on the screen) and a painter process that redraws
// the whole screen 60 times a second: shifting colour bands with a 480x270 block of random pixels
// on top, or, with --noise, random pixels everywhere (the hardest case for the encoder). The CPU
// figure is this process (capture, conversion and encoding); the X server's share is printed apart.
//
// With --ffmpeg the same screen is recorded by `ffmpeg -f x11grab` at 60 frames a second with the
// recorder's encoder settings instead (preset, zero latency with its slice threads, no
// B-frames, bit rate, quantiser floor, a key frame every second, one-second fragments), and its
// frames, duplicated and dropped frames and CPU time are printed. Run both under the same
// `taskset` to compare them on the same cores.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "../../tests/support/PrivateXServer.h"
#include "../../tests/support/XTestWindow.h"
#include "capture/CaptureSession.h"
#include "media/AssetWriter.h"
#include "platform/HostClock.h"
#include "platform/Screens.h"

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// ffmpeg's last progress line ("frame= 1200 fps= 60 ... dup=0 drop=0 speed=1x"): the number after
// `key`, or -1.
long long progressValue(const std::string& log, const std::string& key) {
    const auto at = log.rfind(key + "=");
    if (at == std::string::npos) return -1;
    std::size_t i = at + key.size() + 1;
    while (i < log.size() && log[i] == ' ') ++i;
    return std::atoll(log.c_str() + i);
}

int runFfmpeg(const std::string& display, cvl::PixelSize size, double seconds, const std::filesystem::path& file) {
    const std::filesystem::path log = file.string() + ".log";
    const std::string cmd =
        "ffmpeg -hide_banner -loglevel error -stats -nostdin -y -f x11grab -framerate 60 -draw_mouse 0 -video_size " +
        std::to_string(size.width) + "x" + std::to_string(size.height) + " -i " + display + "+0,0 -t " +
        std::to_string(seconds) +
        " -vf scale=out_color_matrix=bt709:out_range=tv:flags=bilinear -pix_fmt yuv420p -c:v libx264 -profile:v high"
        " -preset " +
        cvl::videoEncoderPreset(cvl::VideoCodec::h264, true) + " -tune zerolatency -bf 0 -qmin 18 -b:v " +
        std::to_string(cvl::CaptureSession::videoBitRate(size.width, size.height)) + " -g " +
        std::to_string(cvl::CaptureSession::keyFrameInterval) +
        " -color_primaries bt709 -color_trc bt709 -colorspace bt709"
        " -movflags +empty_moov+default_base_moof -frag_duration 1000000 '" +
        file.string() + "' 2> '" + log.string() + "'";
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    const double t0 = cvl::hostNow();
    const int status = std::system(cmd.c_str());
    const double wall = cvl::hostNow() - t0;
    getrusage(RUSAGE_CHILDREN, &after);
    auto seconds_ = [](const rusage& u) {
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    };
    const double cpu = seconds_(after) - seconds_(before);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(log);
    if (status != 0) {
        std::cerr << "bench_capture: ffmpeg failed:\n" << text << "\n";
        return 1;
    }
    const long long frames = progressValue(text, "frame");
    const long long duplicated = progressValue(text, "dup");
    std::printf("recorder           ffmpeg -f x11grab\n");
    std::printf("size               %dx%d, 60 fps, %.1f s (ffmpeg's run, start-up included)\n", size.width, size.height,
                wall);
    std::printf("frames written     %lld\n", frames);
    const long long dropped = progressValue(text, "drop");
    std::printf("frames duplicated  %lld (no new grab in time for the frame)\n", duplicated);
    std::printf("frames dropped     %lld (grabs that came too close after the one before)\n", dropped);
    // ffmpeg writes each grab, plus its duplicates, less its drops; a duplicate costs the encoder
    // next to nothing, so the figure to hold against the recorder's is per picture grabbed.
    const long long grabbed = frames - std::max(0LL, duplicated) + std::max(0LL, dropped);
    std::printf("CPU (ffmpeg)       %.1f s = %.2f cores, %.1f ms a frame written, %.1f ms a frame grabbed\n", cpu,
                cpu / seconds, frames > 0 ? cpu * 1000 / double(frames) : 0.0,
                grabbed > 0 ? cpu * 1000 / double(grabbed) : 0.0);
    std::printf("movie size         %.1f MB\n",
                std::filesystem::exists(file) ? double(std::filesystem::file_size(file)) / 1e6 : 0.0);
    return 0;
}

int runRecorder(const cvl::CapturableDisplay& d, cvl::PixelSize size, double seconds, const std::filesystem::path& file,
                pid_t xserver) {
    cvl::CaptureSession session(file, size.width, size.height, false, false);
    const double cpu0 = cpuSeconds();
    const double x0 = processCpuSeconds(xserver);
    const double t0 = cvl::hostNow();
    session.start(cvl::ContentFilter::display(d), cvl::recordingStreamConfiguration(size, false, false));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const bool completed = session.stop();
    const double wall = cvl::hostNow() - t0;
    const double cpu = cpuSeconds() - cpu0;
    const double xcpu = processCpuSeconds(xserver) - x0;
    const auto s = session.stats();
    std::printf("size               %dx%d, at most 60 fps, %.1f s\n", size.width, size.height, wall);
    std::printf("frames offered     %lld (%.1f per second)\n", (long long)s.framesOffered,
                double(s.framesOffered) / wall);
    std::printf("frames written     %lld\n", (long long)s.framesWritten);
    std::printf("frames dropped     %lld (%lld before the session's queue, %lld by the writer)\n",
                (long long)s.framesDropped, (long long)s.framesDroppedByStream,
                (long long)(s.framesDropped - s.framesDroppedByStream));
    std::printf("CPU (this process) %.1f s = %.2f cores, %.1f ms a frame written\n", cpu, cpu / wall,
                s.framesWritten > 0 ? cpu * 1000 / double(s.framesWritten) : 0.0);
    std::printf("CPU (X server)     %.1f s = %.2f cores\n", xcpu, xcpu / wall);
    std::printf("movie completed    %s, %.1f MB\n", completed ? "yes" : "no",
                std::filesystem::exists(file) ? double(std::filesystem::file_size(file)) / 1e6 : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 20;
    bool noise = false;
    bool ffmpeg = false;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a == "--noise")
            noise = true;
        else if (a == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else if (a == "--ffmpeg")
            ffmpeg = true;
        else {
            std::cerr << "usage: bench_capture [--seconds S] [--noise] [--keep FILE] [--ffmpeg]\n";
            return 2;
        }
    }

    cvl::test::PrivateXServer xvfb;
    if (!xvfb.ok()) {
        std::cerr << "bench_capture: Xvfb did not start\n";
        return 1;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);

    const pid_t painter = fork();
    if (painter == 0) {
        cvl::test::XTestWindow screen(0, 0, 1920, 1080, "Bench bands");
        screen.animate(60, noise);
        std::optional<cvl::test::XTestWindow> block;
        if (!noise) {
            block.emplace(720, 405, 480, 270, "Bench noise");
            block->animate(60, true);
        }
        for (;;) pause();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const std::filesystem::path file =
        keep.empty() ? std::filesystem::temp_directory_path() / ("capture-bench-" + std::to_string(getpid()) + ".mov")
                     : std::filesystem::path(keep);
    std::filesystem::remove(file);

    int rc = 0;
    try {
        const auto d = cvl::getShareableContent(true, true).displays.front();
        const auto size = cvl::capturePixelSize(d.frame.width, d.frame.height, d.pointPixelScale);
        std::printf("content            %s\n",
                    noise ? "random pixels over the whole screen" : "moving bands + 480x270 random block");
        rc = ffmpeg ? runFfmpeg(xvfb.display(), size, seconds, file) : runRecorder(d, size, seconds, file, xvfb.pid());
    } catch (const std::exception& e) {
        std::cerr << "bench_capture: " << e.what() << "\n";
        rc = 1;
    }
    kill(painter, SIGKILL);
    waitpid(painter, nullptr, 0);
    xvfb.stop();
    if (keep.empty()) std::filesystem::remove(file);
    return rc;
}
