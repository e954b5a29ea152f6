/*
 * Checks the encoded bytes of always-tagged and recursive values, the nesting limit on decoding,
 * and the digest of a consumer that hashes what it hands on. Each round trip compares the hex
 * form, then decodes it again from differently split chunks with a spare byte behind it. The
 * hashing consumers all wrap one sink, so they share its log but keep separate digests.
 */
#include "codec/GenericCodec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/GenericCodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::decoder;
using testing::fromHex;
using testing::hex;
using testing::roundTrip;

TEST(GenericCodec, AlwaysTaggedTypesCarryExactlyOneTag) {
  // d90320 is the header of tag 800 (0x0320), and 82 opens the array of two fields.
  roundTrip(Planish{Num{1}, Num{2}}, "d90320820102");
  roundTrip(PlanishEmpty{}, "d9032080");
  roundTrip(AlwaysWrap{Empty{}}, "c680");
  roundTrip(AlwaysWrap{One{Num{7}}}, "c707");
  roundTrip(AlwaysWrap{Two{Num{1}, Num{2}}}, "c8820102");
}

TEST(GenericCodec, NestedAndRecursiveValues) {
  roundTrip(Tree{Leaf{}}, "c680");
  roundTrip(Tree{Num{3}}, "c803");
  // Lists are written indefinite, so each 9f needs its own ff; the two at the end close the inner
  // and the outer list.
  roundTrip(Tree{Node{{Tree{Leaf{}}, Tree{Node{{Tree{Num{1}}}}}}}}, "c79fc680c79fc801ffff");
}

TEST(GenericCodec, DeepRecursionEndsInAnError) {
  // Node [Node [ ... ]] nested far past the limit, in one chunk.
  std::string deep;
  // c7 selects Node and 81 opens a definite one-element list, which the decoder accepts although
  // the encoder writes 9f.
  for (int i = 0; i < 5000; ++i) deep += "c781";
  auto out = testing::feedChunks(decoder<Tree>(), {fromHex(deep + "c680")});
  EXPECT_EQ(out.message, kNestingTooDeepMessage);
}

TEST(HashingConsumer, DigestsEveryChunkHandedOn) {
  std::vector<std::string> passed;
  ChunkConsumer c = [&passed](Bytes b) -> Step<Unit> {
    return [&passed, b] {
      passed.push_back(hex(b));
      return Unit{};
    };
  };
  HashingConsumer h = hashingConsumer(c)();
  // The trailing call performs the step that consume returns.
  for (const char* part : {"0102", "", "0304"}) h.consume(fromHex(part))();
  Sha256 ref;
  ref.update(fromHex("01020304"));
  EXPECT_EQ(h.finish(), ref.finish());
  EXPECT_EQ(passed, (std::vector<std::string>{"0102", "", "0304"}));
  HashingConsumer none = hashingConsumer(c)();
  Sha256 empty;
  EXPECT_EQ(none.finish(), empty.finish());
  // An encoder writing through it: the digest of the value's encoding.
  HashingConsumer enc = hashingConsumer(c)();
  performHylo(encodeIncremental<Planish>(enc.consume), Planish{Num{1}, Num{2}});
  Sha256 planRef;
  planRef.update(fromHex("d90320820102"));
  EXPECT_EQ(enc.finish(), planRef.finish());
}

}  // namespace
}  // namespace zarn::codec
