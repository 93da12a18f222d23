#include "media/PixelBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "base/MediaError.h"

namespace cvl {
namespace {

TEST(PixelBuffer, RowsAreAlignedAndStartTransparent) {
    for (int width : {1, 15, 16, 17, 1919, 1920}) {
        auto buffer = PixelBuffer::make(width, 3);
        EXPECT_EQ(buffer->stride() % 64, 0) << width;
        EXPECT_GE(buffer->stride(), width * 4) << width;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer->row(2)) % 64, 0u) << width;
        EXPECT_EQ(buffer->at(width - 1, 2), 0u);
    }
}

TEST(PixelBuffer, RejectsImpossibleSizes) {
    EXPECT_THROW(PixelBuffer::make(0, 10), MediaError);
    EXPECT_THROW(PixelBuffer::make(10, -1), MediaError);
    EXPECT_THROW(PixelBuffer::make(100000, 10), MediaError);
}

TEST(PixelBuffer, CloneIsIndependent) {
    auto a = PixelBuffer::make(4, 4);
    a->fill(0xff102030u);
    auto b = a->clone();
    a->pixels(1)[1] = 0;
    EXPECT_EQ(b->at(1, 1), 0xff102030u);
    EXPECT_EQ(a->at(1, 1), 0u);
}

// The encoders' 4:2:0: three planes that do not overlap, the chroma ones rounded up at odd sizes,
// every row aligned; new and cleared buffers are black, clones keep every plane.
TEST(PixelBuffer, Yuv420HasThreeAlignedPlanesAndStartsBlack) {
    for (const auto& [w, h] : {std::pair{1, 1}, std::pair{17, 9}, std::pair{1920, 1080}, std::pair{63, 2}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        auto b = PixelBuffer::make(w, h, PixelFormat::yuv420);
        ASSERT_EQ(b->planeCount(), 3);
        EXPECT_EQ(b->planeWidth(1), (w + 1) / 2);
        EXPECT_EQ(b->planeHeight(2), (h + 1) / 2);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->plane(i)) % 64, 0u) << i;
            EXPECT_EQ(b->planeStride(i) % 64, 0) << i;
            EXPECT_GE(b->planeStride(i), b->planeWidth(i)) << i;
        }
        EXPECT_GE(b->plane(1), b->plane(0) + b->planeStride(0) * h);
        EXPECT_GE(b->plane(2), b->plane(1) + b->planeStride(1) * b->planeHeight(1));
        const int lastY = (h - 1) * int(b->planeStride(0)) + w - 1;
        const int lastC = (b->planeHeight(2) - 1) * int(b->planeStride(2)) + b->planeWidth(2) - 1;
        EXPECT_EQ(b->plane(0)[lastY], 16);
        EXPECT_EQ(b->plane(1)[0], 128);
        EXPECT_EQ(b->plane(2)[lastC], 128);

        b->plane(2)[lastC] = 7;
        b->plane(0)[lastY] = 9;
        auto copy = b->clone();
        EXPECT_EQ(copy->format(), PixelFormat::yuv420);
        EXPECT_EQ(copy->plane(2)[lastC], 7);
        EXPECT_EQ(copy->plane(0)[lastY], 9);
        b->clear();
        EXPECT_EQ(b->plane(2)[lastC], 128);
        EXPECT_EQ(b->plane(0)[lastY], 16);
    }
    auto pool = PixelBufferPool::make(33, 17, 2, PixelFormat::yuv420);
    auto a = pool->acquire();
    EXPECT_EQ(a->format(), PixelFormat::yuv420);
    EXPECT_EQ(a->planeHeight(1), 9);
}

TEST(PixelBufferPool, ReusesReturnedBuffersUpToItsKeepLimit) {
    auto pool = PixelBufferPool::make(64, 32, 2);
    const PixelBuffer* handedOut[3] = {};
    {
        auto a = pool->acquire();
        auto b = pool->acquire();
        auto c = pool->acquire();
        handedOut[0] = a.get();
        handedOut[1] = b.get();
        handedOut[2] = c.get();
    }
    EXPECT_EQ(pool->idleCount(), 2u);
    auto again = pool->acquire();
    auto again2 = pool->acquire();
    auto wasHandedOut = [&](const PixelBuffer* p) {
        return p == handedOut[0] || p == handedOut[1] || p == handedOut[2];
    };
    EXPECT_TRUE(wasHandedOut(again.get()));
    EXPECT_TRUE(wasHandedOut(again2.get()));
    EXPECT_EQ(pool->idleCount(), 0u);
}

// Pictures whose size changes every frame (a zoom) reuse idle memory that holds them: the
// smallest that does, with the rows laid out for the new width.
TEST(PixelBufferPool, SizedBuffersReuseTheSmallestIdleMemoryThatHoldsThem) {
    auto pool = PixelBufferPool::make(64, 64, 4);
    const std::uint8_t* small = nullptr;
    const std::uint8_t* large = nullptr;
    {
        auto a = pool->acquire(40, 40);
        auto b = pool->acquire(200, 100);
        small = a->data();
        large = b->data();
    }
    struct Case {
        int width, height;
        bool reused;
        const std::uint8_t* const* memory;
    };
    const Case cases[] = {
        {40, 40, true, &small},    // the same size again
        {16, 90, true, &small},    // another shape in fewer bytes
        {120, 80, true, &large},   // too big for the small one
        {180, 110, true, &large},  // within the room new memory gets to spare
        {400, 300, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        auto buffer = pool->acquire(c.width, c.height);
        EXPECT_EQ(buffer->width(), c.width);
        EXPECT_EQ(buffer->height(), c.height);
        EXPECT_EQ(buffer->stride(), PixelBuffer::strideFor(c.width));
        if (c.reused) {
            EXPECT_EQ(buffer->data(), *c.memory);
        } else {
            EXPECT_NE(buffer->data(), small);
            EXPECT_NE(buffer->data(), large);
        }
        buffer->fill(0xff000000u);  // every row within its memory (the sanitiser build checks)
        EXPECT_EQ(buffer->at(c.width - 1, c.height - 1), 0xff000000u);
    }
}

TEST(PixelBufferPool, BuffersOutliveTheirPool) {
    auto pool = PixelBufferPool::make(8, 8);
    auto buffer = pool->acquire();
    pool.reset();
    buffer->fill(0xffffffffu);  // must still be valid memory; freed on release without the pool
    EXPECT_EQ(buffer->at(7, 7), 0xffffffffu);
}

}  // namespace
}  // namespace cvl
