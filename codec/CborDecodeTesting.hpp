// Test support for the typed decoders: tables of input bytes with the expected value or message
// and the bytes consumed, checked over every split of the input into chunks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/GetTRun.hpp"
#include "codec/GetTTesting.hpp"

namespace zarn::codec::testing {

// Bytes from hex text; spaces are ignored ("1b 7f ff").
inline Bytes hexBytes(std::string_view text) {
  std::vector<std::uint8_t> v;
  int hi = -1;
  for (char ch : text) {
    int d = ch >= '0' && ch <= '9'   ? ch - '0'
            : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
            : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                     : -1;
    if (d < 0) continue;
    if (hi < 0) {
      hi = d;
    } else {
      v.push_back(static_cast<std::uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  return Bytes::adopt(std::move(v));
}

// The fixed texts the decoders fail with, spelled out here so that tests check them exactly.
inline std::string majorMsg(int expected, int got) {
  return "Invalid CBOR major type (expected " + std::to_string(expected) + ", got " +
         std::to_string(got) + ")";
}
inline std::string auxMsg(int a) {
  return "Invalid auxiliary value for CBOR header (must be <28 or ==31, got " + std::to_string(a) + ")";
}
inline std::string intMajorMsg(int got) {
  return "Expected major tag 0 or 1 when parsing integer value (got " + std::to_string(got) + ")";
}

// One row of a decoder table. `ok`: the decoder yields `text` as its (rendered) value; otherwise
// it fails with the message `text`. `consumed` counts the bytes the decoder takes from the whole
// input (the rest must come back as leftover). A `consumed` of -1 means the input ends before
// the decoder is done.
struct DecodeCase {
  std::string input;
  bool ok;
  std::string text;
  std::int64_t consumed;
};

inline constexpr std::int64_t kNeedsMore = -1;

inline DecodeCase yields(std::string input, std::string value, std::int64_t consumed) {
  return {std::move(input), true, std::move(value), consumed};
}
inline DecodeCase fails(std::string input, std::string message, std::int64_t consumed) {
  return {std::move(input), false, std::move(message), consumed};
}
inline DecodeCase needsMore(std::string input) { return {std::move(input), false, kEndOfInputMessage, kNeedsMore}; }

// Checks one row over every split of its input: the same value or message, the same leftover,
// and a count of the final chunk consistent with the bytes consumed. `makeParser()` gives a
// fresh parser (with fresh visitor state) for every run; its value must render as a string.
template <class Make>
void checkCase(const Make& makeParser, const DecodeCase& c) {
  Bytes input = hexBytes(c.input);
  for (const auto& chunks : everySplit(input)) {
    auto out = feedChunks(makeParser(), chunks);
    std::string where = "input " + c.input + " split " + describeSplit(chunks);
    if (c.ok) {
      ASSERT_TRUE(out.ok()) << where << ": failed with " << out.message;
      EXPECT_EQ(*out.value, c.text) << where;
    } else {
      ASSERT_FALSE(out.ok()) << where << ": yielded " << *out.value;
      EXPECT_EQ(out.message, c.text) << where;
    }
    if (c.consumed == kNeedsMore) continue;
    EXPECT_EQ(hex(out.leftover), hex(input.drop(static_cast<std::size_t>(c.consumed)))) << where;
    if (chunks.size() == 1) {
      EXPECT_EQ(out.lastConsumed, c.consumed) << where;
    }
  }
}

template <class Make>
void checkTable(const Make& makeParser, const std::vector<DecodeCase>& table) {
  for (const DecodeCase& c : table) checkCase(makeParser, c);
}

}  // namespace zarn::codec::testing
