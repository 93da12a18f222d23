#pragma once
// Draws one finished output frame of a render plan: the background, the recording set into its
// padded rectangle with rounded corners and a soft shadow, the zoom, the click ripples and the
// enlarged pointer, and the round webcam bubble.
//
// Layers, bottom to top: background, video shadow, screen (with ripples and arrow) inside the
// rounded rectangle, webcam shadow, white rim, webcam picture. Geometry is in output pixels,
// origin at the top left, y growing downwards.
//
// The drawing is eager: what is the same in every frame of a plan (background with the video's
// shadow, corner and bubble coverage) is made once per plan and kept with it; per frame the
// renderer resamples the screen and webcam pictures and draws pointer and ripples. A frame is cut
// into bands of rows drawn on several threads; every pixel is computed the same way whatever the
// thread count, so the result does not depend on it.
//
// Threads: any thread may call these, several at once, also with the same plan. Inputs are read
// only. The renderer never fails (allocation failures aside, which throw std::bad_alloc).

#include "base/Geometry.h"
#include "media/PixelBuffer.h"
#include "model/Project.h"
#include "render/Gradients.h"
#include "render/Raster.h"
#include "render/RenderPlan.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace cvl::FrameRenderer {

struct RenderOptions {
    // Threads one frame may use, the caller's included; 0 means every core.
    unsigned threads = 0;
};

// The plan's frame size in whole pixels (each side rounded, at least 1).
raster::IRect frameBounds(const RenderPlan& plan);

// The frame for recording time `sourceTime`. `source` is the screen picture already turned upright
// (orient); `webcam` is the webcam picture as decoded. Either may be null: without a screen
// picture the frame is the background with the video's shadow only (no webcam bubble either);
// without a webcam picture there is no bubble.
// `sourceSize` is the upright size the screen picture stands for, its size as recorded, which
// places it; the picture itself may have been read smaller (drawnScale). Empty: its own size.
// A picture that is drawn at its own size, unzoomed, is copied pixel for pixel.
// `sourceRegion`, in the pixels of `sourceSize`, is the part of the screen the picture holds when
// it was read in part (drawnRegion); empty: all of it.
std::shared_ptr<PixelBuffer> render(const RenderPlan& plan, const PixelBuffer* source, const PixelBuffer* webcam,
                                    double sourceTime, RenderOptions options = {}, Layout::Size sourceSize = {},
                                    PixelRect sourceRegion = {});
// The same into a buffer of exactly frameBounds(plan)'s size. Every pixel is written, so the
// buffer need not be cleared first. A yuv420 buffer gets the frame as the encoders take it: the
// columns of each band that something is drawn on over the background (the screen, the bubble)
// are drawn in BGRA into a buffer of the thread's own and converted there (media/Yuv420.h), and
// the rest is copied from the background kept in 4:2:0 with the plan, so the frame never exists
// in BGRA and the background is converted once.
void renderInto(PixelBuffer& out, const RenderPlan& plan, const PixelBuffer* source, const PixelBuffer* webcam,
                double sourceTime, RenderOptions options = {}, Layout::Size sourceSize = {},
                PixelRect sourceRegion = {});

// Where the frame at recording time `sourceTime` shows the screen, stored at `stored` pixels, as
// it is: unzoomed, upright, in a rectangle of whole even pixels (so of whole 4:2:0 chroma samples)
// that it fills exactly, with square corners and nothing drawn over it (no pointer, no ripples,
// no webcam bubble). That rectangle of the frame then holds only the screen scaled to its size,
// and the rest only the background. Empty for any other frame.
PixelRect plainScreenArea(const RenderPlan& plan, double sourceTime, PixelSize stored);

// A frame of the plan that plainScreenArea says shows the screen as it is, into a yuv420 buffer
// of exactly frameBounds(plan)'s size: the background (kept in 4:2:0 with the plan, as
// renderInto keeps it) around `area`, and `fill(out, area)` for the screen, which must write
// every sample of the area. `stored` is the screen's stored size, as for plainScreenArea.
void renderPlainInto(PixelBuffer& out, const RenderPlan& plan, PixelSize stored, const PixelRect& area,
                     const std::function<void(PixelBuffer&, const PixelRect&)>& fill);

// Where the frame at recording time `sourceTime` shows all of the screen, stored at `stored`
// pixels, unzoomed and upright, so that it can be scaled straight from its decoded planes into a
// 4:2:0 frame: the rectangle of whole chroma samples it is scaled to, of the size renderInto
// copies it at pixel for pixel (the video rectangle's sides rounded up to even) and centred as it
// centres it, moved by a pixel at most onto even coordinates. Empty for any other frame, and when
// the rectangle with the video rectangle's pixels around it is not inside the frame.
PixelRect screenArea420(const RenderPlan& plan, double sourceTime, PixelSize stored);

// That frame into a yuv420 buffer of exactly frameBounds(plan)'s size: `fill(out, area)` scales
// the screen into `area` (screenArea420's), writing every sample of it, and the renderer does the
// rest as renderInto would with that picture there: the background, the screen's rounded corners
// and the pixels of the video rectangle the area misses (which repeat its edge), the pointer and
// ripples, the webcam bubble. Only blocks of whole chroma samples where something is blended go
// through BGRA, from the screen's samples converted back (yuv420ToBgra), so the screen's solid
// interior keeps the scaler's samples as they are.
void renderOverScreenInto(PixelBuffer& out, const RenderPlan& plan, const PixelBuffer* webcam, double sourceTime,
                          PixelSize stored, const PixelRect& area,
                          const std::function<void(PixelBuffer&, const PixelRect&)>& fill, RenderOptions options = {});

// What the frame at recording time `sourceTime` needs of a picture stored at `stored` pixels (as
// decoded, before any turn), as a fraction of that size, at most 1: the screen at the size its
// rectangle shows it, zoom included; the webcam at the size of its bubble; 1 for other tracks and
// for pictures whose size is unknown. Reading a picture at this fraction loses nothing the frame
// shows. The one fraction above 1 is an unzoomed screen shown larger than recorded: read at the
// size it is shown, it is copied pixel for pixel.
double drawnScale(const RenderPlan& plan, TrackID track, double sourceTime, Layout::Size stored);

// The part of a picture stored at `stored` pixels that the frame at `sourceTime` draws from, in
// stored pixels: under a zoom, the shown part of the screen with a margin for the reach of the
// reader's and the renderer's filters (so its pixels come out as from the whole picture), at
// even coordinates; the whole picture otherwise, for other tracks and for turned recordings.
// While a zoom changes, its size moves in twelfth-of-an-octave steps, so the reader keeps its
// converter; where it lies follows the zoom's centre.
PixelRect drawnRegion(const RenderPlan& plan, TrackID track, double sourceTime, PixelSize stored);

// The picture turned upright by an orientation code (the codes of TIFF and Exif): codes above 8
// act as 8, and 1 or less leave it as it is (then the same buffer is returned, not a copy).
// Uses at most options.threads threads, like the frame it is drawn into.
std::shared_ptr<const PixelBuffer> orient(std::shared_ptr<const PixelBuffer> image, std::int64_t code,
                                          RenderOptions options = {});

// The plan's background over the frame: its gradient preset, its solid colour drawn opaque, or its
// picture scaled to cover the frame and centred; "Ocean" when the picture is absent or empty.
std::shared_ptr<PixelBuffer> background(const RenderPlan& plan);

// The diagonal gradient of a preset over `area`: colour a at (0, 0), colour b at (width, height)
// of `size`, lines perpendicular to that diagonal of one colour.
void gradient(PixelBuffer& dst, const Gradients::Preset& preset, Layout::Size size, const raster::IRect& area,
              raster::Rows rows = {});

// Adds the coverage of a rectangle with circular corners of `radius` (held within 0 and half the
// shorter side) to a mask; paint it with raster::fillMask in the colour wanted.
void roundedRect(raster::Mask& mask, const raster::Rect& rect, double radius, raster::Rows rows = {});

// Coverage of a disc with a soft edge: full out to max(radius - 1.2, 0), none from radius on.
void disc(raster::Mask& mask, raster::Point center, double radius, raster::Rows rows = {});

// The image shown through the mask over the background, in place: where the mask is 1 the pixel
// becomes the image's, where it is 0 it stays, mixed in between. `image` has the size of `over`.
void blend(const PixelBuffer& image, PixelBuffer& over, const raster::Mask& mask, raster::Rows rows = {});

// The black silhouette of a coverage at reduced opacity: every coverage value multiplied by the
// amount, clamped to 0...1 (NaN counts as 0). Paint it with raster::fillMask in black.
void blackened(raster::Mask& mask, double amount);

}  // namespace cvl::FrameRenderer
