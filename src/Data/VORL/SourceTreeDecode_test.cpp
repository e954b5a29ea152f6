/*
 * Checks the decoder by feeding it hand-written hex and random encodings and comparing the events,
 * contents, error messages and unread bytes that result. Most inputs are decoded again at every
 * split point, since a resumable parser must not let chunk boundaries change its outcome. Round
 * trips join the decoder to the encoder, whose output has to equal the input byte for byte. The
 * last tests connect the decoder to the disk writer, once with a digest taken alongside and once
 * with a failing target.
 */
#include "src/Data/VORL/SourceTreeDecode.hpp"

#include "src/Data/VORL/SourceTreeCodec.hpp"

#include <gtest/gtest.h>

#include <random>

#include "codec/GetTHashed.hpp"
#include "codec/GetTRun.hpp"
#include "src/Data/VORL/SourceTreeRead.hpp"
#include "src/Data/VORL/VORLTesting.hpp"
#include "src/Data/VORL/SourceTreeWrite.hpp"

namespace zarn::vorl {
namespace {

using namespace zarn::vorl::testing;
using Events = std::vector<std::string>;

// The outcome of one decoding. The message stays empty on success and the leftover stays empty on
// failure, while events and contents are filled in both cases, so a test can see what reached the
// sink before an error.
struct Decoded {
  bool ok = false;
  std::string message;
  Events events;
  std::string contents;
  std::string leftover;
};

// Decodes `bytes` handed over in the given chunks.
Decoded decodeChunks(const std::vector<std::string>& chunks) {
  Decoded d;
  RecordingSink s;
  std::vector<Bytes> in;
  for (const auto& c : chunks) in.push_back(Bytes::copy(c));
  auto r = runOnChunks(sourceTreeDecoder(s), in);
  d.ok = r.ok();
  if (!d.ok) d.message = r.message();
  // Unread input may span several chunks, so they are joined; comparisons then do not depend on
  // where the input was cut.
  if (d.ok)
    for (const auto& b : r.value().second.chunks()) d.leftover.append(b.view());
  d.events = s.events;
  d.contents = s.contents;
  return d;
}

Decoded decodeWhole(const std::string& bytes) { return decodeChunks({bytes}); }

// Every division of `bytes` into two chunks, and into chunks of one byte each, gives the same
// outcome as one chunk, except for how contents are divided into pieces.
void expectSameOnEverySplit(const std::string& bytes) {
  Decoded whole = decodeWhole(bytes);
  auto same = [&](const Decoded& d, const std::string& how) {
    EXPECT_EQ(d.ok, whole.ok) << how;
    EXPECT_EQ(d.message, whole.message) << how;
    EXPECT_EQ(d.contents, whole.contents) << how;
    EXPECT_EQ(d.leftover, whole.leftover) << how;
    // Announced contents may be passed on as they arrive: 42 68 69 can give "chunk 2" when whole
    // but "chunk 1" twice when fed byte by byte. The sizes are therefore dropped here, and the
    // joined contents are compared instead.
    Events a, b;  // events without the piece sizes
    for (const auto& e : d.events)
      if (e.rfind("chunk ", 0) != 0) a.push_back(e);
    for (const auto& e : whole.events)
      if (e.rfind("chunk ", 0) != 0) b.push_back(e);
    EXPECT_EQ(a, b) << how;
  };
  // Both ends are included, so an empty first chunk and an empty last chunk are tried too. For
  // empty input, the bytewise run below passes no chunks at all.
  for (std::size_t i = 0; i <= bytes.size(); ++i)
    same(decodeChunks({bytes.substr(0, i), bytes.substr(i)}), "split at " + std::to_string(i));
  std::vector<std::string> bytewise;
  for (char c : bytes) bytewise.emplace_back(1, c);
  same(decodeChunks(bytewise), "byte by byte");
}

// Expected events read as follows: "dir" with the entry count, "file" with E or D for the
// permission and the length or "-" when unannounced, and "chunk" with the piece size. c7 82 f4 42
// 68 69 thus gives "file D 2", "chunk 2", "end-file".
TEST(SourceTreeDecode, Shapes) {
  struct Case {
    const char* hex;
    Events events;
    std::string contents;
  };
  // In the long-form directory below, d8 06 is tag 6 with its argument in a separate byte, b8 01 a
  // map of one entry, 58 01 61 the name "a", and c8 59 00 01 78 a link to "x" with a two-byte
  // length.
  const Case cases[] = {
      {"c6 a0", {"dir 0", "end-dir"}, ""},
      {"c7 82 f5 40", {"file E 0", "end-file"}, ""},
      {"c8 40", {"link "}, ""},
      {"c7 82 f4 5f ff", {"file D -", "end-file"}, ""},
      {"c7 82 f4 5f 41 61 41 62 ff", {"file D -", "chunk 1", "chunk 1", "end-file"}, "ab"},
      {"c6 a2 41 61 c7 82 f4 42 68 69 41 6c c8 41 61",
       {"dir 2", "name a", "file D 2", "chunk 2", "end-file", "name l", "link a", "end-dir"}, "hi"},
      // Names out of order are accepted and passed on in input order.
      {"c6 a2 41 62 c8 40 41 61 c8 40", {"dir 2", "name b", "link ", "name a", "link ", "end-dir"}, ""},
      // Headers not in shortest form are accepted.
      {"d8 06 b8 01 58 01 61 c8 59 00 01 78", {"dir 1", "name a", "link x", "end-dir"}, ""},
      {"c7 98 02 f4 5b 00 00 00 00 00 00 00 01 7a", {"file D 1", "chunk 1", "end-file"}, "z"},
  };
  for (const auto& c : cases) {
    Decoded d = decodeWhole(hexBytes(c.hex));
    EXPECT_TRUE(d.ok) << c.hex << ": " << d.message;
    EXPECT_EQ(d.events, c.events) << c.hex;
    EXPECT_EQ(d.contents, c.contents) << c.hex;
    expectSameOnEverySplit(hexBytes(c.hex));
  }
}

TEST(SourceTreeDecode, Errors) {
  struct Case {
    const char* hex;
    std::string message;
  };
  // A header byte holds the major type in its top three bits and the auxiliary value in the low
  // five: dc is major 6 with 28, be is major 5 with 30, and df is major 6 with 31, the indefinite
  // form, which a tag cannot have.
  const Case cases[] = {
      {"dc", "Invalid auxiliary value for CBOR header (must be <28 or ==31, got 28)"},
      {"c6 be", "Invalid auxiliary value for CBOR header (must be <28 or ==31, got 30)"},
      {"a0", "Invalid CBOR major type (expected 6, got 5)"},
      {"c6 80", "Invalid CBOR major type (expected 5, got 4)"},
      {"c7 a2", "Invalid CBOR major type (expected 4, got 5)"},
      {"c6 a1 61 61 c6 a0", "Invalid CBOR major type (expected 2, got 3)"},
      {"c7 82 f4 60", "Invalid CBOR major type (expected 2, got 3)"},
      {"df", "Invalid absent auxiliary value for 'tag' major mode"},
      {"c6 bf ff", "Expected definite-sized map"},
      {"c7 9f f4 40 ff", "Expected definite-length array, got indefinite-length instead"},
      {"c7 83 f4 40 40", "Expected array of size 2, got 3"},
      {"c7 81 f4", "Expected array of size 2, got 1"},
      {"c7 82 f6 40", "Invalid boolean encoding"},
      {"c6 a1 5f 41 61 ff c6 a0", "Cannot parse indefinite-length CBOR bytestring as a single chunk"},
      {"c8 5f ff", "Cannot parse indefinite-length CBOR bytestring as a single chunk"},
      {"c7 82 f4 5f 5f ff ff", "Expected definite-length bytestring as chunk"},
      {"c5 a0", sourceTreeTagMessage(5)},
      {"c9 40", sourceTreeTagMessage(9)},
      {"c6 a2 41 61 c8 40 41 61 c8 41 62", std::string(kDuplicateEntryMessage)},
      {"c6 a1", "Reached end-of-input before producing a result"},
      {"c7 82 f4 45 61 62", "Reached end-of-input before producing a result"},
      {"", "Reached end-of-input before producing a result"},
  };
  for (const auto& c : cases) {
    Decoded d = decodeWhole(hexBytes(c.hex));
    EXPECT_FALSE(d.ok) << c.hex;
    EXPECT_EQ(d.message, c.message) << c.hex;
    // Also requires the same message at every split, so an error may not turn into another one
    // because the input paused in the middle of a header.
    expectSameOnEverySplit(hexBytes(c.hex));
  }
}

TEST(SourceTreeDecode, ARepeatedNameNeverReachesTheSink) {
  // Were the second "a" passed on, a writer would meet it after the link "a" it planted.
  Decoded d = decodeWhole(hexBytes("c6 a3 41 61 c8 42 2f 78 41 62 c6 a0 41 61 c7 82 f4 41 7a"));
  EXPECT_FALSE(d.ok);
  // The events end after the subdirectory "b". The outer directory was begun with 3 entries and
  // gets no "end-dir", so a sink must cope with a walk that breaks off.
  EXPECT_EQ(d.events, (Events{"dir 3", "name a", "link /x", "name b", "dir 0", "end-dir"}));
  // The same name in two different directories is no repetition.
  EXPECT_TRUE(decodeWhole(hexBytes("c6 a2 41 61 c6 a1 41 61 c8 40 41 62 c6 a1 41 61 c8 40")).ok);
}

TEST(SourceTreeDecode, StopsRightAfterTheTree) {
  // The first c6 a0 is a complete tree. The second is left unread although it would parse, and so
  // is the ff, which could not start an item.
  Decoded d = decodeWhole(hexBytes("c6 a0 c6 a0 ff"));
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(toHex(d.leftover), "c6 a0 ff");
  expectSameOnEverySplit(hexBytes("c8 41 61 01 02"));
}

TEST(SourceTreeDecode, DeepNestingIsAnErrorNotACrash) {
  std::string bytes;
  // Each round opens a directory with a single entry named "d", giving 100000 levels in 400000
  // bytes. The limit has to stop the decoder before its recursion uses up the stack.
  for (int i = 0; i < 100000; ++i) bytes += hexBytes("c6 a1 41 64");
  bytes += hexBytes("c6 a0");
  Decoded d = decodeWhole(bytes);
  EXPECT_FALSE(d.ok);
  EXPECT_NE(d.message.find("Nesting"), std::string::npos) << d.message;
}

// A random walk, as the events of a producer, with unannounced or announced contents.
void randomWalk(std::mt19937& rng, int depth, SourceTreeSink& s) {
  // Kind 0 is a directory, 1 a file and 2 a link. At depth 0 a directory can no longer be drawn,
  // which ends the recursion. No draw depends on the sink, so equal generator states give equal
  // walks.
  int kind = depth <= 0 ? 1 + static_cast<int>(rng() % 2) : static_cast<int>(rng() % 3);
  if (kind == 0) {
    std::vector<std::string> names;
    int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      std::string name(1 + rng() % 4, 'a');
      for (auto& ch : name) ch = static_cast<char>(1 + rng() % 255);
      // Repeated names are dropped before beginDir, since the decoder refuses them and the
      // announced count must match the entries that follow.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    s.beginDir(static_cast<std::int64_t>(names.size()));
    for (const auto& name : names) {
      s.entryName(Bytes::copy(name));
      randomWalk(rng, depth - 1, s);
    }
    s.endDir();
  } else if (kind == 1) {
    std::vector<std::string> pieces(rng() % 4);
    std::size_t total = 0;
    for (auto& p : pieces) {
      // Pieces hold 1 to 40 bytes and are not empty, because the decoder passes on no empty piece
      // and such a chunk would be lost in the round trip.
      p.assign(1 + rng() % 40, static_cast<char>(rng()));
      total += p.size();
    }
    auto perm = rng() % 2 ? SourcePerm::Executable : SourcePerm::Data;
    s.beginFile(perm, rng() % 2 ? std::optional<std::int64_t>(static_cast<std::int64_t>(total)) : std::nullopt);
    for (const auto& p : pieces) s.fileChunk(Bytes::copy(p));
    s.endFile();
  } else {
    s.symLink(Bytes::copy(std::string(rng() % 6, 'x')));
  }
}

TEST(SourceTreeDecode, DecodingAnEncodingGivesBackTheWalkAndReencodesTheSameBytes) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    // The copy replays the draws that the encoder's walk makes below, so both sinks see the same
    // tree. The generator itself moves on, which gives each round a new walk.
    std::mt19937 again = rng;
    RecordingSink direct;
    randomWalk(again, 3, direct);
    std::string bytes = encodeSourceTree([&](SourceTreeSink& s) { randomWalk(rng, 3, s); });
    // Input split anywhere; unannounced chunks are handed on whole, so both the events and the
    // re-encoded bytes (and so the digest) are those of the input.
    std::size_t cut = bytes.size() * static_cast<std::size_t>(i) / 200;
    std::vector<Bytes> in{Bytes::copy(bytes.substr(0, cut)), Bytes::copy(bytes.substr(cut))};
    RecordingSink decoded;
    ASSERT_TRUE(runOnChunks(sourceTreeDecoder(decoded), in).ok());
    EXPECT_EQ(decoded.contents, direct.contents);
    std::string reencoded;
    SourceTreeEncoder enc([&](const Bytes& x) { reencoded.append(x.view()); });
    auto r = runOnChunks(sourceTreeDecoder(enc), in);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(toHex(reencoded), toHex(bytes));
  }
}

// The input holds the chunks "abc" and "d". Passing on "a" and "bc" separately would re-encode as
// 41 61 42 62 63 instead of 43 61 62 63, changing the bytes and therefore the digest.
TEST(SourceTreeDecode, ReencodingReproducesEveryUnannouncedChunkSplitAnywhere) {
  std::string bytes = hexBytes("c7 82 f4 5f 43 61 62 63 41 64 ff");
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    std::string again;
    SourceTreeEncoder enc([&](const Bytes& x) { again.append(x.view()); });
    auto r = runOnChunks(sourceTreeDecoder(enc),
                                    {Bytes::copy(bytes.substr(0, i)), Bytes::copy(bytes.substr(i))});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(toHex(again), toHex(bytes)) << i;
  }
}

TEST(SourceTreeDecode, DecodingStraightToDiskUnderTheDigest) {
  // As the daemon receives a tree: decoded in arbitrary chunks into the writer, digest of the
  // consumed bytes compared afterwards.
  TempDir src, dst;
  ::mkdir((src / "t").c_str(), 0755);
  ::mkdir((src / "t/d").c_str(), 0755);
  writeFile(src / "t/d/big", std::string(100000, 'k'), 0755);
  writeFile(src / "t/small", "s");
  ASSERT_EQ(::symlink("d/big", (src / "t/l").c_str()), 0);
  std::string bytes = encodeSourceTree([&](SourceTreeSink& s) { readSourceTree(src / "t", s); });
  std::vector<Bytes> chunks;
  // The large file alone fills more than 24 chunks of 4093 bytes, so its contents reach the writer
  // in many pieces.
  for (std::size_t off = 0; off < bytes.size(); off += 4093) chunks.push_back(Bytes::copy(bytes.substr(off, 4093)));
  chunks.push_back(Bytes::copy("trailing"));
  SourceTreeWriter w = sourceTreeWriter(dst / "out");
  auto r = runOnChunks(codec::runGetTHashed(sourceTreeDecoder(w)), chunks);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(w.finished());
  const Sha2_256& got = r.value().first.first;
  // The expected digest covers the encoding without "trailing", so it matches only if hashing
  // stops where the tree ends.
  EXPECT_EQ(got, sha256Of(bytes));
  // Reading the result back and encoding it compares names, permissions, contents and link targets
  // in one step.
  EXPECT_EQ(encodeSourceTree([&](SourceTreeSink& s) { readSourceTree(dst / "out", s); }), bytes);
}

TEST(SourceTreeDecode, AWriterFailurePassesThroughTheDecoder) {
  TempDir dst;
  ::mkdir((dst / "out").c_str(), 0755);  // already there
  SourceTreeWriter w = sourceTreeWriter(dst / "out");
  EXPECT_THROW(runOnChunks(sourceTreeDecoder(w), {Bytes::copy(hexBytes("c6 a0"))}), SourceIOError);
}

}  // namespace
}  // namespace zarn::vorl
