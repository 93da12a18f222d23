#include "media/PixelBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "media/MediaError.h"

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
