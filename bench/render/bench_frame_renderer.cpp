// Frames per second of the frame renderer for the frames of a real export: bench_export's default
// look (gradient, padding, corners, shadow 0.6, pointer with three live ripples, 1280 x 720 webcam
// bubble) over a 2880 x 1800 recording, drawn at 1920 x 1080 and at 3840 x 2160, unzoomed and under
// the 2x follow zoom, on one thread and on every core, as milliseconds per frame and processor
// seconds per minute of export, to set beside bench_export's figures. The pictures are the ones the
// export's reader hands the renderer: the screen and the webcam read at the size they are drawn at
// (FrameRenderer::drawnScale), under the zoom only the part shown (drawnRegion), sides rounded up to
// even as the reader's converter makes them; the sizes are printed. Then the editor's preview.
// The machine may be shared, so figures vary from run to run; each is the best of a few short
// rounds, and the single-thread case is also given per second of the thread's own processor time,
// which other load affects less. Export frames are also drawn into the encoders' 4:2:0, as an
// export's compositor draws them (each band converted as it is drawn); the difference is what
// that conversion costs.
//
// What bench_export adds beyond this per frame: decoding the 60 fps screen (all of its frames),
// converting it to BGRA at the drawn size, decoding the webcam, and the encoder itself, which
// costs more on the default look's picture (its moving background under zooms, the bubble) than
// on the plain one.
#include "model/Timeline.h"
#include "render/BandPool.h"
#include "render/FrameRenderer.h"
#include "render/RenderPlan.h"

#include <algorithm>
#include <cmath>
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

// The pictures the export's reader hands the renderer for the frame at `t`.
struct Read {
    std::shared_ptr<PixelBuffer> screen;
    std::shared_ptr<PixelBuffer> webcam;
    PixelRect region;
};

constexpr PixelSize kScreen{2880, 1800};
constexpr PixelSize kWebcam{1280, 720};
constexpr TrackID kScreenTrack = 1;
constexpr TrackID kWebcamTrack = 2;

int readSide(int side, double scale) {
    if (!(scale > 0 && scale < 1)) return side;
    const int wanted = int(std::ceil(side * scale - 1e-6));
    return std::clamp(wanted + wanted % 2, 2, side);
}

Read asRead(const RenderPlan& plan, double t) {
    Read r;
    r.region = FrameRenderer::drawnRegion(plan, kScreenTrack, t, kScreen);
    const double s = FrameRenderer::drawnScale(plan, kScreenTrack, t, {double(kScreen.width), double(kScreen.height)});
    r.screen = pattern(readSide(r.region.width, s), readSide(r.region.height, s), 0);
    const double w = FrameRenderer::drawnScale(plan, kWebcamTrack, t, {double(kWebcam.width), double(kWebcam.height)});
    r.webcam = pattern(readSide(kWebcam.width, w), readSide(kWebcam.height, w), 77);
    return r;
}

Figures fps(const RenderPlan& plan, const Read& read, double t, unsigned threads,
            PixelFormat format = PixelFormat::bgra) {
    auto out =
        PixelBuffer::make(FrameRenderer::frameBounds(plan).width, FrameRenderer::frameBounds(plan).height, format);
    FrameRenderer::RenderOptions o{threads};
    const Layout::Size stored{double(kScreen.width), double(kScreen.height)};
    const auto first = std::chrono::steady_clock::now();
    // Per-plan layers made here.
    FrameRenderer::renderInto(*out, plan, read.screen.get(), read.webcam.get(), t, o, stored, read.region);
    Figures best;
    best.firstFrame = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    for (int round = 0; round < 3; ++round) {
        int frames = 0;
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadSeconds();
        double elapsed = 0;
        while (elapsed < 0.7) {
            FrameRenderer::renderInto(*out, plan, read.screen.get(), read.webcam.get(), t + frames * 0.0001, o, stored,
                                      read.region);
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
    const Project zoomed = scene();
    Project unzoomed = scene();
    unzoomed.edit.zooms.clear();
    const Timeline timeline(20, zoomed.edit);
    const unsigned all = BandPool::defaultThreads();
    std::printf("export frames: 2880x1800 screen, shadow 0.6, pointer, 3 ripples, 1280x720 webcam\n");
    for (const auto& [w, h] : {std::pair{1920.0, 1080.0}, std::pair{3840.0, 2160.0}}) {
        for (const Project* project : {static_cast<const Project*>(&unzoomed), &zoomed}) {
            const auto plan = RenderPlan::make(*project, "/nonexistent", {w, h}, timeline, kScreenTrack, kWebcamTrack);
            const double t = 10.0;
            const Read read = asRead(*plan, t);
            const Figures one = fps(*plan, read, t, 1);
            const Figures many = fps(*plan, read, t, all);
            const Figures one420 = fps(*plan, read, t, 1, PixelFormat::yuv420);
            const Figures many420 = fps(*plan, read, t, all, PixelFormat::yuv420);
            std::printf("%4.0fx%-4.0f %-8s screen read %4dx%-4d of %4dx%-4d at (%d, %d), webcam %4dx%-4d\n", w, h,
                        project == &zoomed ? "2x zoom" : "unzoomed", read.screen->width(), read.screen->height(),
                        read.region.width, read.region.height, read.region.x, read.region.y, read.webcam->width(),
                        read.webcam->height());
            std::printf(
                "           1 thread: %5.2f ms (%5.2f ms of processor time, %4.1f s per minute at 30 fps)   "
                "%u threads: %6.1f fps   first frame of a plan: %.0f ms\n",
                1000 / one.wall, 1000 / one.cpu, 1800 / one.cpu, all, many.wall, one.firstFrame * 1000);
            std::printf("           into 4:2:0, 1 thread: %5.2f ms (%5.2f ms of processor time, %4.1f s per minute)   "
                        "%u threads: %6.1f fps\n",
                        1000 / one420.wall, 1000 / one420.cpu, 1800 / one420.cpu, all, many420.wall);
        }
    }
    // The editor's preview: 1280 x 720 from the same screen, unzoomed, read at its drawn size.
    const auto plan = RenderPlan::make(unzoomed, "/nonexistent", {1280, 720}, timeline, kScreenTrack, kWebcamTrack);
    const Read read = asRead(*plan, 10.0);
    const Figures one = fps(*plan, read, 10.0, 1);
    const Figures many = fps(*plan, read, 10.0, all);
    std::printf("1280x720 unzoomed preview  1 thread: %7.1f fps (%7.1f per processor second)   %u threads: %7.1f fps\n",
                one.wall, one.cpu, all, many.wall);
    return EXIT_SUCCESS;
}
