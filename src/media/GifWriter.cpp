#include "media/GifWriter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libimagequant.h>
}

#include "base/Cpus.h"
#include "base/Dispatch.h"
#include "media/GifLzw.h"
#include "base/MediaError.h"
#include "media/Owner.h"

namespace cvl {

namespace {


std::string quoted(const std::filesystem::path& path) { return "“" + path.filename().string() + "”"; }

using LiqAttrPtr = Owner<liq_attr, liq_attr_destroy>;
using LiqImagePtr = Owner<liq_image, liq_image_destroy>;
using LiqResultPtr = Owner<liq_result, liq_result_destroy>;

// libimagequant as Debian builds it spreads every frame over an OpenMP team whose idle threads
// spin while they wait. For pictures of GIF size that costs far more than it gains and takes cores
// from the decoders: a 600-frame 480 x 270 export took 21.5 s with the team and 8.2 s without.
// So the thread that reduces colours asks for a team of one. Looked up at run time, because the
// library may just as well be built without OpenMP.
void quantiseOnThisThreadOnly() {
    using SetThreads = void (*)(int);
    static const auto setThreads = reinterpret_cast<SetThreads>(::dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
    if (setThreads != nullptr) setThreads(1);
}

// How far the compression may move each pixel of a w x h picture (RGBA; `keep` marks the pixels
// left as shown, which do not count): a quarter of the contrast in the pixel's 3 x 3 neighbourhood,
// at most `most`. Among text and edges a small move goes unseen, and there the data is longest; on
// smooth areas it would show as noise, and there LZW does well without it. A pixel that `brief`
// marks (when given) is shown for one frame only, and may move as far as the whole contrast, at
// most `briefMost`; a kept one so marked may then be written as an entry that far from what shows
// through, a kept one not so marked only within the held tolerance (0 here).
std::vector<std::uint8_t> tolerances(const std::uint8_t* rgba, const std::uint8_t* keep, const std::uint8_t* brief,
                                     int w, int h, int most, int briefMost) {
    const std::size_t count = std::size_t(w) * std::size_t(h);
    std::vector<std::uint8_t> low(count), high(count);
    // Across: the lightness range of each pixel and its left and right neighbours.
    for (int y = 0; y < h; ++y) {
        const std::size_t row = std::size_t(y) * w;
        for (int x = 0; x < w; ++x) {
            std::uint8_t lo = 255, hi = 0;
            for (int dx = -1; dx <= 1; ++dx) {
                const int nx = x + dx;
                if (nx < 0 || nx >= w || keep[row + nx]) continue;
                const std::uint8_t* p = rgba + (row + nx) * 4;
                const auto v = static_cast<std::uint8_t>((p[0] * 2 + p[1] * 5 + p[2]) >> 3);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            low[row + x] = lo;
            high[row + x] = hi;
        }
    }
    // Then down.
    std::vector<std::uint8_t> out(count, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t lo = 255, hi = 0;
            for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1); ++ny) {
                const std::size_t at = std::size_t(ny) * w + x;
                lo = std::min(lo, low[at]);
                hi = std::max(hi, high[at]);
            }
            const std::size_t at = std::size_t(y) * w + x;
            const int range = hi > lo ? hi - lo : 0;
            if (brief != nullptr && brief[at])
                out[at] = static_cast<std::uint8_t>(std::min(range, briefMost));
            else
                out[at] = static_cast<std::uint8_t>(keep[at] ? 0 : std::min(range / 4, most));
        }
    }
    return out;
}

// The lightness range (out of 255) of the 3 x 3 neighbourhood of (x, y) in a w x h RGBA picture.
int contrastAt(const std::uint8_t* rgba, int w, int h, int x, int y) {
    int lo = 255, hi = 0;
    for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1); ++ny)
        for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx) {
            const std::uint8_t* p = rgba + (std::size_t(ny) * w + nx) * 4;
            const int v = (p[0] * 2 + p[1] * 5 + p[2]) >> 3;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    return hi - lo;
}

// The bits of a colour table that holds n entries: GIF tables have 2 to 256 entries, a power of two.
int tableBits(int n) {
    int bits = 1;
    while ((1 << bits) < n) ++bits;
    return bits;
}

void putShort(std::vector<std::uint8_t>& out, int v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}

}  // namespace

int GifDelayClock::next(double seconds) {
    if (!(seconds > 0)) seconds = 0;  // NaN too
    wanted_ += seconds;
    const double end = std::round(wanted_ * 100.0);
    std::int64_t delay = static_cast<std::int64_t>(end) - written_;
    delay = std::clamp<std::int64_t>(delay, kShortest, 65535);
    written_ += delay;
    return static_cast<int>(delay);
}

// The open file, written with the system's calls so that a failure keeps its reason (a full disk,
// for one) for callers that tell them apart.
struct GifWriter::Gif {
    int fd = -1;

    ~Gif() { close(); }
    // Answers the system's error number, 0 when the file closed cleanly (or was not open).
    int close() {
        if (fd < 0) return 0;
        const int rc = ::close(fd);
        fd = -1;
        return rc == 0 ? 0 : errno;
    }
    // Answers the system's error number, 0 when everything was written.
    int write(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return 0;
    }
};

GifWriter::GifWriter(const std::filesystem::path& path, GifWriterSettings settings)
    : path_(path), settings_(settings), gif_(std::make_unique<Gif>()) {
    // Made like every other file the program writes (as the movie writer does): readable as the
    // umask allows.
    gif_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (gif_->fd < 0) {
        const int code = errno;
        throw MediaError(MediaError::Kind::cannotWrite, quoted(path) + " could not be made: " + std::strerror(code) + ".", code);
    }
}

GifWriter::~GifWriter() = default;

void GifWriter::writeHeader() {
    std::vector<std::uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
    putShort(out, width_);
    putShort(out, height_);
    // No global colour table (every frame brings its own), 8 bits a channel, no background, square pixels.
    out.insert(out.end(), {0x70, 0, 0});
    // NETSCAPE2.0 application block: sub-block 1 holds the loop count, little-endian.
    const int loops = std::clamp(settings_.loopCount, 0, 65535);
    out.insert(out.end(), {0x21, 0xff, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1});
    putShort(out, loops);
    out.push_back(0);
    writeBytes(out, "the start of the file could not be written");
}

void GifWriter::writeBytes(const std::vector<std::uint8_t>& bytes, const char* what) {
    if (const int code = gif_->write(bytes.data(), bytes.size()); code != 0)
        throw MediaError(MediaError::Kind::cannotWrite, quoted(path_) + ": " + what + ": " + std::strerror(code) + ".", code);
}

bool GifWriter::addFrame(const PixelBuffer& frame, double delaySeconds) {
    if (finished_ || gif_->fd < 0)
        throw MediaError(MediaError::Kind::cannotWrite, quoted(path_) + ": a frame came after the GIF was finished.");
    if (settings_.capacity != 0 && frames_ >= settings_.capacity) return false;

    const bool first = frames_ == 0;
    if (first) {
        width_ = frame.width();
        height_ = frame.height();
        const std::size_t pixels = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
        shown_.assign(pixels * 4, 0);
        next_.assign(pixels * 4, 0);
        changed_.assign(pixels, 1);
        owed_.assign(pixels, 0);
        writeHeader();
    }

    // The frame's colours, premultiplied over black, opaque; outside the frame the picture stays.
    const int w = std::min(width_, frame.width());
    const int h = std::min(height_, frame.height());
    if (w < width_ || h < height_) next_ = shown_;
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* src = frame.row(y);
        std::uint8_t* dst = next_.data() + static_cast<std::size_t>(y) * width_ * 4;
        for (int x = 0; x < w; ++x, src += 4, dst += 4) {
            dst[0] = src[2];
            dst[1] = src[1];
            dst[2] = src[0];
            dst[3] = 255;
        }
    }

    // Which pixels changed, and the rectangle around them.
    int left = width_, top = height_, right = -1, bottom = -1;
    const int tolerance = std::max(0, settings_.changeTolerance);
    const int edgeTolerance = std::max(tolerance, settings_.edgeChangeTolerance);
    for (int y = 0; y < height_; ++y) {
        const std::size_t rowStart = static_cast<std::size_t>(y) * width_;
        const std::uint8_t* now = next_.data() + rowStart * 4;
        const std::uint8_t* was = shown_.data() + rowStart * 4;
        std::uint8_t* changed = changed_.data() + rowStart;
        int rowLeft = -1, rowRight = -1;
        for (int x = 0; x < width_; ++x, now += 4, was += 4) {
            bool differs = first;
            if (!differs) {
                const int d =
                    std::max({std::abs(now[0] - was[0]), std::abs(now[1] - was[1]), std::abs(now[2] - was[2])});
                differs = d > tolerance &&
                          (d > edgeTolerance || d > std::min(contrastAt(next_.data(), width_, height_, x, y),
                                                             contrastAt(shown_.data(), width_, height_, x, y)) /
                                                        4);
            }
            changed[x] = differs ? 1 : 0;
            if (differs) {
                if (rowLeft < 0) rowLeft = x;
                rowRight = x;
            }
        }
        if (rowLeft >= 0) {
            left = std::min(left, rowLeft);
            right = std::max(right, rowRight);
            top = std::min(top, y);
            bottom = y;
        }
    }

    const int delay = clock_.next(delaySeconds);
    // The frame before is sent on only now that it is known which of its pixels this one replaces.
    sendPending(true);
    if (right < 0) {
        // Nothing changed: one transparent pixel that carries the delay.
        submitFrame(0, 0, 1, 1, true, delay);
    } else {
        submitFrame(left, top, right - left + 1, bottom - top + 1, !first, delay);
    }
    ++frames_;
    return true;
}

// One frame between the calling thread and the file: the changed rectangle's colours (unchanged
// pixels transparent) and which pixels stay, then the frame as it goes into the file.
struct GifWriter::Job {
    int left = 0, top = 0, width = 0, height = 0;
    int delay = 0;
    bool anyChanged = false;
    bool anyUnchanged = false;
    std::vector<std::uint8_t> rgba;
    std::vector<std::uint8_t> keep;   // 1 where the pixel stays as shown
    std::vector<std::uint8_t> held;   // RGB: the colour last written (there, what shows)
    bool mayKeep = false;             // pixels may stay as shown (not in the first frame)
    std::vector<std::uint8_t> brief;  // 1 where the next frame writes the pixel again; or empty
    std::vector<std::uint8_t> bytes;  // the frame's blocks, ready for the file
    bool reduced = false;             // guarded by the pipeline's mutex
};

// Reduces the colours of several jobs at once and writes them in the order they came. Workers take
// the oldest job not yet reduced; whoever finishes the job at the head of the line writes it and
// every ready one after it, one writer at a time. After a failure nothing more is written; the
// first exception is kept for the caller.
class GifWriter::Pipeline {
public:
    Pipeline(GifWriter& owner, unsigned threads) : owner_(owner), limit_(std::size_t(threads) * 2) {
        for (unsigned i = 0; i < threads; ++i)
            workers_.push_back(namedThread("cvl.gif.colours", [this](std::stop_token stop) { work(stop); }));
    }

    ~Pipeline() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (auto& w : workers_) w.request_stop();
        changed_.notify_all();
        workers_.clear();  // joins
    }

    // Waits while the line is full; throws the first failure.
    void submit(std::unique_ptr<Job> job) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return failure_ || line_.size() < limit_; });
        if (failure_) std::rethrow_exception(failure_);
        Job* raw = job.get();
        line_.push_back(std::move(job));
        waiting_.push_back(raw);
        changed_.notify_all();
    }

    // Waits until every job is written; throws the first failure.
    void drain() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return line_.empty(); });
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    void work(std::stop_token stop) {
        quantiseOnThisThreadOnly();
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || stop.stop_requested() || !waiting_.empty(); });
            if (stopping_ || stop.stop_requested()) return;
            Job* job = waiting_.front();
            waiting_.pop_front();
            if (!failure_) {
                lock.unlock();
                try {
                    owner_.quantise(*job);
                } catch (...) {
                    lock.lock();
                    if (!failure_) failure_ = std::current_exception();
                    lock.unlock();
                }
                lock.lock();
            }
            job->reduced = true;
            writeReady(lock);
            changed_.notify_all();
        }
    }

    // Writes the head of the line while it is ready (or drops it after a failure).
    void writeReady(std::unique_lock<std::mutex>& lock) {
        if (writing_) return;  // the writer at work takes this one too when it gets there
        writing_ = true;
        while (!line_.empty() && line_.front()->reduced) {
            std::unique_ptr<Job> head = std::move(line_.front());
            line_.pop_front();
            if (!failure_) {
                lock.unlock();
                try {
                    owner_.write(*head);
                } catch (...) {
                    lock.lock();
                    if (!failure_) failure_ = std::current_exception();
                    lock.unlock();
                }
                lock.lock();
            }
        }
        writing_ = false;
    }

    GifWriter& owner_;
    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<std::unique_ptr<Job>> line_;  // in file order, not yet written
    std::deque<Job*> waiting_;               // not yet taken for reduction
    bool writing_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::jthread> workers_;
};

void GifWriter::submitFrame(int left, int top, int width, int height, bool mayHaveUnchanged, int delay) {
    auto job = std::make_unique<Job>();
    job->left = left;
    job->top = top;
    job->width = width;
    job->height = height;
    job->delay = delay;
    job->mayKeep = mayHaveUnchanged;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    job->rgba.resize(count * 4);
    job->keep.assign(count, 0);
    job->held.assign(count * 3, 0);
    for (int y = 0; y < height; ++y) {
        const std::size_t at = static_cast<std::size_t>(top + y) * width_ + left;
        const std::uint8_t* changed = changed_.data() + at;
        const std::uint8_t* now = next_.data() + at * 4;
        std::uint8_t* shown = shown_.data() + at * 4;
        std::uint8_t* out = job->rgba.data() + static_cast<std::size_t>(y) * width * 4;
        std::uint8_t* keep = job->keep.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x, now += 4, shown += 4, out += 4) {
            if (mayHaveUnchanged && !changed[x]) {
                out[0] = out[1] = out[2] = out[3] = 0;
                keep[x] = 1;
                std::copy(shown, shown + 3, job->held.data() + (static_cast<std::size_t>(y) * width + x) * 3);
                job->anyUnchanged = true;
            } else {
                std::copy(now, now + 4, out);
                std::copy(shown, shown + 3, job->held.data() + (static_cast<std::size_t>(y) * width + x) * 3);
                std::copy(now, now + 4, shown);
                job->anyChanged = true;
            }
        }
    }
    if (!pipeline_) {
        unsigned threads = settings_.threads;
        if (threads == 0) threads = std::clamp(usableCpus() - 1, 1u, 6u);
        pipeline_ = std::make_unique<Pipeline>(*this, threads);
    }
    pending_ = std::move(job);
}

void GifWriter::sendPending(bool replacedByNext) {
    if (!pending_) return;
    Job& job = *pending_;
    if (replacedByNext) {
        job.brief.assign(job.keep.size(), 0);
        const int flat = std::max(0, settings_.briefChangeTolerance);
        const int edge = std::max(flat, settings_.briefEdgeChangeTolerance);
        bool anyChanged = false;
        for (int y = 0; y < job.height; ++y) {
            const std::size_t at = static_cast<std::size_t>(job.top + y) * width_ + job.left;
            const std::uint8_t* changed = changed_.data() + at;
            std::uint8_t* owed = owed_.data() + at;
            const std::size_t row = static_cast<std::size_t>(y) * job.width;
            for (int x = 0; x < job.width; ++x) {
                const std::size_t i = row + x;
                job.brief[i] = changed[x];
                if (job.keep[i]) {
                    owed[x] = 0;
                    continue;
                }
                // A change that the next frame changes again is skipped while it is small: what
                // shows stays for this one frame. Never twice running (owed), so that what shows
                // is never further off than that; a skipped pixel is always written next.
                std::uint8_t* p = job.rgba.data() + i * 4;
                const std::uint8_t* h = job.held.data() + i * 3;
                if (changed[x] && job.mayKeep && !owed[x]) {
                    const int d = std::max({std::abs(p[0] - h[0]), std::abs(p[1] - h[1]), std::abs(p[2] - h[2])});
                    if (d <= flat ||
                        (d <= edge && d <= contrastAt(shown_.data(), width_, height_, job.left + x, job.top + y))) {
                        job.keep[i] = 1;
                        job.brief[i] = 0;  // written, if at all, within the held tolerance
                        job.anyUnchanged = true;
                        p[0] = p[1] = p[2] = p[3] = 0;
                        owed[x] = 1;
                        continue;
                    }
                }
                owed[x] = 0;
                anyChanged = true;
            }
        }
        job.anyChanged = anyChanged;
    }
    pipeline_->submit(std::move(pending_));
}

void GifWriter::quantise(Job& job) const {
    const auto fail = [&](const std::string& what, MediaError::Kind kind) {
        throw MediaError(kind, quoted(path_) + ": " + what + ".");
    };
    const std::size_t count = static_cast<std::size_t>(job.width) * static_cast<std::size_t>(job.height);
    std::vector<std::uint8_t> indices(count, 0);
    std::uint8_t colours[256 * 3] = {};
    int used = 0;
    int transparent = -1;
    // The palette: the quantiser's colours, then one transparent entry when anything stays.
    if (job.anyChanged) {
        // Settings of its own: the reductions of several frames run at once.
        LiqAttrPtr attr(liq_attr_create());
        if (!attr) fail("out of memory for the GIF colour reduction", MediaError::Kind::outOfMemory);
        liq_set_speed(attr.get(), std::clamp(settings_.speed, 1, 10));
        liq_set_max_colors(attr.get(), job.anyUnchanged ? 255 : 256);
        LiqImagePtr image(liq_image_create_rgba(attr.get(), job.rgba.data(), job.width, job.height, 0));
        if (!image) fail("a frame could not be prepared for colour reduction", MediaError::Kind::cannotEncode);
        if (std::find(job.brief.begin(), job.brief.end(), 1) != job.brief.end()) {
            // The palette is fitted to the pixels that stay on screen, more than to those the
            // next frame replaces.
            const auto weight = static_cast<std::uint8_t>(std::clamp(settings_.briefWeight, 0, 255));
            std::vector<std::uint8_t> importance(count);
            for (std::size_t i = 0; i < count; ++i) importance[i] = job.keep[i] ? 0 : job.brief[i] ? weight : 255;
            if (liq_image_set_importance_map(image.get(), importance.data(), count, LIQ_COPY_PIXELS) != LIQ_OK)
                fail("a frame could not be prepared for colour reduction", MediaError::Kind::cannotEncode);
        }
        liq_result* raw = nullptr;
        const liq_error rc = liq_image_quantize(image.get(), attr.get(), &raw);
        LiqResultPtr result(raw);
        if (rc != LIQ_OK || !result) fail("the colours of a frame could not be reduced", MediaError::Kind::cannotEncode);
        liq_set_dithering_level(result.get(), std::clamp(settings_.dithering, 0.0f, 1.0f));
        if (liq_write_remapped_image(result.get(), image.get(), indices.data(), indices.size()) != LIQ_OK)
            fail("a frame could not be mapped to its colours", MediaError::Kind::cannotEncode);
        const liq_palette* palette = liq_get_palette(result.get());
        used = static_cast<int>(std::min(palette->count, 256u));
        for (int i = 0; i < used; ++i) {
            colours[i * 3] = palette->entries[i].r;
            colours[i * 3 + 1] = palette->entries[i].g;
            colours[i * 3 + 2] = palette->entries[i].b;
        }
    }
    if (job.anyUnchanged) {
        transparent = std::min(used, 255);
        used = transparent + 1;
        // Set by the mask, not by the quantiser's reading of alpha, so a kept pixel is always kept.
        for (std::size_t i = 0; i < count; ++i)
            if (job.keep[i]) indices[i] = static_cast<std::uint8_t>(transparent);
    }
    const int lossy = std::clamp(settings_.lossy, 0, 254);
    const int briefLossy = std::clamp(settings_.briefLossy, lossy, 254);
    const std::vector<std::uint8_t> allowed =
        lossy > 0 && job.anyChanged
            ? tolerances(job.rgba.data(), job.keep.data(), job.brief.empty() ? nullptr : job.brief.data(), job.width,
                         job.height, lossy, briefLossy)
            : std::vector<std::uint8_t>();
    // What the file no longer needs goes now, not when the job is written.
    std::vector<std::uint8_t>().swap(job.rgba);
    std::vector<std::uint8_t>().swap(job.keep);
    std::vector<std::uint8_t>().swap(job.brief);

    const int bits = tableBits(used);
    std::vector<std::uint8_t>& out = job.bytes;
    out.reserve(32 + 3 * (std::size_t(1) << bits) + count / 2);
    // Graphic control: never disposed (the next frame draws over this one), the delay, and the
    // transparent entry when there is one.
    out.insert(out.end(), {0x21, 0xf9, 4, static_cast<std::uint8_t>((1 << 2) | (transparent >= 0 ? 1 : 0))});
    putShort(out, job.delay);
    out.push_back(static_cast<std::uint8_t>(transparent >= 0 ? transparent : 0));
    out.push_back(0);
    // The image: its rectangle and its own colour table.
    out.push_back(0x2c);
    putShort(out, job.left);
    putShort(out, job.top);
    putShort(out, job.width);
    putShort(out, job.height);
    out.push_back(static_cast<std::uint8_t>(0x80 | (bits - 1)));
    out.insert(out.end(), colours, colours + 3 * (std::size_t(1) << bits));
    GifLzwInput lzw;
    lzw.indices = indices.data();
    lzw.count = count;
    lzw.tableSize = 1 << bits;
    lzw.colours = colours;
    lzw.transparent = transparent;
    lzw.tolerance = allowed.empty() ? 0 : briefLossy;
    lzw.tolerances = allowed.empty() ? nullptr : allowed.data();
    lzw.held = settings_.heldTolerance >= 0 && transparent >= 0 ? job.held.data() : nullptr;
    lzw.heldTolerance = settings_.heldTolerance;
    gifLzwEncode(lzw, out);
    std::vector<std::uint8_t>().swap(job.held);
}

void GifWriter::write(const Job& job) { writeBytes(job.bytes, "a frame could not be written"); }

void GifWriter::finish() {
    if (finished_) return;
    finished_ = true;
    if (pipeline_) {
        try {
            sendPending(false);
            pipeline_->drain();
        } catch (...) {
            pipeline_.reset();
            gif_->close();
            throw;
        }
        pipeline_.reset();
    }
    if (frames_ == 0) {
        gif_->close();
        throw MediaError(MediaError::Kind::cannotWrite, quoted(path_) + " could not be finished: it has no frames.");
    }
    try {
        writeBytes({0x3b}, "the end of the file could not be written");
    } catch (...) {
        gif_->close();
        throw;
    }
    if (const int code = gif_->close(); code != 0)
        throw MediaError(MediaError::Kind::cannotWrite, quoted(path_) + " could not be finished: " + std::strerror(code) + ".", code);
}

}  // namespace cvl
