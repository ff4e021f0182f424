// The system's random bytes, for keys that an outsider must not guess.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "platform.h"

namespace {

TEST(RandomBytes, FillTheWholeBufferAndDifferEachTime) {
    // Long enough that a source giving a short read or a fixed pattern
    // shows: 64 KiB of zeros or two equal draws are no accident.
    for (size_t length : {size_t(0), size_t(1), size_t(16), size_t(65536)}) {
        std::vector<unsigned char> a(length + 1, 0), b(length + 1, 0);
        ASSERT_EQ(platform_random_bytes(a.data(), length), 0) << length;
        ASSERT_EQ(platform_random_bytes(b.data(), length), 0) << length;
        EXPECT_EQ(a[length], 0) << "wrote past the end at " << length;
        if (length >= 16) {
            EXPECT_NE(memcmp(a.data(), b.data(), length), 0) << length;
            size_t zeros = 0;
            for (size_t i = 0; i < length; i++) zeros += a[i] == 0;
            EXPECT_LT(zeros, length / 8 + 4) << length;
        }
    }
}

}  // namespace
