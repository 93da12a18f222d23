#pragma once
// The one image type of the program: 8-bit premultiplied BGRA (bytes B, G, R, A in memory; on
// little-endian machines a uint32_t reads 0xAARRGGBB), rows top to bottom, each row starting on a
// 64-byte boundary so row loops vectorise. Decoders, the renderer, the compositor and the writer
// all hand these around.
//
// A buffer may instead hold the movie encoders' own format (PixelFormat::yuv420): a frame an
// export composes goes to the encoder as it is, without a full-size BGRA copy on the way. Only
// the plane accessors apply to it; everything that works on pixels expects BGRA.
//
// Buffers that cross threads travel as std::shared_ptr<const PixelBuffer>; whoever needs to change
// one clones it. Buffers from a PixelBufferPool go back to the pool when their last owner lets go,
// so steady-state recording and export allocate nothing per frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace cvl {

enum class PixelFormat {
    bgra,  // premultiplied BGRA, one plane
    // Planes Y, Cb, Cr of 8 bits, the chroma planes half the width and height (rounded up), each
    // sample standing for the 2 x 2 pixels it covers; limited-range BT.709, as movies are encoded.
    yuv420,
};

class PixelBuffer {
public:
    // A cleared buffer (transparent black; black for yuv420) of its own, outside any pool. Sizes
    // must be positive.
    static std::shared_ptr<PixelBuffer> make(int width, int height, PixelFormat format = PixelFormat::bgra);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    PixelFormat format() const { return format_; }
    // Bytes from one row to the next; a multiple of 64, at least width * 4 (of the Y plane: at
    // least width, for yuv420).
    std::ptrdiff_t stride() const { return stride_; }

    // The planes: one for BGRA (the rows above), three for yuv420 (Y, Cb, Cr), each row starting
    // on a 64-byte boundary.
    int planeCount() const { return format_ == PixelFormat::bgra ? 1 : 3; }
    std::uint8_t* plane(int i) { return data_ + planeOffset(i); }
    const std::uint8_t* plane(int i) const { return data_ + planeOffset(i); }
    std::ptrdiff_t planeStride(int i) const { return i == 0 ? stride_ : chromaStride_; }
    int planeWidth(int i) const { return i == 0 ? width_ : (width_ + 1) / 2; }
    int planeHeight(int i) const { return i == 0 ? height_ : (height_ + 1) / 2; }

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::uint8_t* row(int y) { return data_ + y * stride_; }
    const std::uint8_t* row(int y) const { return data_ + y * stride_; }
    std::uint32_t* pixels(int y) { return reinterpret_cast<std::uint32_t*>(row(y)); }
    const std::uint32_t* pixels(int y) const { return reinterpret_cast<const std::uint32_t*>(row(y)); }

    // Premultiplied BGRA of one pixel as 0xAARRGGBB; no bounds check beyond a debug assert.
    std::uint32_t at(int x, int y) const;

    void clear();                   // transparent black (black for yuv420)
    void fill(std::uint32_t argb);  // premultiplied 0xAARRGGBB; BGRA only
    std::shared_ptr<PixelBuffer> clone() const;
    // Copies min(width, height) of the other buffer's pixels into this one, from the top left;
    // BGRA only.
    void copyFrom(const PixelBuffer& other);

    static std::ptrdiff_t strideFor(int width);

private:
    friend class PixelBufferPool;
    // `capacity`: bytes to allocate, at least the size's own (0 for exactly that).
    PixelBuffer(int width, int height, bool cleared, std::size_t capacity = 0,
                PixelFormat format = PixelFormat::bgra);
    static std::size_t bytesFor(int width, int height, PixelFormat format = PixelFormat::bgra);
    void setSize(int width, int height);
    std::size_t planeOffset(int i) const {
        return i == 0 ? 0 : std::size_t(stride_) * std::size_t(height_) +
                                std::size_t(i - 1) * std::size_t(chromaStride_) * std::size_t((height_ + 1) / 2);
    }

    int width_;
    int height_;
    PixelFormat format_;
    std::ptrdiff_t stride_;
    std::ptrdiff_t chromaStride_ = 0;
    std::size_t capacity_;
    std::uint8_t* data_;
};

// Recycles buffers of one size. acquire() hands out a buffer whose contents are undefined (whatever
// was last drawn into it, or, when it is new, whatever the memory held; callers that need a clean
// slate call clear()); at most `keep` idle buffers are
// held. The pool may be destroyed while buffers are still out; they are then simply freed.
// Thread-safe.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    static std::shared_ptr<PixelBufferPool> make(int width, int height, std::size_t keep = 8,
                                                 PixelFormat format = PixelFormat::bgra);

    std::shared_ptr<PixelBuffer> acquire();
    // A buffer of another size, made from the smallest idle buffer whose memory holds it when there
    // is one, for pictures whose size changes from frame to frame (a source shown at the size a
    // zoom gives it): they would otherwise need a pool, and new memory, for every frame. New
    // buffers get some room to spare for a size that keeps growing. A pool is used with one form
    // of acquire or the other: acquire() hands out idle buffers as they are.
    std::shared_ptr<PixelBuffer> acquire(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    PixelFormat format() const { return format_; }
    std::size_t idleCount() const;

private:
    PixelBufferPool(int width, int height, std::size_t keep, PixelFormat format);
    void giveBack(PixelBuffer* buffer);
    std::shared_ptr<PixelBuffer> handOut(std::unique_ptr<PixelBuffer> buffer);

    const int width_;
    const int height_;
    const std::size_t keep_;
    const PixelFormat format_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<PixelBuffer>> idle_;
};

}  // namespace cvl
