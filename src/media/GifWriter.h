#pragma once
// Writes an animated GIF frame by frame: each BGRA frame is reduced to at most 256 colours of its
// own (libimagequant), compressed (media/GifLzw.h, lossy within a small tolerance by default) and
// written into the file's blocks here.
//
// Only what changed is written. A pixel that differs from the colour last written at its place by
// no more than its tolerance (`changeTolerance`, more among detail) in every channel is left
// transparent, and each frame covers only the rectangle around its changed pixels; frames are
// never disposed, so the viewer keeps showing the earlier pixels there. A screen recording, where
// most of the picture stands still, stays small that way. A frame with no change at all is a single
// transparent pixel that only carries its delay, so the frame count and the timing stay exactly as
// added.
//
// Delays are stored in hundredths of a second. Every frame ends at its wanted end time (the sum of
// the wanted delays so far) rounded to the nearest hundredth, so rounding never adds up: at 15
// frames per second the delays run 7, 6, 7, 7, 6, 7, ... and 15 frames last exactly one second.
// Viewers show delays under 2 hundredths as a tenth of a second, so no delay is written shorter
// than 2 (above 50 frames per second the animation then plays slower than wanted).
//
// Threads: one thread at a time calls the writer. Behind it, the colour reduction and compression
// of several frames run at once on worker threads (one frame's palette and data never depend on
// another's), and the finished frames are written to the file in order as they become ready; so
// addFrame returns once the frame's changes are known, and the caller can fetch the next frame
// meanwhile. A failure in that work is
// thrown by the next addFrame or by finish(). The file is the same as if every frame were reduced
// and written on the calling thread. Errors are MediaError with a sentence naming the file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "media/PixelBuffer.h"

namespace cvl {

// The rounding of frame delays to hundredths of a second described above.
class GifDelayClock {
public:
    // The delay to store for the next frame, wanted to last `seconds` (negative counts as 0).
    int next(double seconds);

    static constexpr int kShortest = 2;

private:
    double wanted_ = 0;         // seconds wanted up to the end of the last frame
    std::int64_t written_ = 0;  // hundredths written so far
};

struct GifWriterSettings {
    // Times the animation plays after the first; 0 for ever (the NETSCAPE2.0 loop block).
    int loopCount = 0;
    // The most frames the file takes; frames beyond are refused. 0: no limit.
    std::size_t capacity = 0;
    // Largest difference in any of red, green and blue, out of 255, that still counts as unchanged.
    // Keeps decoder noise in still parts of a movie from being written again; a pixel left as it
    // was is never further than this from the wanted colour (before the palette reduction, which
    // every written pixel goes through).
    int changeTolerance = 6;
    // The same among detail: a pixel also counts as unchanged while its difference is at most a
    // quarter of the contrast around it (the lightness range of its 3 x 3 neighbourhood, before
    // and after, whichever is less), up to this. Next to edges, where a movie's compression
    // noise is largest, the eye does not see such a difference; on flat areas `changeTolerance`
    // alone holds. With 4 and 16 (rather than 2 and 2) the export benchmark's 480-wide GIF was
    // 14 % smaller and compared with the source 0.0009 SSIM worse; a flat 8 made it 13 % smaller
    // and 0.0009 worse. A flat 6 rather than 4, with a lossy 12 rather than 8 and
    // `heldTolerance`, made the 800-wide GIF of the source frames 13 % smaller at the same SSIM.
    int edgeChangeTolerance = 16;
    // libimagequant's dithering level, 0 (none) to 1 (full Floyd-Steinberg). Each frame has a
    // palette of its own, fitted to the few colours of its changed rectangle, so there is little
    // banding for dithering to hide, and its noise lengthens the data: on the export benchmark's
    // recording full dithering made the file 2 % larger and its frames less like the source, and
    // none rather than half made it 0.1-0.4 % smaller and, by SSIM, slightly more like it.
    float dithering = 0.0f;
    // libimagequant's speed, 1 (best palette) to 10 (fastest).
    int speed = 6;
    // How far, in any of red, green and blue out of 255, the compression may move a pixel to
    // another colour of its frame's palette to make the data shorter; 0 keeps every pixel as
    // the palette reduction made it. A pixel moves at most a quarter of the contrast around it,
    // so smooth areas stay as they are. At 8 the export benchmark's GIFs were 16-19 % smaller
    // and compared with the source as well as before (see `edgeChangeTolerance` for 12).
    int lossy = 12;
    // The same for a pixel that the next frame writes again (a line of text that goes on
    // scrolling, a playing clip): it is on screen for one frame only, too short for the eye to
    // tell a small move among detail, and weighs only that frame in a comparison with the
    // source, so it may move as far as the whole contrast around it, up to this. At 32 the
    // export benchmark's GIFs were 12-13 % smaller and 0.0007 (800 wide) to 0.0018 (480 wide)
    // SSIM less like the source; with `briefWeight` 16, 56 made them 7 % smaller again (than 32
    // without the weight) at a higher SSIM at 800 wide and 0.0010 less at 480. Below `lossy`
    // counts as `lossy`. Where such a pixel stays as shown in its frame, it may be written as a
    // colour that far from what shows, rather than within `heldTolerance`: 1 % smaller again,
    // at the same SSIM.
    int briefLossy = 56;
    // How much such a pixel counts, out of 255 for one that stays, when its frame's palette is
    // chosen: the colours then go to what is seen longer. At 16 (with the same `briefLossy`)
    // the export benchmark's GIFs were 1 % larger and by SSIM 0.0008 more like the source.
    int briefWeight = 16;
    // Like `changeTolerance` and `edgeChangeTolerance`, for a pixel that the next frame writes
    // again: a change up to `briefChangeTolerance`, or among detail up to the contrast around
    // it (the lightness range of its 3 x 3 neighbourhood) and at most `briefEdgeChangeTolerance`,
    // is not written, and the earlier colour shows for that one frame (within `heldTolerance`).
    // The next frame then always writes the pixel, so the difference never adds up. With 16 and
    // 40 the export benchmark's GIFs were 5-6 % smaller and by SSIM 0.0009 less (480 wide) to
    // 0.0002 more (800 wide) like the source. Skipping the same pixel in several frames running
    // made them 1 % smaller again but let a slow fade lag behind.
    int briefChangeTolerance = 16;
    int briefEdgeChangeTolerance = 40;
    // Inside a frame's rectangle, where a pixel stays as shown (transparent), the lossy
    // compression may instead write a colour of the frame's palette that is within this of the
    // colour last written there, in each of red, green and blue, when that makes the data
    // shorter: the runs of transparent pixels between changed ones (around a playing clip, among
    // scrolled text) otherwise each break the strings at both ends. Such a pixel is never further
    // from the wanted colour than its change tolerance and this together, however long it stays.
    // -1: such pixels stay transparent.
    int heldTolerance = 6;
    // Threads that reduce colours at once; 0: the CPUs the process may use, less one, at most 6.
    unsigned threads = 0;
};

class GifWriter {
public:
    // Creates the file (an existing one is replaced). Throws MediaError when it cannot be made.
    explicit GifWriter(const std::filesystem::path& path, GifWriterSettings settings = {});
    // Closes the file. Without finish() it is incomplete; the caller removes it.
    ~GifWriter();
    GifWriter(const GifWriter&) = delete;
    GifWriter& operator=(const GifWriter&) = delete;

    // Adds a frame shown for `delaySeconds`. The first frame sets the picture size; a later frame of
    // another size is placed at the top-left corner and cut to the picture. Colours are taken as
    // premultiplied over black; the GIF itself is opaque. Answers false, leaving the frame out,
    // when the capacity is reached. Throws MediaError when the frame cannot be reduced or written.
    bool addFrame(const PixelBuffer& frame, double delaySeconds);

    // Writes the end of the file and closes it. Throws MediaError when the file could not be
    // completed or holds no frame. Nothing may be added afterwards.
    void finish();

    std::size_t frameCount() const { return frames_; }
    int width() const { return width_; }
    int height() const { return height_; }
    const std::filesystem::path& path() const { return path_; }

private:
    struct Gif;
    struct Job;
    class Pipeline;
    void writeHeader();
    // Takes the changed rectangle's colours into a job, held back (pending_) until the next frame
    // comes or the file is finished; the rest of the work happens in the pipeline.
    void submitFrame(int left, int top, int width, int height, bool mayHaveUnchanged, int delay);
    // Hands the held-back job to the pipeline; with `replacedByNext`, first marks as brief its
    // pixels that the frame just compared (in `changed_`) writes again.
    void sendPending(bool replacedByNext);
    void quantise(Job& job) const;
    void write(const Job& job);
    void writeBytes(const std::vector<std::uint8_t>& bytes, const char* what);

    std::filesystem::path path_;
    GifWriterSettings settings_;
    std::unique_ptr<Gif> gif_;
    GifDelayClock clock_;
    std::size_t frames_ = 0;
    int width_ = 0;
    int height_ = 0;
    bool finished_ = false;

    // The colour last written at each place (RGBA, alpha 255), the next frame's colours in the
    // same form, and per pixel whether it changed.
    std::vector<std::uint8_t> shown_;
    std::vector<std::uint8_t> next_;
    std::vector<std::uint8_t> changed_;
    // Per pixel: the next frame must write it, because what shows there may be off (see
    // `briefChangeTolerance`).
    std::vector<std::uint8_t> owed_;
    // The last frame's job, held back until the next frame tells which of its pixels are brief.
    std::unique_ptr<Job> pending_;
    // Declared last: its workers stop before anything above goes.
    std::unique_ptr<Pipeline> pipeline_;
};

}  // namespace cvl
