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

std::size_t PixelBuffer::bytesFor(int width, int height) { return std::size_t(strideFor(width)) * std::size_t(height); }

PixelBuffer::PixelBuffer(int width, int height, bool cleared, std::size_t capacity)
    : width_(width), height_(height), stride_(strideFor(width)), capacity_(0), data_(nullptr) {
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
        throw MediaError("invalid picture size " + std::to_string(width) + "×" + std::to_string(height));
    const std::size_t bytes = bytesFor(width, height);
    // aligned_alloc wants a multiple of the alignment.
    capacity_ = (std::max(bytes, capacity) + kAlign - 1) / kAlign * kAlign;
    data_ = static_cast<std::uint8_t*>(std::aligned_alloc(kAlign, capacity_));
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
    // every taker overwrites it or clears it itself.
    if (!buffer) buffer.reset(new PixelBuffer(width_, height_, false));
    return handOut(std::move(buffer));
}

std::shared_ptr<PixelBuffer> PixelBufferPool::acquire(int width, int height) {
    const std::size_t bytes = PixelBuffer::bytesFor(std::max(width, 1), std::max(height, 1));
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard lock(mutex_);
        auto best = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it)
            if ((*it)->capacity_ >= bytes && (best == idle_.end() || (*it)->capacity_ < (*best)->capacity_)) best = it;
        if (best != idle_.end()) {
            buffer = std::move(*best);
            idle_.erase(best);
        }
    }
    if (buffer && width > 0 && height > 0 && width <= 16384 && height <= 16384) {
        buffer->width_ = width;
        buffer->height_ = height;
        buffer->stride_ = PixelBuffer::strideFor(width);
    } else {
        buffer.reset(new PixelBuffer(width, height, false, bytes + bytes / 8));
    }
    return handOut(std::move(buffer));
}

std::shared_ptr<PixelBuffer> PixelBufferPool::handOut(std::unique_ptr<PixelBuffer> buffer) {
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
    if (idle_.size() < keep_) {
        idle_.push_back(std::move(owned));
        return;
    }
    // Full: a bigger buffer replaces the smallest idle one, which fits fewer of the sizes to come.
    auto smallest = std::min_element(idle_.begin(), idle_.end(),
                                     [](const auto& a, const auto& b) { return a->capacity_ < b->capacity_; });
    if (smallest != idle_.end() && (*smallest)->capacity_ < owned->capacity_) std::swap(*smallest, owned);
}

}  // namespace cvl
