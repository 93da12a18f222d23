// Frames per second of the frame renderer for the export case that costs most: a 2880 x 1800
// screen zoomed 2x with shadow, pointer, three live ripples and a 1280 x 720 webcam bubble, drawn
// at 1920 x 1080 and at 3840 x 2160, on one thread and on every core; then the same unzoomed, the
// frame most of a real export (bench_export's default look) is made of, as milliseconds per frame
// and processor seconds per minute of export, to set beside bench_export's figures. The machine may be shared,
// so figures vary from run to run; each is the best of a few short rounds, and the single-thread
// case is also given per second of the thread's own processor time, which other load affects less.
#include "model/Timeline.h"
#include "render/BandPool.h"
#include "render/FrameRenderer.h"
#include "render/RenderPlan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

using namespace cvl;

std::shared_ptr<PixelBuffer> pattern(int w, int h, unsigned seed) {
    auto b = PixelBuffer::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b->pixels(y)[x] = 0xFF000000u | std::uint32_t((x * 3 + seed) & 255) << 16 |
                              std::uint32_t((y * 5) & 255) << 8 | std::uint32_t((x ^ y) & 255);
    return b;
}

Project scene() {
    Project p;
    p.meta.width = 2880;
    p.meta.height = 1800;
    p.meta.duration = 20;
    for (int i = 0; i <= 600; ++i) p.meta.cursor.push_back({i / 30.0, 0.3 + 0.2 * (i % 60) / 60.0, 0.4});
    p.meta.clicks = {{UUID::random(), 9.6, 0.4, 0.4, false},
                     {UUID::random(), 9.75, 0.45, 0.42, false},
                     {UUID::random(), 9.9, 0.5, 0.4, false}};
    ZoomSegment z;
    z.start = 5;
    z.end = 15;
    z.scale = 2;
    z.follow = true;
    p.edit.zooms = {z};
    p.edit.shadow = 0.6;
    return p;
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Figures {
    double wall = 0;        // frames per second of elapsed time
    double cpu = 0;         // frames per second of the calling thread's processor time
    double firstFrame = 0;  // seconds for a fresh plan's first frame, which makes its layers
};

Figures fps(const RenderPlan& plan, const PixelBuffer& screen, const PixelBuffer& webcam, unsigned threads) {
    auto out = PixelBuffer::make(FrameRenderer::frameBounds(plan).width, FrameRenderer::frameBounds(plan).height);
    FrameRenderer::RenderOptions o{threads};
    const auto first = std::chrono::steady_clock::now();
    FrameRenderer::renderInto(*out, plan, &screen, &webcam, 10.0, o);  // per-plan layers made here
    Figures best;
    best.firstFrame = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    for (int round = 0; round < 3; ++round) {
        int frames = 0;
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadSeconds();
        double elapsed = 0;
        while (elapsed < 0.7) {
            FrameRenderer::renderInto(*out, plan, &screen, &webcam, 10.0 + frames * 0.0001, o);
            ++frames;
            elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        best.wall = std::max(best.wall, frames / elapsed);
        best.cpu = std::max(best.cpu, frames / (threadSeconds() - cpuStart));
    }
    return best;
}

}  // namespace

int main() {
    const Project project = scene();
    const Timeline timeline(20, project.edit);
    const auto screen = pattern(2880, 1800, 0);
    const auto webcam = pattern(1280, 720, 77);
    const unsigned all = BandPool::defaultThreads();
    std::printf("2880x1800 screen, 2x zoom, shadow 0.6, pointer, 3 ripples, 1280x720 webcam\n");
    for (const auto& [w, h] : {std::pair{1920.0, 1080.0}, std::pair{3840.0, 2160.0}}) {
        const auto plan = RenderPlan::make(project, "/nonexistent", {w, h}, timeline, 1, 2);
        const Figures one = fps(*plan, *screen, *webcam, 1);
        const Figures many = fps(*plan, *screen, *webcam, all);
        std::printf(
            "%4.0fx%-4.0f  1 thread: %7.1f fps (%7.1f per processor second)   %u threads: %7.1f fps"
            "   first frame of a plan: %.0f ms\n",
            w, h, one.wall, one.cpu, all, many.wall, one.firstFrame * 1000);
    }
    // The frame most of an export is made of: the export benchmark's default look (gradient,
    // padding, corners, shadow, pointer with ripples, webcam) unzoomed, so the screen is reduced
    // (1.94 times into 1080p), at the export's sizes, with the export's 1280 x 720 webcam.
    Project look = scene();
    look.edit.zooms.clear();
    for (const auto& [w, h] : {std::pair{1920.0, 1080.0}, std::pair{3840.0, 2160.0}}) {
        const auto plan = RenderPlan::make(look, "/nonexistent", {w, h}, timeline, 1, 2);
        const Figures one = fps(*plan, *screen, *webcam, 1);
        const Figures many = fps(*plan, *screen, *webcam, all);
        std::printf(
            "%4.0fx%-4.0f unzoomed export frame  1 thread: %5.2f ms (%5.2f ms of processor time, %4.1f s per "
            "minute at 30 fps)   %u threads: %7.1f fps\n",
            w, h, 1000 / one.wall, 1000 / one.cpu, 1800 / one.cpu, all, many.wall);
    }
    // The editor's preview: 1280 x 720 from the same screen, unzoomed, so it is reduced 2.5 times.
    Project preview = scene();
    preview.edit.zooms.clear();
    const auto plan = RenderPlan::make(preview, "/nonexistent", {1280, 720}, timeline, 1, 2);
    const Figures one = fps(*plan, *screen, *webcam, 1);
    const Figures many = fps(*plan, *screen, *webcam, all);
    std::printf("1280x720 unzoomed preview  1 thread: %7.1f fps (%7.1f per processor second)   %u threads: %7.1f fps\n",
                one.wall, one.cpu, all, many.wall);
    return EXIT_SUCCESS;
}
