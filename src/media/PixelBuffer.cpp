#include "media/PixelBuffer.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "media/MediaError.h"

namespace cvl {

namespace {
constexpr std::size_t kAlign = 64;
}

std::ptrdiff_t PixelBuffer::strideFor(int width) {
    const std::ptrdiff_t bytes = std::ptrdiff_t(width) * 4;
    return (bytes + std::ptrdiff_t(kAlign) - 1) / std::ptrdiff_t(kAlign) * std::ptrdiff_t(kAlign);
}

PixelBuffer::PixelBuffer(int width, int height, bool cleared)
    : width_(width), height_(height), stride_(strideFor(width)), data_(nullptr) {
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
        throw MediaError("invalid picture size " + std::to_string(width) + "×" + std::to_string(height));
    const std::size_t bytes = std::size_t(stride_) * std::size_t(height);
    data_ = static_cast<std::uint8_t*>(std::aligned_alloc(kAlign, bytes));
    if (data_ == nullptr) throw std::bad_alloc();
    if (cleared) std::memset(data_, 0, bytes);
}

PixelBuffer::~PixelBuffer() { std::free(data_); }

std::shared_ptr<PixelBuffer> PixelBuffer::make(int width, int height) {
    return std::shared_ptr<PixelBuffer>(new PixelBuffer(width, height, true));
}

std::uint32_t PixelBuffer::at(int x, int y) const {
    assert(x >= 0 && x < width_ && y >= 0 && y < height_);
    return pixels(y)[x];
}

void PixelBuffer::clear() { std::memset(data_, 0, std::size_t(stride_) * std::size_t(height_)); }

void PixelBuffer::fill(std::uint32_t argb) {
    for (int y = 0; y < height_; ++y) std::fill_n(pixels(y), width_, argb);
}

std::shared_ptr<PixelBuffer> PixelBuffer::clone() const {
    auto copy = make(width_, height_);
    std::memcpy(copy->data_, data_, std::size_t(stride_) * std::size_t(height_));
    return copy;
}

void PixelBuffer::copyFrom(const PixelBuffer& other) {
    const int w = std::min(width_, other.width_);
    const int h = std::min(height_, other.height_);
    for (int y = 0; y < h; ++y) std::memcpy(row(y), other.row(y), std::size_t(w) * 4);
}

PixelBufferPool::PixelBufferPool(int width, int height, std::size_t keep)
    : width_(width), height_(height), keep_(keep) {
    if (width <= 0 || height <= 0)
        throw MediaError("invalid picture size " + std::to_string(width) + "×" + std::to_string(height));
}

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(int width, int height, std::size_t keep) {
    return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height, keep));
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
    // every taker overwrites it or clears it itself, and a source whose shown part changes size
    // with every frame of a zoom makes a new buffer for every frame.
    if (!buffer) buffer.reset(new PixelBuffer(width_, height_, false));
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
    std::unique_ptr<PixelBuffer> owned(buffer);
    std::lock_guard lock(mutex_);
    if (idle_.size() < keep_) idle_.push_back(std::move(owned));
}

}  // namespace cvl
