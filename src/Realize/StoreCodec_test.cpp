// The store over real codecs: a record of two numbers with the generic record codec.
#include "src/Realize/StoreCodec.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "codec/CborHeader.hpp"
#include "codec/GenericCodec.hpp"
#include "codec/HyloLeaf.hpp"
#include "src/Realize/StoreProgram.hpp"
#include "src/Realize/StoreTesting.hpp"

namespace zarn::realize::codectest {
struct Num {
  std::int64_t v = 0;
  friend bool operator==(const Num&, const Num&) = default;
};
struct Pair {
  Num a;
  Num b;
  friend bool operator==(const Pair&, const Pair&) = default;
};
}  // namespace zarn::realize::codectest

namespace zarn::codec {
using realize::codectest::Num;
using realize::codectest::Pair;
template <>
struct HasHylo<Num> : SimpleHasHylo<Num> {};
template <>
struct Incremental<Num> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return bindGetT(expectHeader(0), [cb = v.callback](std::optional<std::int64_t> n) {
      return liftGetT(cb(Num{n.value_or(0)}));
    });
  }
  static SimpleHylo<Num, Unit> encodeIncremental(const ChunkConsumer& c) {
    return {[c](Num n) { return c(renderCborHeader(0, n.v)); }};
  }
};
template <>
struct Generic<Pair> : Record<Pair, &Pair::a, &Pair::b> {};
template <>
struct Incremental<Pair> : GenericIncremental<Pair> {};
}  // namespace zarn::codec

namespace zarn::realize {
namespace {

using codectest::Num;
using codectest::Pair;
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
