// The store over real codecs: a record of two numbers with the generic record codec.
#include "src/Realize/StoreCodec.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "codec/GenericCodecTesting.hpp"
#include "src/Realize/StoreProgram.hpp"
#include "src/Realize/StoreTesting.hpp"

namespace zarn::realize {
namespace {

// A record of two numbers, with the generic record codec, from the codec library's fixtures.
using codec::testing::Num;
using Pair = codec::testing::Two;
namespace fs = std::filesystem;

using Dir = testing::TempDir;

// The visitor rebuilds the record, so `assocGet` with this decoder yields a `Pair` that can be
// compared with the one stored.
auto pairDecoder() { return incrementalDecoder<Pair>(codec::buildHylo<Pair>()); }

void roundTrip(const Store& s) {
  for (Pair p : {Pair{{1}, {2}}, Pair{{1000000}, {0}}}) {
    vorl::PlanID id = putValue(s.storePlan, p);
    // The get hashes the bytes the decoder consumed and compares that digest with `id` before it
    // yields anything, so reaching the comparison also shows that the put returned the matching
    // id.
    EXPECT_EQ(s.storePlan.assocGet(id, pairDecoder()), p);
  }
}

TEST(StoreCodec, RecordsRoundTripLocallyAndThroughTheStandIn) {
  Dir d;
  roundTrip(localStore(d.path));
  ::setenv("ZARN_FAKE_STORE_DIR", d.path.c_str(), 1);
  ::setenv("ZARN_FAKE_STORE_MODE", "ok", 1);
  roundTrip(programStore(testing::kProgram));
  ::unsetenv("ZARN_FAKE_STORE_DIR");
}

TEST(StoreCodec, StoredBytesAreTheEncodingAndDamageIsCaught) {
  Dir d;
  Store s = localStore(d.path);
  vorl::MetaID id = putValue(s.storeMeta, Pair{{3}, {4}});
  // The object's file is named by its digest's text, so the test can reach the stored bytes
  // without the store's checks.
  std::string file = d.path + "/meta/" + vorl::encodeBase64Text(id.digest);
  std::ifstream in(file, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(bytes, std::string("\x82\x03\x04", 3));
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string("\x82\x03\x05", 3);
  // With a last byte of 5 the bytes still decode, as the pair 3 and 5; it is `checkDigest` that
  // refuses them.
  EXPECT_THROW(s.storeMeta.assocGet(id, pairDecoder()), HashMismatchError);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string("\x82\x03", 2);
  // Two bytes end before the second number, so `decodeHandle` raises before any digest is
  // compared.
  EXPECT_THROW(s.storeMeta.assocGet(id, pairDecoder()), InvalidFormat);
}

}  // namespace
}  // namespace zarn::realize
