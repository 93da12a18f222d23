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

TEST(PixelBufferPool, BuffersOutliveTheirPool) {
    auto pool = PixelBufferPool::make(8, 8);
    auto buffer = pool->acquire();
    pool.reset();
    buffer->fill(0xffffffffu);  // must still be valid memory; freed on release without the pool
    EXPECT_EQ(buffer->at(7, 7), 0xffffffffu);
}

}  // namespace
}  // namespace cvl
