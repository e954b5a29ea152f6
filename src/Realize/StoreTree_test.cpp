// Source trees in the tree area: stored with their codec, rebuilt on read, and passed on by an
// encoding visitor byte for byte as they are stored.

#include <gtest/gtest.h>

#include <fstream>

#include "src/Data/VORL/SourceTree.hpp"
#include "src/Data/VORL/SourceTreeHylo.hpp"
#include "src/Data/VORL/SourceTreeIncremental.hpp"
#include "src/Realize/StoreCodec.hpp"
#include "src/Realize/StoreTesting.hpp"

namespace zarn::realize {
namespace {

codec::ShortBytes name(const char* s) { return codec::ShortBytes::copy(s, std::strlen(s)); }

// Builds a tree with a nested directory, an executable file, a data file and a symbolic link, so
// that one round trip covers each of these entry kinds.
vorl::SourceTree sampleTree() {
  vorl::SourceDir inner;
  inner.entries.emplace(name("run"), vorl::SourceFile{vorl::SourcePerm::Executable,
                                                      codec::LazyBytes::fromChunk(codec::Bytes::copy("#!/bin/true\n"))});
  vorl::SourceDir root;
  root.entries.emplace(name("bin"), vorl::SourceTree(std::move(inner)));
  // The content is 5004 bytes held in two chunks, so encoding this file has to cross a chunk
  // border.
  root.entries.emplace(name("data"), vorl::SourceFile{vorl::SourcePerm::Data,
                                                      codec::LazyBytes::fromChunks({codec::Bytes::copy(std::string(5000, 'd')),
                                                                                    codec::Bytes::copy("tail")})});
  root.entries.emplace(name("link"), vorl::SymLink{name("bin/run")});
  return vorl::SourceTree(std::move(root));
}

TEST(StoreTree, TreesRoundTripAndPassOnAsTheirStoredBytes) {
  testing::TempDir d;
  Store store = localStore(d.path);
  vorl::SourceTree tree = sampleTree();
  vorl::SourceID id = putValue(store.storeTree, tree);
  // The id from the store must equal the one computed from the tree alone, without a store.
  EXPECT_EQ(id, vorl::sourceIdOf(tree));
  EXPECT_EQ(store.storeTree.assocGet(id, incrementalDecoder<vorl::SourceTree>(vorl::buildSourceTreeHylo())), tree);

  // Reads the object's file directly, so the comparison below is with the bytes on disk and not
  // with a second encoding.
  std::ifstream in(d.path + "/tree/" + vorl::encodeBase64Text(id.digest), std::ios::binary);
  std::string stored(std::istreambuf_iterator<char>(in), {});
  std::string passedOn;
  // Calling the sink only makes a step; the bytes are appended when that step runs. The step
  // therefore holds its piece by value, while passedOn is shared by reference.
  codec::Fn<codec::Step<codec::Unit>(codec::Bytes)> sink([&](codec::Bytes b) {
    return codec::Step<codec::Unit>([&passedOn, b] {
      passedOn.append(reinterpret_cast<const char*>(b.data()), b.size());
      return codec::Unit{};
    });
  });
  // The same decoder now drives an encoding visitor in place of the tree builder. Its result is
  // dropped, as what counts is what reached the sink.
  store.storeTree.assocGet(id, incrementalDecoder<vorl::SourceTree>(vorl::sourceTreeEncoderFor(sink)));
  EXPECT_EQ(passedOn, stored);
}

}  // namespace
}  // namespace zarn::realize
