// Test support for the codecs of the base types and containers (Instances*.hpp): encoding
// into recorded chunks, and round trips and failures under every split of the input.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/GetTTesting.hpp"
#include "codec/Hylo.hpp"
#include "codec/Incremental.hpp"
#include "codec/IncrementalChunks.hpp"

namespace zarn::codec::testing {

// A consumer that records every chunk it is handed, when its step is performed.
inline ChunkConsumer recorder(std::vector<Bytes>& chunks) {
  return [&chunks](Bytes b) -> Step<Unit> {
    return [&chunks, b = std::move(b)] {
      chunks.push_back(b);
      return Unit{};
    };
  };
}

template <class T>
std::vector<Bytes> encodeChunks(const T& value) {
  std::vector<Bytes> chunks;
  performHylo(Incremental<T>::encodeIncremental(recorder(chunks)), value);
  return chunks;
}

template <class T>
std::string encodeHex(const T& value) {
  return hex(concat(encodeChunks(value)));
}

inline std::vector<std::string> hexChunks(const std::vector<Bytes>& chunks) {
  std::vector<std::string> out;
  for (const Bytes& c : chunks) out.push_back(hex(c));
  return out;
}

// The decoder of T that rebuilds values.
template <class T>
auto decoderOf() {
  return decodeIncremental<T>(buildHylo<T>());
}

// Encodes the value, compares the bytes, and decodes them back under every split of the input,
// with one byte after the item that must be left unread.
template <class T>
void expectRoundTrip(const T& value, const std::string& expectedHex) {
  std::string got = encodeHex(value);
  EXPECT_EQ(got, expectedHex);
  Bytes input = fromHex(got + "f6");
  testing::forEverySplit(decoderOf<T>(), input, [&](auto out, const std::string& split) {
    ASSERT_TRUE(out.ok()) << expectedHex << " " << split << ": " << out.message;
    EXPECT_TRUE(*out.value == value) << expectedHex << " " << split;
    EXPECT_EQ(hex(out.leftover), "f6") << expectedHex << " " << split;
  });
}

// Decodes the bytes as T under every split and expects the failure message.
template <class T>
void expectDecodeError(const std::string& inputHex, const std::string& message) {
  testing::forEverySplit(decoderOf<T>(), fromHex(inputHex), [&](auto out, const std::string& split) {
    EXPECT_EQ(out.message, message) << inputHex << " " << split;
  });
}

inline std::string repeatHex(const std::string& h, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += h;
  return out;
}

inline Bytes text(const std::string& s) { return Bytes::copy(s); }

}  // namespace zarn::codec::testing
