#include "codec/Digest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "codec/Show.hpp"

namespace zarn::codec {
namespace {

std::string hexOf(const Sha2_256& d) { return hexText(d.span()); }

struct KnownDigest {
  std::string input;
  const char* digest;
};

// Published SHA-256 test vectors: no block, one block, a message whose padding takes a second
// block, and a long message of many blocks.
const KnownDigest kKnown[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, OneShotGivesThePublishedDigests) {
  for (const KnownDigest& k : kKnown) {
    SCOPED_TRACE(k.input.substr(0, 60));
    EXPECT_EQ(hexOf(sha256Of(k.input)), k.digest);
  }
}

TEST(Sha256, DigestDoesNotDependOnHowTheInputIsSplit) {
  // Pieces of every length up to past a block, an empty update between each two.
  for (const KnownDigest& k : kKnown) {
    if (k.input.size() > 1000) continue;
    for (std::size_t piece = 1; piece <= 70; ++piece) {
      SCOPED_TRACE(k.input + " in pieces of " + std::to_string(piece));
      Sha256 h;
      const auto* data = reinterpret_cast<const std::uint8_t*>(k.input.data());
      for (std::size_t at = 0; at < k.input.size(); at += piece) {
        h.update(data + at, std::min(piece, k.input.size() - at));
        h.update(data, 0);
      }
      EXPECT_EQ(hexOf(h.finish()), k.digest);
    }
  }
  // The long message fed in uneven pieces that cross block boundaries at every offset.
  const KnownDigest& longest = kKnown[3];
  Sha256 h;
  const auto* data = reinterpret_cast<const std::uint8_t*>(longest.input.data());
  for (std::size_t at = 0, piece = 1; at < longest.input.size(); at += piece, piece = piece % 131 + 1)
    h.update(data + at, std::min(piece, longest.input.size() - at));
  EXPECT_EQ(hexOf(h.finish()), longest.digest);
}

}  // namespace
}  // namespace zarn::codec
