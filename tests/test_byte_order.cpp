/*
 * Checks byte_order's little-endian loads and stores at 16 and 32 bits, at a buffer's start and at
 * an offset given as a subspan, with bytes above 0x7F among them.
 */
#include <gtest/gtest.h>

#include "common/byte_order.hpp"

TEST(ByteOrder, ReadsAndWritesLittleEndianAtEveryWidth) {
    const std::uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x04, 0xF5, 0xF6, 0xF7, 0xF8};
    EXPECT_EQ(byte_order::load_le16(bytes), 0x0201);
    EXPECT_EQ(byte_order::load_le16(std::span(bytes).subspan(4)), 0xF6F5);
    EXPECT_EQ(byte_order::load_le32(bytes), 0x04030201u);
    EXPECT_EQ(byte_order::load_le32(std::span(bytes).subspan(4)), 0xF8F7F6F5u);
    std::uint8_t out[8] = {};
    byte_order::store_le16(out, 0x0201);
    byte_order::store_le32(std::span(out).subspan(4), 0xF8F7F6F5u);
    // Bytes 2 and 3 stay zero: the 16-bit store writes only bytes 0 and 1, and the 32-bit store
    // only bytes 4 to 7.
    const std::uint8_t expected[8] = {0x01, 0x02, 0, 0, 0xF5, 0xF6, 0xF7, 0xF8};
    EXPECT_TRUE(std::equal(out, out + 8, expected));
}
