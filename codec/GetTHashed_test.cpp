#include "codec/GetTHashed.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "codec/CborHeader.hpp"
#include "codec/GetTBytes.hpp"
#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::bytesOf;
using testing::feedChunks;
using testing::hex;

// The digest computed apart, by OpenSSL's one-shot function.
Sha2_256 referenceDigest(const Bytes& b) {
  Sha2_256 d;
  SHA256(b.data(), b.size(), d.bytes.data());
  return d;
}

// A byte string item: its header and payload.
auto byteString() {
  return bindGetT(expectHeader(2), [](std::optional<std::int64_t> n) { return liftCerealGet(getBytes(*n)); });
}

TEST(RunGetTHashed, DigestsExactlyTheConsumedBytesUnderEverySplit) {
  // The object, then the start of the next message, which must not enter the digest.
  Bytes object = bytesOf({0x45, 1, 2, 3, 4, 5});
  Bytes input = testing::concat({object, bytesOf({0x82, 0x01})});
  testing::forEverySplit(runGetTHashed(byteString()), input, [&](const auto& out, const std::string& split) {
    SCOPED_TRACE(split);
    ASSERT_TRUE(out.ok()) << out.message;
    EXPECT_EQ(hex(Bytes::copy(out.value->first.bytes.data(), 32)), hex(Bytes::copy(referenceDigest(object).bytes.data(), 32)));
    EXPECT_EQ(hex(out.value->second), "0102030405");
    EXPECT_EQ(hex(out.leftover), "8201");
  });
}

TEST(RunGetTHashed, EdgeCounts) {
  Sha2_256 emptyDigest = referenceDigest(Bytes());
  // Consuming nothing gives the digest of no bytes.
  auto none = feedChunks(runGetTHashed(pureGetT(1)), {bytesOf({1, 2})});
  EXPECT_EQ(none.value->first, emptyDigest);
  EXPECT_EQ(none.lastConsumed, 0);
  // An empty chunk before the object adds nothing.
  auto afterEmpty = feedChunks(runGetTHashed(liftCerealGet(getUInt8)), {Bytes(), bytesOf({7})});
  EXPECT_EQ(afterEmpty.value->first, referenceDigest(bytesOf({7})));
  // A parser whose Done claims more than its chunk hashes the whole chunk.
  GetT<int> greedy([](const Bytes& c) -> ResultT<int> { return Done<int>{100, c.drop(c.size()), 1}; });
  auto r = runGetTHashed(greedy);
  auto res = runParser(r, bytesOf({1, 2, 3}));
  EXPECT_EQ(std::get<0>(res).value.first, referenceDigest(bytesOf({1, 2, 3})));
}

TEST(RunGetTHashed, FailuresPassThroughUnchanged) {
  auto out = feedChunks(runGetTHashed(byteString()), {bytesOf({0x43, 1}), bytesOf({0x02})});
  EXPECT_EQ(out.message, kEndOfInputMessage);
  auto bad = feedChunks(runGetTHashed(byteString()), {bytesOf({0x45}), bytesOf({1})});
  EXPECT_FALSE(bad.ok());
  auto wrong = feedChunks(runGetTHashed(byteString()), {bytesOf({0x01, 0x02})});
  EXPECT_EQ(wrong.message, "Invalid CBOR major type (expected 2, got 0)");
  EXPECT_EQ(wrong.lastConsumed, 1);
  EXPECT_EQ(hex(wrong.leftover), "02");
}

TEST(RunGetTHashed, EachRunHasItsOwnDigest) {
  auto p = runGetTHashed(liftCerealGet(getUInt16BE));
  auto a = feedChunks(p, {bytesOf({1}), bytesOf({2})});
  auto b = feedChunks(p, {bytesOf({1, 2})});
  EXPECT_EQ(a.value->first, b.value->first);
  EXPECT_EQ(a.value->first, referenceDigest(bytesOf({1, 2})));
}

TEST(Sha256, MatchesTheReferenceOverPieces) {
  Sha256 h;
  h.update(bytesOf({'a', 'b'}));
  h.update(Bytes());
  h.update(bytesOf({'c'}));
  EXPECT_EQ(h.finish(), referenceDigest(bytesOf({'a', 'b', 'c'})));
}

}  // namespace
}  // namespace zarn::codec
