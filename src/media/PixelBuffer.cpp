/*
 * Holds pixel memory in 64-byte aligned rows, either as packed BGRA or as a full-size plane
 * followed by two half-size chroma planes, and recycles it through a pool. A buffer's capacity is
 * fixed when it is allocated, while its size and strides can be set anew within it. Both acquire
 * methods take an idle buffer or allocate one and pass it to handOut, whose shared_ptr deleter
 * brings it back through giveBack, or deletes it once the pool is gone. The idle list is shared
 * between threads and guarded by the pool's mutex.
 */
#include "media/PixelBuffer.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/MediaError.h"

namespace cvl {

namespace {
constexpr std::size_t kAlign = 64;
}

// Rounds the row up to the next multiple of 64 bytes: width 16 needs 64 and stays 64, width 17
// needs 68 and becomes 128.
std::ptrdiff_t PixelBuffer::strideFor(int width) {
    const std::ptrdiff_t bytes = std::ptrdiff_t(width) * 4;
    return (bytes + std::ptrdiff_t(kAlign) - 1) / std::ptrdiff_t(kAlign) * std::ptrdiff_t(kAlign);
}

namespace {
std::ptrdiff_t alignedRow(std::ptrdiff_t bytes) {
    return (bytes + std::ptrdiff_t(kAlign) - 1) / std::ptrdiff_t(kAlign) * std::ptrdiff_t(kAlign);
}
}  // namespace

std::size_t PixelBuffer::bytesFor(int width, int height, PixelFormat format) {
    if (format == PixelFormat::bgra) return std::size_t(strideFor(width)) * std::size_t(height);
    // Odd sizes round the chroma planes up so that the last column and row are covered. A 5×3
    // picture takes 64 * 3 for the first plane and 2 * 64 * 2 for the 3×2 chroma planes, 448 bytes
    // together.
    return std::size_t(alignedRow(width)) * std::size_t(height) +
           2 * std::size_t(alignedRow((width + 1) / 2)) * std::size_t((height + 1) / 2);
}

// Changes only the geometry, never the memory: the caller must make sure that bytesFor the new
// size fits capacity_. Old contents mean nothing under the new strides.
void PixelBuffer::setSize(int width, int height) {
    width_ = width;
    height_ = height;
    if (format_ == PixelFormat::bgra) {
        stride_ = strideFor(width);
        chromaStride_ = 0;
    } else {
        stride_ = alignedRow(width);
        chromaStride_ = alignedRow((width + 1) / 2);
    }
}

PixelBuffer::PixelBuffer(int width, int height, bool cleared, std::size_t capacity, PixelFormat format)
    : width_(width), height_(height), format_(format), stride_(0), capacity_(0), data_(nullptr) {
    // Runs before any size arithmetic or allocation, so bytesFor sees only positive, bounded sizes
    // here.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
        throw MediaError(MediaError::Kind::misuse, "invalid picture size " + std::to_string(width) + "×" + std::to_string(height));
    setSize(width, height);
    const std::size_t bytes = bytesFor(width, height, format);
    // aligned_alloc wants a multiple of the alignment.
    capacity_ = (std::max(bytes, capacity) + kAlign - 1) / kAlign * kAlign;
    data_ = static_cast<std::uint8_t*>(std::aligned_alloc(kAlign, capacity_));
    if (data_ == nullptr) throw std::bad_alloc();
    if (cleared) clear();
}

PixelBuffer::~PixelBuffer() { std::free(data_); }

std::shared_ptr<PixelBuffer> PixelBuffer::make(int width, int height, PixelFormat format) {
    return std::shared_ptr<PixelBuffer>(new PixelBuffer(width, height, true, 0, format));
}

std::uint32_t PixelBuffer::at(int x, int y) const {
    assert(format_ == PixelFormat::bgra && x >= 0 && x < width_ && y >= 0 && y < height_);
    return pixels(y)[x];
}

void PixelBuffer::clear() {
    if (format_ == PixelFormat::bgra) {
        std::memset(data_, 0, std::size_t(stride_) * std::size_t(height_));
        return;
    }
    std::memset(plane(0), 16, std::size_t(stride_) * std::size_t(height_));
    // One memset covers both chroma planes because they lie back to back. 128 is neutral chroma
    // and 16 is black in limited-range luma; zeros would show as a colour.
    std::memset(plane(1), 128, 2 * std::size_t(chromaStride_) * std::size_t(planeHeight(1)));
}

void PixelBuffer::fill(std::uint32_t argb) {
    assert(format_ == PixelFormat::bgra);
    for (int y = 0; y < height_; ++y) std::fill_n(pixels(y), width_, argb);
}

std::shared_ptr<PixelBuffer> PixelBuffer::clone() const {
    auto copy = make(width_, height_, format_);
    // A single copy works because equal size and format give equal strides. Spare capacity of the
    // source is not carried over.
    std::memcpy(copy->data_, data_, bytesFor(width_, height_, format_));
    return copy;
}

void PixelBuffer::copyFrom(const PixelBuffer& other) {
    assert(format_ == PixelFormat::bgra && other.format_ == PixelFormat::bgra);
    const int w = std::min(width_, other.width_);
    const int h = std::min(height_, other.height_);
    // Row by row, since the strides may differ. Only the common top left area is copied; the rest
    // of this buffer keeps its pixels.
    for (int y = 0; y < h; ++y) std::memcpy(row(y), other.row(y), std::size_t(w) * 4);
}

PixelBufferPool::PixelBufferPool(int width, int height, std::size_t keep, PixelFormat format)
    : width_(width), height_(height), keep_(keep), format_(format) {
    if (width <= 0 || height <= 0)
        throw MediaError(MediaError::Kind::misuse, "invalid picture size " + std::to_string(width) + "×" + std::to_string(height));
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(int width, int height, std::size_t keep,
                                                       PixelFormat format) {
    // The pool has to be owned by a shared_ptr: otherwise weak_from_this in handOut is empty and
    // buffers are deleted instead of coming back.
    return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height, keep, format));
}

std::size_t PixelBufferPool::idleCount() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

std::shared_ptr<PixelBuffer> PixelBufferPool::acquire() {
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            buffer = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    // A pooled buffer's contents are whatever was drawn last, so a new one is not cleared either:
    // every taker overwrites it or clears it itself.
    if (!buffer) buffer.reset(new PixelBuffer(width_, height_, false, 0, format_));
    return handOut(std::move(buffer));
}

std::shared_ptr<PixelBuffer> PixelBufferPool::acquire(int width, int height) {
    // Clamped to 1 only for this sum; the real width and height still reach the constructor below,
    // which throws for sizes out of range.
    const std::size_t bytes = PixelBuffer::bytesFor(std::max(width, 1), std::max(height, 1), format_);
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard lock(mutex_);
        auto best = idle_.end();
        // Best fit: among idle buffers of 4, 6 and 9 MB, a need of 5 MB takes the 6 and leaves the
        // 9 for larger requests.
        for (auto it = idle_.begin(); it != idle_.end(); ++it)
            if ((*it)->capacity_ >= bytes && (best == idle_.end() || (*it)->capacity_ < (*best)->capacity_)) best = it;
        if (best != idle_.end()) {
            buffer = std::move(*best);
            idle_.erase(best);
        }
    }
    if (buffer && width > 0 && height > 0 && width <= 16384 && height <= 16384) {
        buffer->setSize(width, height);
    } else {
        // An eighth of spare room lets a slightly larger size reuse the buffer later: 1920×1080
        // BGRA needs 8294400 bytes and gets 9331200, enough for 1920×1200.
        buffer.reset(new PixelBuffer(width, height, false, bytes + bytes / 8, format_));
    }
    return handOut(std::move(buffer));
}

std::shared_ptr<PixelBuffer> PixelBufferPool::handOut(std::unique_ptr<PixelBuffer> buffer) {
    // Weak, so that buffers still in use do not keep the pool alive.
    std::weak_ptr<PixelBufferPool> pool = weak_from_this();
    return std::shared_ptr<PixelBuffer>(buffer.release(), [pool](PixelBuffer* b) {
        if (auto owner = pool.lock()) {
            owner->giveBack(b);
        } else {
            delete b;
        }
    });
}

void PixelBufferPool::giveBack(PixelBuffer* buffer) {
    // Declared before the lock and so destroyed after it: a buffer that is not kept is freed with
    // the mutex already released.
    std::unique_ptr<PixelBuffer> owned(buffer);
    std::lock_guard lock(mutex_);
    if (idle_.size() < keep_) {
        idle_.push_back(std::move(owned));
        return;
    }
    // Full: a bigger buffer replaces the smallest idle one, which fits fewer of the sizes to come.
    auto smallest = std::min_element(idle_.begin(), idle_.end(),
                                     [](const auto& a, const auto& b) { return a->capacity_ < b->capacity_; });
    // After the swap `owned` holds the smaller buffer and frees it on return. With keep_ at 0 the
    // list is empty, and the returned buffer itself is freed.
    if (smallest != idle_.end() && (*smallest)->capacity_ < owned->capacity_) std::swap(*smallest, owned);
}

}  // namespace cvl
