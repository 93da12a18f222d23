// Records 1920x1080 at up to 60 frames a second of constantly changing content into a movie, the
// way a recording does, and prints the frames offered, written and dropped and the CPU time used.
//
//   bench_capture [--seconds S] [--noise] [--keep FILE]
//
// It starts its own Xvfb (so nothing else draws on the screen) and a painter process that redraws
// the whole screen 60 times a second: shifting colour bands with a 480x270 block of random pixels
// on top, or, with --noise, random pixels everywhere (the hardest case for the encoder). The CPU
// figure is this process (capture, scaling and encoding); the X server's share is printed apart.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
    double seconds = 20;
    bool noise = false;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a == "--noise")
            noise = true;
        else if (a == "--keep" && i + 1 < argc)
            keep = argv[++i];
        else {
            std::cerr << "usage: bench_capture [--seconds S] [--noise] [--keep FILE]\n";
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
        cvl::CaptureSession session(file, size.width, size.height, false, false);
        const double cpu0 = cpuSeconds();
        const double x0 = processCpuSeconds(xvfb.pid());
        const double t0 = cvl::hostNow();
        session.start(cvl::ContentFilter::display(d), cvl::recordingStreamConfiguration(size, false, false));
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const bool completed = session.stop();
        const double wall = cvl::hostNow() - t0;
        const double cpu = cpuSeconds() - cpu0;
        const double xcpu = processCpuSeconds(xvfb.pid()) - x0;
        const auto s = session.stats();
        std::printf("content            %s\n",
                    noise ? "random pixels over the whole screen" : "moving bands + 480x270 random block");
        std::printf("size               %dx%d, at most 60 fps, %.1f s\n", size.width, size.height, wall);
        std::printf("frames offered     %lld (%.1f per second)\n", (long long)s.framesOffered,
                    double(s.framesOffered) / wall);
        std::printf("frames written     %lld\n", (long long)s.framesWritten);
        std::printf("frames dropped     %lld\n", (long long)s.framesDropped);
        std::printf("CPU (this process) %.1f s = %.2f cores\n", cpu, cpu / wall);
        std::printf("CPU (X server)     %.1f s = %.2f cores\n", xcpu, xcpu / wall);
        std::printf("movie completed    %s, %.1f MB\n", completed ? "yes" : "no",
                    std::filesystem::exists(file) ? double(std::filesystem::file_size(file)) / 1e6 : 0.0);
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
