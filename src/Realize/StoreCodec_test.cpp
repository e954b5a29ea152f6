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
using PairCodec = IncrementalStoreCodec<Pair>;
using PairStore = Store<jobs::IOContext, StoreCodecs<PairCodec, PairCodec, PairCodec>>;

using Dir = testing::TempDir;

void roundTrip(const PairStore& s) {
  for (Pair p : {Pair{{1}, {2}}, Pair{{1000000}, {0}}}) {
    vorl::PlanID id = s.storePlan.assocPut(valueSource<vorl::PlanID>(p))();
    EXPECT_EQ(s.storePlan.assocGet(id, codec::buildHylo<Pair>())(), p);
  }
}

TEST(StoreCodec, RecordsRoundTripLocallyAndThroughTheStandIn) {
  Dir d;
  roundTrip(localStore<StoreCodecs<PairCodec, PairCodec, PairCodec>>(jobs::ioMonadAsync, d.path));
  ::setenv("ZARN_FAKE_STORE_DIR", d.path.c_str(), 1);
  ::setenv("ZARN_FAKE_STORE_MODE", "ok", 1);
  roundTrip(programStore<StoreCodecs<PairCodec, PairCodec, PairCodec>>(
      jobs::ioMonadAsync, std::string(ZARN_BINARY_DIR) + "/src/Realize/FakeStore"));
  ::unsetenv("ZARN_FAKE_STORE_DIR");
}

TEST(StoreCodec, StoredBytesAreTheEncodingAndDamageIsCaught) {
  Dir d;
  auto s = localStore<StoreCodecs<PairCodec, PairCodec, PairCodec>>(jobs::ioMonadAsync, d.path);
  vorl::MetaID id = s.storeMeta.assocPut(valueSource<vorl::MetaID>(Pair{{3}, {4}}))();
  std::string file = d.path + "/meta/" + vorl::encodeBase64Text(id.digest);
  std::ifstream in(file, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(bytes, std::string("\x82\x03\x04", 3));
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string("\x82\x03\x05", 3);
  EXPECT_THROW(s.storeMeta.assocGet(id, codec::buildHylo<Pair>())(), HashMismatchError);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string("\x82\x03", 2);
  EXPECT_THROW(s.storeMeta.assocGet(id, codec::buildHylo<Pair>())(), InvalidFormat);
}

}  // namespace
}  // namespace zarn::realize
