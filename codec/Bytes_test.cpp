/*
 * Checks that slices point into the storage they came from, clamp to its end and keep it alive,
 * and that ordering compares bytes as unsigned.
 */
#include "codec/Bytes.hpp"

#include <gtest/gtest.h>

using zarn::codec::Bytes;

TEST(Bytes, SlicesShareStorageAndClamp) {
  Bytes b = Bytes::copy("hello world");
  Bytes w = b.slice(6, 100);
  EXPECT_EQ(w.view(), "world");
  EXPECT_EQ(w.data(), b.data() + 6);
  EXPECT_TRUE(b.drop(50).empty());
  EXPECT_EQ(b.take(5).view(), "hello");
}

TEST(Bytes, SliceOutlivesOriginal) {
  Bytes tail;
  {
    Bytes b = Bytes::adopt(std::string("abcdef"));
    tail = b.drop(3);
  }
  EXPECT_EQ(tail.view(), "def");
}

TEST(Bytes, OrderIsUnsignedWithPrefixFirst) {
  struct Case { std::string a, b; int want; };
  // With signed bytes "\x80" would be -128 and sort before "\x7f", so that row fails under a
  // signed comparison.
  const Case cases[] = {
      {"", "", 0}, {"", "a", -1}, {"ab", "a", 1}, {"\x7f", "\x80", -1}, {"\xff", "\x01\x02", 1},
  };
  for (const auto& c : cases) {
    auto r = Bytes::copy(c.a) <=> Bytes::copy(c.b);
    int got = r < 0 ? -1 : r > 0 ? 1 : 0;
    EXPECT_EQ(got, c.want) << c.a << " vs " << c.b;
  }
}
