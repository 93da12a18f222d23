// Where the frames of the export benchmark's recording change from one frame to the next, and so
// where the encoder has work: the frames the export draws (the default look unless told otherwise)
// read exactly as the export reads them, compared with the frame before, region by region:
//
//   background   outside the screen's rectangle and the webcam bubble
//   screen       the screen's rectangle (pointer and ripples included), split into frames with the
//                zoom at rest (no zoom, or a zoom fully in whose camera stands still) and the others
//   bubble       the webcam bubble's square
//
// Printed per region: in how many frames it changed at all, how many of its pixels changed on
// average, and how many changes were tiny (no channel more than 2 levels apart), which no viewer
// can see but the encoder must still code.
//
//   bench_look_frames [--seconds 20] [--plain] [--no-webcam] [--no-cursor] [--no-zoom]
//                     [--resting-pointer] [--resolution 1080|2160] [--raw FILE]
//
// --resting-pointer: the pointer moves for two seconds in every ten and then rests, as a reader's
// does (by default it never quite stops), so that the camera of a follow zoom comes to rest
// inside the zoom.
//
// --raw writes the frames as raw BGRA, e.g. to time the encoder on them alone:
//   ffmpeg -benchmark -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 -i FILE -c:v libx264 ... -f null -

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BenchRecording.h"
#include "export/CompositionBuilder.h"
#include "export/ExportJob.h"
#include "media/MediaLog.h"
#include "model/Layout.h"
#include "motion/ZoomTrack.h"
#include "render/RenderPlan.h"

namespace {

using namespace cvl;
using namespace cvl::bench;

struct Region {
    const char* name;
    std::int64_t frames = 0;        // compared frames
    std::int64_t changed = 0;       // frames in which any pixel changed
    std::int64_t onlyTiny = 0;      // frames whose changes were all tiny
    double changedPixels = 0;       // summed fraction of pixels changed
    double tinyPixels = 0;          // summed fraction of pixels changed by at most 2 levels

    void print() const {
        if (frames == 0) return;
        std::printf("  %-22s %5lld frames: changed in %5.1f%% (only tiny changes in %5.1f%%), pixels changed %6.2f%% "
                    "(tiny %6.2f%%)\n",
                    name, static_cast<long long>(frames), 100.0 * double(changed) / double(frames),
                    100.0 * double(onlyTiny) / double(frames), 100.0 * changedPixels / double(frames),
                    100.0 * tinyPixels / double(frames));
    }
};

struct Box {
    int x0, y0, x1, y1;
    bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

Box box(const Layout::Rect& r, int w, int h) {
    auto clampTo = [](double v, int hi) { return std::max(0, std::min(hi, int(v))); };
    return {clampTo(std::floor(r.x), w), clampTo(std::floor(r.y), h), clampTo(std::ceil(r.x + r.width), w),
            clampTo(std::ceil(r.y + r.height), h)};
}

// Counts the pixels of `area` (a predicate on x, y) that differ between the frames, and how many of
// them only a little.
void compare(Region& region, const PixelBuffer& a, const PixelBuffer& b, const Box& bounds, auto&& inside) {
    std::int64_t total = 0, changed = 0, tiny = 0;
    for (int y = bounds.y0; y < bounds.y1; ++y) {
        const std::uint32_t* pa = a.pixels(y);
        const std::uint32_t* pb = b.pixels(y);
        for (int x = bounds.x0; x < bounds.x1; ++x) {
            if (!inside(x, y)) continue;
            ++total;
            if (pa[x] == pb[x]) continue;
            ++changed;
            int most = 0;
            for (int sh = 0; sh < 32; sh += 8)
                most = std::max(most, std::abs(int((pa[x] >> sh) & 255u) - int((pb[x] >> sh) & 255u)));
            if (most <= 2) ++tiny;
        }
    }
    if (total == 0) return;
    ++region.frames;
    if (changed > 0) ++region.changed;
    if (changed > 0 && tiny == changed) ++region.onlyTiny;
    region.changedPixels += double(changed) / double(total);
    region.tinyPixels += double(tiny) / double(total);
}

}  // namespace

int main(int argc, char** argv) {
    quietMediaLibraryLogs();
    double seconds = 20;
    bool plain = false, noWebcam = false, noCursor = false, noZoom = false, resting = false;
    std::string raw;
    ExportResolution resolution = ExportResolution::p1080;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--plain") {
            plain = true;
        } else if (a == "--no-webcam") {
            noWebcam = true;
        } else if (a == "--no-cursor") {
            noCursor = true;
        } else if (a == "--no-zoom") {
            noZoom = true;
        } else if (a == "--resting-pointer") {
            resting = true;
        } else if (a == "--resolution" && i + 1 < argc) {
            resolution = std::atoi(argv[++i]) == 2160 ? ExportResolution::p2160 : ExportResolution::p1080;
        } else if (a == "--raw" && i + 1 < argc) {
            raw = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: bench_look_frames [--seconds S] [--plain] [--no-webcam] [--no-cursor] [--no-zoom] "
                         "[--resting-pointer] [--resolution 1080|2160] [--raw FILE]\n");
            return 2;
        }
    }
    const fs::path folder = makeRecording(seconds);
    Project p = project(seconds, plain, resting);
    if (noWebcam) p.edit.showWebcam = false;
    if (noCursor) {
        p.edit.showCursor = false;
        p.edit.clickRipple = false;
    }
    if (noZoom) p.edit.zooms.clear();

    ExportOptions options;
    options.resolution = resolution;
    const Layout::Size size = Layout::outputSize(p.edit.aspect, rawValue(options.resolution));
    const int w = int(size.width), h = int(size.height);
    BuiltComposition built = CompositionBuilder::buildNow(p, folder, size, options.fps, false);
    ExportReader parts = [&] {
        // The export's own reader, without its sound.
        std::vector<TrackID> tracks;
        for (const CompositionTrack* t : built.composition.tracks(MediaType::video)) tracks.push_back(t->trackID());
        ExportReader r;
        r.reader = std::make_unique<AssetReader>(built.composition);
        r.video = std::make_shared<AssetReaderVideoCompositionOutput>(tracks, built.videoComposition);
        r.reader->addOutput(r.video);
        return r;
    }();
    if (!parts.reader->startReading()) {
        std::fprintf(stderr, "the recording could not be read\n");
        return 1;
    }
    std::FILE* rawFile = raw.empty() ? nullptr : std::fopen(raw.c_str(), "wb");

    const Layout::Rect video = Layout::videoRect(size, {double(kWidth), double(kHeight)}, p.edit.padding);
    const Layout::Rect bubble = Layout::webcamRect(size, p.edit.webcamCorner, p.edit.webcamSize);
    const Box videoBox = box(video, w, h);
    const Box bubbleBox = p.edit.showWebcam ? box(bubble, w, h) : Box{0, 0, 0, 0};
    const Box frameBox{0, 0, w, h};
    const std::shared_ptr<const RenderPlan> plan =
        RenderPlan::make(p, folder, size, built.timeline, built.screenTrackID, built.webcamTrackID);

    Region background{"background"}, screenAtRest{"screen, zoom at rest"}, screenPanning{"screen, camera panning"},
        screenShifted{"  after best shift"}, screenZooming{"screen, zoom changing"}, webcam{"webcam bubble"};
    std::shared_ptr<const PixelBuffer> previous;
    std::optional<ZoomState> previousZoom;
    std::int64_t frames = 0;
    while (true) {
        const SampleBuffer sample = parts.video->copyNextSampleBuffer();
        if (!sample.isValid()) break;
        const std::shared_ptr<const PixelBuffer> frame = sample.imageBuffer();
        if (!frame) continue;
        ++frames;
        if (rawFile != nullptr)
            for (int y = 0; y < h; ++y) std::fwrite(frame->row(y), 4, std::size_t(w), rawFile);
        const ZoomState zoom = plan->zoom().state(plan->sourceTime(sample.presentationTime().seconds()));
        if (previous) {
            compare(background, *previous, *frame, frameBox,
                    [&](int x, int y) { return !videoBox.contains(x, y) && !bubbleBox.contains(x, y); });
            const bool atRest = previousZoom && *previousZoom == zoom;
            const bool panning = !atRest && previousZoom && previousZoom->scale == zoom.scale;
            auto notBubble = [&](int x, int y) { return !bubbleBox.contains(x, y); };
            compare(atRest ? screenAtRest : panning ? screenPanning : screenZooming, *previous, *frame, videoBox,
                    notBubble);
            if (panning) {
                // The camera moved at one scale: how much of the change a whole-pixel shift of the
                // frame before explains (what the encoder's motion search can find exactly).
                const Box inner{videoBox.x0 + 16, videoBox.y0 + 16, videoBox.x1 - 16, videoBox.y1 - 16};
                auto differing = [&](int dx, int dy, int step) {
                    std::int64_t n = 0;
                    for (int y = inner.y0; y < inner.y1; y += step)
                        for (int x = inner.x0; x < inner.x1; x += step)
                            if (notBubble(x, y) && frame->pixels(y)[x] != previous->pixels(y + dy)[x + dx]) ++n;
                    return n;
                };
                int bx = 0, by = 0;
                std::int64_t best = differing(0, 0, 3);
                for (int dy = -12; dy <= 12; ++dy)
                    for (int dx = -12; dx <= 12; ++dx)
                        if (const std::int64_t n = differing(dx, dy, 3); n < best) {
                            best = n;
                            bx = dx;
                            by = dy;
                        }
                // The frame before, shifted, as the reference.
                auto shiftedPrevious = PixelBuffer::make(w, h);
                for (int y = inner.y0; y < inner.y1; ++y)
                    for (int x = inner.x0; x < inner.x1; ++x)
                        shiftedPrevious->pixels(y)[x] = previous->pixels(y + by)[x + bx];
                compare(screenShifted, *shiftedPrevious, *frame, inner, notBubble);
            }
            compare(webcam, *previous, *frame, bubbleBox, [](int, int) { return true; });
        }
        previous = frame;
        previousZoom = zoom;
    }
    if (rawFile != nullptr) std::fclose(rawFile);
    std::printf("%lld frames of %dx%d (%s%s%s%s%s)\n", static_cast<long long>(frames), w, h,
                plain ? "plain" : "default look", noWebcam ? ", no webcam" : "", noCursor ? ", no pointer" : "",
                noZoom ? ", no zoom" : "", resting ? ", resting pointer" : "");
    background.print();
    screenAtRest.print();
    screenPanning.print();
    screenShifted.print();
    screenZooming.print();
    webcam.print();
    return 0;
}
