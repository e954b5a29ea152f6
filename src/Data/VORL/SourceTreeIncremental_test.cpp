/*
 * Checks the incremental tree codec by round trips and by its failures. A fixed sample tree is
 * encoded in one go through a sink, and those bytes are the reference for what the decoder
 * rebuilds, re-encodes, writes to disk or hashes. The input arrives as chunks, so the parser has
 * to suspend and resume in the middle of a tree. Malformed input comes back as a failed result,
 * while a disk writer's failure arrives as an exception.
 */
#include "src/Data/VORL/SourceTreeIncremental.hpp"

#include <gtest/gtest.h>

#include "codec/GetTHashed.hpp"
#include "codec/GetTRun.hpp"
#include "src/Data/VORL/SourceTreeCodec.hpp"
#include "src/Data/VORL/SourceTreeDisk.hpp"
#include "src/Data/VORL/VORLTesting.hpp"

namespace zarn::vorl {
namespace {

using namespace zarn::vorl::testing;

std::string encoded(const SourceTree& t) {
  return encodeSourceTree([&](SourceTreeSink& s) { traverseSourceTree(t, s); });
}

// Runs `parser` over `bytes` divided at `cut`.
template <class P>
auto runSplit(const P& parser, const std::string& bytes, std::size_t cut) {
  return runOnChunks(parser, {Bytes::copy(bytes.substr(0, cut)), Bytes::copy(bytes.substr(cut))});
}

const SourceTree& sample() {
  // Entries are listed in ascending byte order of their names. Between them they cover both
  // permissions, contents given in several chunks (4 + 4 + 5 = 13 bytes), an empty directory and a
  // link.
  static const SourceTree t =
      dirOf({{"bin", dirOf({{"run", dataFile("#!/bin/sh\n", SourcePerm::Executable)}})},
             {"data", chunkedFile(SourcePerm::Data, {"one ", "two ", "three"})},
             {"empty", dirOf({})},
             {"link", linkTo("../elsewhere")}});
  return t;
}

TEST(SourceTreeDecoderFor, RebuildsTheTreeOnEverySplitAndAgainOnASecondRun) {
  std::string bytes = encoded(sample());
  auto parser = sourceTreeDecoderFor(buildSourceTreeHylo());
  // Both ends are included, so the first or the second chunk is empty once. The one parser serves
  // every pass, which works only if a run leaves no visitor state behind for the next.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    auto r = runSplit(parser, bytes, cut);
    ASSERT_TRUE(r.ok()) << cut << ": " << r.message();
    EXPECT_TRUE(r.value().first == sample()) << cut;
  }
}

TEST(SourceTreeDecoderFor, ReencodesWhatItReadsThroughTheEncoderVisitor) {
  std::string bytes = encoded(sample());
  for (std::size_t cut = 0; cut <= bytes.size(); cut += 7) {
    std::string out;
    auto enc = sourceTreeEncoderFor([&out](Bytes b) -> codec::Step<codec::Unit> {
      // The step runs after this callback has returned, so it holds its own `b`; `out` outlives
      // the run and can be held by reference.
      return [&out, b] {
        out.append(b.view());
        return codec::Unit{};
      };
    });
    ASSERT_TRUE(runSplit(sourceTreeDecoderFor(enc), bytes, cut).ok());
    EXPECT_EQ(toHex(out), toHex(bytes)) << cut;
  }
}

TEST(SourceTreeDecoderFor, WritesToDiskUnderTheDigestAsTheBytesArrive) {
  TempDir d;
  std::string bytes = encoded(sample()) + "rest";
  // Only the tree's own bytes may enter the digest: the parser stops where the tree ends and hands
  // "rest" back as leftover input.
  auto r = runSplit(codec::runGetTHashed(sourceTreeDecoderFor(writeSourceTree(d / "out"))), bytes, 11);
  ASSERT_TRUE(r.ok()) << r.message();
  const Sha2_256& got = r.value().first.first;
  EXPECT_EQ(got, sha256Of(encoded(sample())));
  EXPECT_EQ(joinContents(r.value().second), "rest");
  SourceTree back = readSourceTree(d / "out", buildSourceTreeHylo())();
  EXPECT_TRUE(back == sample());
}

TEST(SourceTreeDecoderFor, DecodeErrorsAndWriterFailuresReachTheCaller) {
  // A directory (tag 6) of two entries, both named "a" (41 61) and both links with an empty target
  // (c8 40).
  auto r = runOnChunks(sourceTreeDecoderFor(buildSourceTreeHylo()),
                                  {Bytes::copy(hexBytes("c6 a2 41 61 c8 40 41 61 c8 40"))});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), kDuplicateEntryMessage);
  TempDir d;
  ::mkdir((d / "out").c_str(), 0755);
  // The input is a valid empty directory, so the exception can come only from the writer, whose
  // target already exists.
  EXPECT_THROW(runOnChunks(sourceTreeDecoderFor(writeSourceTree(d / "out")), {Bytes::copy(hexBytes("c6 a0"))}),
               SourceIOError);
}

TEST(SourceTreeIncremental, TheCodecInterfaceGivesTheTreeAndPermissionCodecs) {
  // Tags start at 6: constructor 1 gives 6 + 1 = 7, and tag 8 gives back 8 - 6 = 2.
  static_assert(codec::tagOffsetEncode<SourceTree>(1) == 7 && codec::tagOffsetDecode<SourceTree>(8) == 2);
  static_assert(!codec::alwaysTagged<SourceTree>());
  std::string out;
  codec::ChunkConsumer consume = [&out](Bytes b) -> codec::Step<codec::Unit> {
    return [&out, b] {
      out.append(b.view());
      return codec::Unit{};
    };
  };
  codec::performHylo(codec::encodeIncremental<SourceTree>(consume), sample());
  EXPECT_EQ(out, encoded(sample()));
  auto r = runOnChunks(codec::decodeIncremental<SourceTree>(buildSourceTreeHylo()), {Bytes::copy(out)});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().first == sample());

  struct Case {
    SourcePerm perm;
    const char* hex;
  };
  for (const auto& c : {Case{SourcePerm::Executable, "f5"}, Case{SourcePerm::Data, "f4"}}) {
    out.clear();
    // The callback only builds the step; the final call runs it and appends the byte.
    codec::encodeIncremental<SourcePerm>(consume).callback(c.perm)();
    EXPECT_EQ(toHex(out), c.hex);
    SourcePerm_Hylo<SourcePerm> keep{[](SourcePerm p) { return codec::pure(p); }};
    auto d = runOnChunks(codec::decodeIncremental<SourcePerm>(keep), {Bytes::copy(hexBytes(c.hex))});
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.value().first, c.perm);
  }
  SourcePerm_Hylo<SourcePerm> keep{[](SourcePerm p) { return codec::pure(p); }};
  // f6 is CBOR null, a neighbour of f4 and f5 that must not pass as false.
  auto bad = runOnChunks(codec::decodeIncremental<SourcePerm>(keep), {Bytes::copy(hexBytes("f6"))});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "Invalid boolean encoding");
}

}  // namespace
}  // namespace zarn::vorl
