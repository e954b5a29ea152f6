#include "codec/CborItems.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "codec/CborHeader.hpp"
#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::bytesOf;
using testing::feedChunks;
using testing::hex;

// Items are unsigned integers (major type 0); the state collects them. The item 0x1c fails.
auto collect = [](std::vector<std::int64_t> s) {
  return fmapGetT(
      [s](std::optional<std::int64_t> v) {
        auto next = s;
        next.push_back(*v);
        return next;
      },
      expectHeader(0));
};
using Ints = std::vector<std::int64_t>;

TEST(CborItems, DefiniteAndIndefiniteRunsUnderEverySplit) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> count;
    Bytes input;
    std::optional<Ints> items;
    std::string message;
    std::string leftover;
  };
  constexpr auto indefinite = std::nullopt;
  std::vector<Case> cases = {
      {"count 0 reads nothing", 0, bytesOf({0x01}), Ints{}, "", "01"},
      {"count 2 leaves a following break", 2, bytesOf({0x01, 0x18, 0x20, 0xff}), Ints{1, 32}, "", "ff"},
      {"break at once", indefinite, bytesOf({0xff, 0x01}), Ints{}, "", "01"},
      {"two items then break", indefinite, bytesOf({0x01, 0x02, 0xff, 0x01}), Ints{1, 2}, "", "01"},
      {"a failing second item stops the loop", 3, bytesOf({0x01, 0x1c, 0x03}), std::nullopt,
       "Invalid auxiliary value for CBOR header (must be <28 or ==31, got 28)", "03"},
      {"failure inside an indefinite run", indefinite, bytesOf({0x05, 0x40, 0xff}), std::nullopt,
       "Invalid CBOR major type (expected 0, got 2)", "ff"},
      {"a negative count is refused", -1, bytesOf({0x01}), std::nullopt,
       "Invalid negative item count in CBOR header: -1", "01"},
  };
  for (const auto& c : cases) {
    testing::forEverySplit(getCborItems(c.count, Ints{}, collect), c.input, [&](const auto& out, const std::string& split) {
      SCOPED_TRACE(c.name + " split " + split);
      if (c.items) {
        ASSERT_TRUE(out.ok()) << out.message;
        EXPECT_EQ(*out.value, *c.items);
      } else {
        EXPECT_EQ(out.message, c.message);
      }
      EXPECT_EQ(hex(out.leftover), c.leftover);
    });
  }
}

TEST(CborItems, CountsOfTheLastChunk) {
  // The count of a failure covers the first item and the failing item's initial byte.
  auto fail = feedChunks(getCborItems(3, Ints{}, collect), {bytesOf({0x18, 0x07, 0x1c, 0x03})});
  EXPECT_EQ(fail.lastConsumed, 3);
  // A chunk ending right after an item: Partial; a next chunk beginning with the break ends
  // the sequence with a count of 1.
  auto resumed = feedChunks(getCborItems(std::nullopt, Ints{}, collect), {bytesOf({0x01}), bytesOf({0xff, 0x09})});
  EXPECT_EQ(resumed.partials, 1);
  EXPECT_EQ(resumed.lastConsumed, 1);
  EXPECT_EQ(*resumed.value, (Ints{1}));
  // Count 0 on an empty chunk is Done at once.
  auto zero = feedChunks(getCborItems(0, Ints{}, collect), {Bytes()});
  EXPECT_EQ(zero.partials, 0);
  EXPECT_TRUE(zero.ok());
}

TEST(CborItems, SkipBreak) {
  auto no = feedChunks(skipBreak(), {bytesOf({0x00, 0xff})});
  EXPECT_FALSE(*no.value);
  EXPECT_EQ(no.lastConsumed, 0);
  auto yes = feedChunks(skipBreak(), {Bytes(), bytesOf({0xff, 0x00})});
  EXPECT_TRUE(*yes.value);
  EXPECT_EQ(yes.partials, 1);
  EXPECT_EQ(hex(yes.leftover), "00");
}

TEST(CborItems, ManyItemsInOneChunkOrManyDoNotGrowTheStack) {
  // One definite array of 200,000 small integers, decoded whole and in 4 KiB chunks.
  const std::size_t n = 200000;
  std::vector<std::uint8_t> data = {0x9a, 0x00, 0x03, 0x0d, 0x40};
  for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(i % 24));
  Bytes all = Bytes::adopt(std::move(data));
  auto sum = [](std::int64_t s) {
    return fmapGetT([s](std::optional<std::int64_t> v) { return s + *v; }, expectHeader(0));
  };
  auto parser = bindGetT(expectHeader(4), [sum](std::optional<std::int64_t> count) {
    return getCborItems(count, std::int64_t{0}, sum);
  });
  std::int64_t expected = 0;
  for (std::size_t i = 0; i < n; ++i) expected += static_cast<std::int64_t>(i % 24);
  std::vector<Bytes> chunked;
  for (std::size_t i = 0; i < all.size(); i += 4096) chunked.push_back(all.slice(i, 4096));
  for (const auto& chunks : {std::vector<Bytes>{all}, chunked}) {
    auto out = feedChunks(parser, chunks);
    ASSERT_TRUE(out.ok()) << out.message;
    EXPECT_EQ(*out.value, expected);
  }
}

// Nested arrays decoded with a nesting mark on every element: deep input ends in an Error,
// never in a stack overflow.
GetT<int> nestedArrays() {
  return bindGetT(expectHeader(4), [](std::optional<std::int64_t> count) {
    return getCborItems(count, 0, [](int depth) {
      return fmapGetT([depth](int d) { return std::max(depth, d + 1); }, nestedGetT(nestedArrays()));
    });
  });
}

TEST(CborItems, DeepNestingEndsInAnError) {
  for (int depth : {kMaxNestingDepth, kMaxNestingDepth + 1, 100000}) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(depth), 0x81);
    data.push_back(0x80);
    auto out = feedChunks(nestedArrays(), {Bytes::adopt(std::move(data))});
    if (depth <= kMaxNestingDepth) {
      ASSERT_TRUE(out.ok()) << out.message;
      EXPECT_EQ(*out.value, depth);
    } else {
      EXPECT_EQ(out.message, kNestingTooDeepMessage);
    }
  }
}

}  // namespace
}  // namespace zarn::codec
