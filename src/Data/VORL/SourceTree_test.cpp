/*
 * Checks source trees held in memory: the order of a traversal, rebuilding, equality, entry names
 * and the exact encoded bytes. traverseSourceTree turns a tree into calls on a SourceTreeSink, and
 * the tests plug in a recorder, a builder or the encoder to see those calls as strings, as a new
 * tree or as bytes. Expected encodings are CBOR written in hex, where c6 opens a directory, c7 a
 * file and c8 a link. Some tests drive a sink by hand to reach cases a traversal does not produce,
 * such as repeated names or announced lengths.
 */
#include "src/Data/VORL/SourceTree.hpp"

#include <gtest/gtest.h>

#include "src/Data/VORL/SourceTreeCodec.hpp"
#include "src/Data/VORL/VORLTesting.hpp"

namespace zarn::vorl {
namespace {

using namespace zarn::vorl::testing;
using Events = std::vector<std::string>;

Events eventsOf(const SourceTree& t) {
  RecordingSink s;
  traverseSourceTree(t, s);
  return s.events;
}

// Runs the same walk as eventsOf, but into the encoder, so event order and byte order can be
// compared for one tree.
std::string encodedHex(const SourceTree& t) {
  return toHex(encodeSourceTree([&](SourceTreeSink& s) { traverseSourceTree(t, s); }));
}

TEST(SourceTreeTraversal, VisitsEntriesInUnsignedByteOrderOfNames) {
  // Inserted out of order; a prefix first, upper case before lower case, bytes >= 0x80 last.
  SourceTree t = dirOf({{"b", linkTo("1")}, {"\xc3\xa9", linkTo("2")}, {"aa", linkTo("3")},
                        {"a", linkTo("4")}, {"Z", linkTo("5")}});
  // The entry count comes before the entries. 0xc3 is 195 and sorts after 'b' (98); compared as
  // signed char it would be negative and come first.
  EXPECT_EQ(eventsOf(t), (Events{"dir 5", "name Z", "link 5", "name a", "link 4", "name aa",
                                 "link 3", "name b", "link 1", "name \xc3\xa9", "link 2",
                                 "end-dir"}));
}

TEST(SourceTreeTraversal, FileContentsAreUnannouncedOnePiecePerStoredChunk) {
  SourceTree f = chunkedFile(SourcePerm::Executable, {"ab", "", "c", "def"});
  // Four stored chunks give three events, as the empty one is dropped. The "-" shows that no
  // length was announced.
  EXPECT_EQ(eventsOf(f), (Events{"file E -", "chunk 2", "chunk 1", "chunk 3", "end-file"}));
  EXPECT_EQ(eventsOf(dataFile("")), (Events{"file D -", "end-file"}));
}

TEST(SourceTreeTraversal, SubdirectoryIsVisitedWholeBetweenItsNameAndTheNextName) {
  SourceTree t = dirOf({{"a", dirOf({{"x", dataFile("1")}})}, {"b", dirOf({})}});
  // Each name is followed by its whole value, so "end-dir" for "a" comes before "name b"; an empty
  // directory still gives both its events.
  EXPECT_EQ(eventsOf(t), (Events{"dir 2", "name a", "dir 1", "name x", "file D -", "chunk 1",
                                 "end-file", "end-dir", "name b", "dir 0", "end-dir",
                                 "end-dir"}));
}

TEST(SourceTreeBuilder, RebuildsWhatATraversalDelivers) {
  SourceTree t = dirOf({{"bin", dirOf({{"run", dataFile("#!/bin/sh\n", SourcePerm::Executable)}})},
                        {"empty", dataFile("")},
                        {"link", linkTo("/abs/target")},
                        {"sub", dirOf({})}});
  SourceTree back = buildSourceTree([&](SourceTreeSink& s) { traverseSourceTree(t, s); });
  EXPECT_TRUE(back == t);
}

TEST(SourceTreeBuilder, OrdersEntriesByNameAndKeepsTheLastOfARepeatedName) {
  SourceTreeBuilder b;
  // The announced count includes the repeat: three entries come in, two remain.
  b.beginDir(3);
  b.entryName(Bytes::copy("b"));
  b.symLink(Bytes::copy("first"));
  b.entryName(Bytes::copy("a"));
  b.symLink(Bytes::copy("x"));
  b.entryName(Bytes::copy("b"));
  b.symLink(Bytes::copy("second"));
  b.endDir();
  EXPECT_TRUE(b.result() == dirOf({{"a", linkTo("x")}, {"b", linkTo("second")}}));
}

TEST(SourceTreeBuilder, AnIncompleteWalkHasNoResult) {
  SourceTreeBuilder b;
  b.beginDir(1);
  // One entry was announced but neither it nor endDir came, so result() throws instead of handing
  // out a partial tree.
  EXPECT_THROW(b.result(), std::logic_error);
}

TEST(SourceTreeEquality, ComparesContentsBytesNotTheirChunking) {
  SourceTree a = chunkedFile(SourcePerm::Data, {"ab", "cd"});
  SourceTree b = chunkedFile(SourcePerm::Data, {"a", "bcd"});
  SourceTree c = chunkedFile(SourcePerm::Data, {"abce"});
  SourceTree d = chunkedFile(SourcePerm::Executable, {"abcd"});
  SourceTree e = chunkedFile(SourcePerm::Data, {"abc"});
  // Both hold "abcd", cut after two bytes and after one. The encoding does keep chunk boundaries,
  // so trees equal here can still encode differently.
  EXPECT_TRUE(a == b);
  // The unequal cases vary one thing at a time: last byte, permission, length, kind of node and
  // entry name.
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(a == d);
  EXPECT_FALSE(a == e);
  EXPECT_FALSE(a == linkTo("abcd"));
  EXPECT_FALSE(dirOf({{"a", linkTo("x")}}) == dirOf({{"b", linkTo("x")}}));
}

TEST(SourceTreeNames, ValidEntryNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Only the exact names "." and ".." are refused, so "..." and ".. " pass, as do bytes that are
  // not UTF-8. The NUL case needs its explicit length 3; without it the string would end at "a", a
  // valid name.
  const Case cases[] = {{"a", true},     {"...", true},          {".. ", true},
                        {".hidden", true}, {"\xff\xfe", true},     {"", false},
                        {".", false},    {"..", false},          {"a/b", false},
                        {"/", false},    {std::string("a\0b", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(isValidEntryName(c.name), c.ok) << toHex(c.name);
}

// ---------------------------------------------------------------------------------------------
// The encoding of trees held in memory.

TEST(SourceTreeEncoding, TreeValueShapes) {
  struct Case {
    const char* what;
    SourceTree tree;
    std::string hex;
  };
  std::string name300(300, 'n');
  // The first row reads: c6 a2 a directory of two, 41 61 the name "a", c7 82 a file as a pair, f4
  // not executable, 5f to ff its contents in chunks, with 42 68 69 being "hi"; then 41 6c the name
  // "l" and c8 41 61 a link to "a".
  const Case cases[] = {
      {"worked example in memory", dirOf({{"a", dataFile("hi")}, {"l", linkTo("a")}}),
       "c6 a2 41 61 c7 82 f4 5f 42 68 69 ff 41 6c c8 41 61"},
      {"empty directory", dirOf({}), "c6 a0"},
      {"empty directory inside one", dirOf({{"e", dirOf({})}}), "c6 a1 41 65 c6 a0"},
      {"empty contents unannounced", dataFile(""), "c7 82 f4 5f ff"},
      {"executable", dataFile("", SourcePerm::Executable), "c7 82 f5 5f ff"},
      {"three chunks", chunkedFile(SourcePerm::Data, {"a", "bc", "d"}),
       "c7 82 f4 5f 41 61 42 62 63 41 64 ff"},
      {"absolute link", linkTo("/x"), "c8 42 2f 78"},
      {"empty target", linkTo(""), "c8 40"},
      {"names in byte order",
       dirOf({{"b", dirOf({})}, {"aa", dirOf({})}, {"a", dirOf({})}, {"\xc3\xa9", dirOf({})}}),
       "c6 a4 41 61 c6 a0 42 61 61 c6 a0 41 62 c6 a0 42 c3 a9 c6 a0"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodedHex(c.tree), c.hex) << c.what;

  // Header widths: map of 23 and 24 entries, a 300-byte name.
  SourceDir d23, d24;
  for (int i = 0; i < 24; ++i) {
    std::string n = std::string("n").append(std::to_string(100 + i));
    if (i < 23) d23.entries[ShortBytes(n)] = dirOf({});
    d24.entries[ShortBytes(n)] = dirOf({});
  }
  // A count up to 23 fits in the first byte (a0 + 17 hex = b7); 24 needs b8 and a further byte, 18
  // hex.
  EXPECT_EQ(encodedHex(d23).substr(0, 5), "c6 b7");
  EXPECT_EQ(encodedHex(d24).substr(0, 8), "c6 b8 18");
  // 300 is 012c in hex, so the name's length takes two bytes after 59.
  EXPECT_EQ(encodedHex(dirOf({{name300, dirOf({})}})).substr(0, 14), "c6 a1 59 01 2c");
}

TEST(SourceTreeEncoding, SubtreeBytesAppearUnchangedAfterTheirName) {
  SourceTree sub = dirOf({{"f", dataFile("xyz", SourcePerm::Executable)}, {"l", linkTo("..")}});
  std::string inner = encodeSourceTree([&](SourceTreeSink& s) { traverseSourceTree(sub, s); });
  std::string outer = encodeSourceTree(
      [&](SourceTreeSink& s) { traverseSourceTree(dirOf({{"s", sub}}), s); });
  // A subtree's bytes do not depend on where it sits: the outer directory only puts its own header
  // and the name "s" in front.
  EXPECT_EQ(outer, hexBytes("c6 a1 41 73") + inner);
}

TEST(SourceTreeEncoding, AnnouncedContentsAreOneDefiniteByteString) {
  // As a producer that announces lengths drives the encoder: several pieces, one header.
  std::string bytes = encodeSourceTree([](SourceTreeSink& s) {
    s.beginFile(SourcePerm::Data, 70000);
    std::string piece(35000, 'x');
    s.fileChunk(Bytes::copy(piece));
    s.fileChunk(Bytes::copy(piece));
    s.endFile();
  });
  // 70000 is 00011170 in hex, in four bytes after 5a. The header is thus 8 bytes long, and the
  // second piece adds none of its own.
  EXPECT_EQ(toHex(bytes.substr(0, 8)), "c7 82 f4 5a 00 01 11 70");
  EXPECT_EQ(bytes.size(), 8u + 70000u);
  std::string empty = encodeSourceTree([](SourceTreeSink& s) {
    s.beginFile(SourcePerm::Executable, 0);
    s.endFile();
  });
  // An announced length of zero gives the single byte 40, unlike the 5f ff of empty contents
  // without a length.
  EXPECT_EQ(toHex(empty), "c7 82 f5 40");
}

TEST(SourceTreeEncoding, SourceIdIsTheDigestOfTheEncoding) {
  SourceTree t = dirOf({{"a", dataFile("hi")}, {"l", linkTo("a")}});
  // The digest covers exactly the encoded bytes, with nothing added before or after them.
  EXPECT_EQ(sourceIdOf(t).digest,
            sha256Of(hexBytes("c6 a2 41 61 c7 82 f4 5f 42 68 69 ff 41 6c c8 41 61")));
}

}  // namespace
}  // namespace zarn::vorl
