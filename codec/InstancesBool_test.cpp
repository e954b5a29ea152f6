/*
 * Feeds the boolean decoder accepted and refused bytes, then checks the bool codec's encoder,
 * round trips and tag settings. The decoder tests pass a callback that counts, which separates a
 * byte that was merely consumed from a value that was delivered. The codec tests use the shared
 * helpers, which record encoded chunks and decode them under every split.
 */
#include "codec/InstancesBool.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::bytesOf;
using testing::hex;
using testing::encodeChunks;
using testing::expectRoundTrip;

// A callback that counts its calls and yields the boolean it was given.
auto countingCallback(int* calls) {
  // The count rises when the returned step is performed, not when the callback is called. The
  // counter is held by pointer and must outlive the decoder.
  return [calls](bool b) {
    return std::function<bool()>([calls, b] {
      ++*calls;
      return b;
    });
  };
}

TEST(GetCborBool, ReadsOneByteUnderEverySplit) {
  struct Case {
    Bytes input;
    bool value;
    const char* leftover;
  };
  const Case cases[] = {{bytesOf({0xf4}), false, ""},
                        {bytesOf({0xf5, 0x00}), true, "00"},
                        {bytesOf({0xf4, 0xf5}), false, "f5"}};
  for (const Case& c : cases) {
    int calls = 0;
    testing::forEverySplit(getCborBool(countingCallback(&calls)), c.input,
                           [&](const auto& out, const std::string& split) {
                             ASSERT_TRUE(out.ok()) << split << ": " << out.message;
                             EXPECT_EQ(*out.value, c.value) << split;
                             EXPECT_EQ(hex(out.leftover), c.leftover) << split;
                           });
  }
}

TEST(GetCborBool, CountsOnlyTheChunkFedLast) {
  int calls = 0;
  // The empty chunk makes the decoder wait once. From the second it takes 0xf5 and leaves 0x01, so
  // one byte counts as consumed.
  auto r = testing::feedChunks(getCborBool(countingCallback(&calls)),
                               {Bytes(), bytesOf({0xf5, 0x01})});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.partials, 1);
  EXPECT_EQ(r.lastConsumed, 1);
  EXPECT_EQ(calls, 1);
}

TEST(GetCborBool, RefusesEveryOtherByteAfterConsumingIt) {
  // 0xf8 0x14 and 0xf8 0x15 spell false and true as two-byte simple values (20 and 21), and 0xc6
  // 0xf5 is a tagged true. They fail on the first byte, leaving the second unread.
  const Bytes inputs[] = {bytesOf({0xf6}), bytesOf({0xf7}), bytesOf({0x00}),
                          bytesOf({0x01}), bytesOf({0xf8, 0x14}), bytesOf({0xf8, 0x15}),
                          bytesOf({0xc6, 0xf5}), bytesOf({0xf3})};
  for (const Bytes& in : inputs) {
    int calls = 0;
    auto r = testing::feedChunks(getCborBool(countingCallback(&calls)), {in});
    EXPECT_EQ(r.message, kInvalidBoolMessage) << hex(in);
    EXPECT_EQ(r.lastConsumed, 1) << hex(in);
    EXPECT_EQ(hex(r.leftover), hex(in.drop(1))) << hex(in);
    EXPECT_EQ(calls, 0) << hex(in);
  }
}

// ---- The codec record

TEST(BoolCodec, OneSharedByteEachWay) {
  expectRoundTrip(false, "f4");
  expectRoundTrip(true, "f5");
  auto f = encodeChunks(false);
  auto t = encodeChunks(true);
  ASSERT_EQ(f.size(), 1u);
  ASSERT_EQ(t.size(), 1u);
  // Equal addresses, not just equal bytes, show that the shared chunk itself is handed over.
  EXPECT_EQ(f[0].data(), cborFalseChunk().data());
  EXPECT_EQ(t[0].data(), cborTrueChunk().data());
}

TEST(BoolCodec, DefaultTagSettings) {
  EXPECT_EQ(tagOffsetEncode<bool>(0), 6);
  EXPECT_EQ(tagOffsetEncode<bool>(1), 7);
  EXPECT_EQ(tagOffsetDecode<bool>(6), 0);
  EXPECT_FALSE(alwaysTagged<bool>());
}

}  // namespace
}  // namespace zarn::codec
