// Text and lazy-text visitors, and strict UTF-8 decoding.
#include "codec/HyloText.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::joined;
using testing::Log;
using testing::newLog;

// The offset checked with each status follows one rule. Ok gives the full length in bytes, while
// Invalid and Incomplete give the index where the offending sequence starts, not the byte that
// exposes it: C3 followed by "a" reports 0, although the "a" at index 1 is what breaks it.
TEST(Utf8, ScanTable) {
  struct Case {
    std::string bytes;
    Utf8Scan::Status status;
    std::size_t offset;
  };
  const Case cases[] = {
      {"", Utf8Scan::Ok, 0},
      {"abc", Utf8Scan::Ok, 3},
      {"\xC3\xA9", Utf8Scan::Ok, 2},
      {"\xE2\x82\xAC", Utf8Scan::Ok, 3},            // U+20AC
      {"\xF0\x9F\x98\x80", Utf8Scan::Ok, 4},        // U+1F600
      {"\xF4\x8F\xBF\xBF", Utf8Scan::Ok, 4},        // U+10FFFF
      {"\xED\x9F\xBF", Utf8Scan::Ok, 3},            // U+D7FF
      {"\xEE\x80\x80", Utf8Scan::Ok, 3},            // U+E000
      {"\xFF", Utf8Scan::Invalid, 0},
      {"a\x80", Utf8Scan::Invalid, 1},              // lone continuation
      {"\xC0\x80", Utf8Scan::Invalid, 0},           // overlong NUL
      {"\xC1\xBF", Utf8Scan::Invalid, 0},           // overlong
      {"\xE0\x80\x80", Utf8Scan::Invalid, 0},       // overlong
      {"\xF0\x80\x80\x80", Utf8Scan::Invalid, 0},   // overlong
      {"\xED\xA0\x80", Utf8Scan::Invalid, 0},       // surrogate U+D800
      {"\xF4\x90\x80\x80", Utf8Scan::Invalid, 0},   // above U+10FFFF
      {"\xF5\x80\x80\x80", Utf8Scan::Invalid, 0},
      {"\xC3" "a", Utf8Scan::Invalid, 0},
      {"ab\xC3", Utf8Scan::Incomplete, 2},
      {"\xE2\x82", Utf8Scan::Incomplete, 0},
      {"\xF0\x9F\x98", Utf8Scan::Incomplete, 0},
      // Longer runs of ASCII around the sequences, at every place within eight bytes.
      {"abcdefgh\xFF", Utf8Scan::Invalid, 8},
      {"abcdefghij\x80klmnopqr", Utf8Scan::Invalid, 10},
      {"abcdefg\xC3\xA9hijklmnop", Utf8Scan::Ok, 18},
      {"abcdefghijklmnopqrstuvw\xE2\x82\xAC", Utf8Scan::Ok, 26},
      {"0123456789abcdef\xC3", Utf8Scan::Incomplete, 16},
      {"0123456\xED\xA0\x80" "abcdefgh", Utf8Scan::Invalid, 7},
  };
  for (const auto& c : cases) {
    Utf8Scan s = scanUtf8(c.bytes);
    // PrintToString escapes the bytes, so a failing row stays readable even when its input is not
    // valid UTF-8.
    EXPECT_EQ(s.status, c.status) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(s.offset, c.offset) << ::testing::PrintToString(c.bytes);
  }
}

// An ill-formed sequence and a cut-off one raise the same exception type, so only the message
// tells them apart. Both messages carry the offset from the start of the input, here 2 because
// "ab" comes first.
TEST(Utf8, DecodeFailsWithAClearMessage) {
  EXPECT_EQ(decodeUtf8(std::string_view("\xC3\xA9")), "\xC3\xA9");
  try {
    decodeUtf8(std::string_view("ab\xFF"));
    // Reached only when decoding returned normally, so a missing exception counts as a failure
    // too.
    FAIL();
  } catch (const InvalidUtf8& e) {
    EXPECT_STREQ(e.what(), "Invalid UTF-8 in text: ill-formed sequence at byte 2");
  }
  try {
    decodeUtf8(std::string_view("ab\xC3"));
    FAIL();
  } catch (const InvalidUtf8& e) {
    EXPECT_STREQ(e.what(), "Invalid UTF-8 in text: sequence cut off at byte 2");
  }
}

// Decoding in pieces gives exactly what decoding the concatenation gives, for every split of
// the input into two and into three pieces.
std::optional<std::string> decodeWhole(const std::string& s) {
  // Failure becomes nullopt, so two decodings compare equal when both fail, whatever message or
  // position each one reports.
  try {
    return decodeUtf8(std::string_view(s));
  } catch (const InvalidUtf8&) {
    return std::nullopt;
  }
}
// Drives the rebuilding visitor by hand: every step is performed at once and its state is moved
// into the next call. An ill-formed piece throws from its chunk step and a sequence still cut off
// throws from the end step, so both belong inside the try.
std::optional<std::string> decodeRebuilt(const std::vector<std::string>& pieces) {
  auto b = buildHylo<LazyText>();
  try {
    Box s = b.begin(std::nullopt)();
    for (const auto& p : pieces) s = b.chunk(std::move(s), Bytes::copy(p))();
    return b.end(std::move(s))().concat();
  } catch (const InvalidUtf8&) {
    return std::nullopt;
  }
}

// Both bounds are inclusive and j starts at i, so empty pieces occur at the front, middle and
// back. With "a\xC3\xA9z", i = 2 cuts between C3 and A9, and the carried C3 has to join the next
// piece. A four-byte input gives 5 splits in two and 15 in three.
TEST(LazyTextVisit, EverySplitDecodesLikeTheWhole) {
  const std::string inputs[] = {"a\xC3\xA9z", "\xF0\x9F\x98\x80\xE2\x82\xAC", "x\xED\xA0\x80y",
                                "ab\xC3", "\xC3\xA9\xFF", ""};
  for (const auto& in : inputs) {
    auto whole = decodeWhole(in);
    for (std::size_t i = 0; i <= in.size(); ++i) {
      EXPECT_EQ(decodeRebuilt({in.substr(0, i), in.substr(i)}), whole) << i;
      for (std::size_t j = i; j <= in.size(); ++j)
        EXPECT_EQ(decodeRebuilt({in.substr(0, i), in.substr(i, j - i), in.substr(j)}), whole)
            << i << "," << j;
    }
  }
}

TEST(TextVisit, RunHandsOverTheUtf8Bytes) {
  struct Case {
    std::string text;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {{"", {}}, {"\xC3\xA9", {0xC3, 0xA9}}, {"ab", {0x61, 0x62}}};
  for (const auto& c : cases) {
    // Counted per case, because the empty text must also reach the callback exactly once, with
    // zero bytes.
    int calls = 0;
    STXT_Hylo<Bytes> v{[&calls](Bytes b) {
      ++calls;
      return pure(b);
    }};
    Bytes got = performHylo(v, c.text);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), c.bytes);
  }
}

TEST(TextVisit, RebuildChecksTheBytesWhenTheStepIsPerformed) {
  auto b = buildHylo<std::string>();
  EXPECT_EQ(b.callback(Bytes::copy("\xC3\xA9"))(), "\xC3\xA9");
  EXPECT_EQ(b.callback(Bytes())(), "");
  for (const char* bad : {"\xFF", "\xC3"}) {
    Step<std::string> s = b.callback(Bytes::copy(bad));  // making the step checks nothing
    EXPECT_THROW(s(), InvalidUtf8);
  }
  for (const std::string t : {"", "plain", "\xE2\x82\xAC and \xF0\x9F\x98\x80"}) {
    EXPECT_EQ(performHylo(b, t), t);
    // Hoisting by the identity change and binding with pure must each leave the rebuilt value as
    // it was.
    EXPECT_EQ(performHylo(hoistHylo<std::string>(ContextChange::identity(), b), t), t);
    EXPECT_EQ(performHylo(bindHylo<std::string>(b, [](std::string x) { return pure(x); }), t), t);
  }
}

// The numbers depend on the order as well as the log does: "abc" gives 3, the inner bind makes it
// 4 and the outer one 8. Swapping the two binds would give 7.
TEST(TextVisit, BindTwiceRunsCallbackThenBoth) {
  Log log = newLog();
  STXT_Hylo<std::size_t> v{[log](Bytes b) -> Step<std::size_t> {
    return [log, b] {
      log->push_back("cb");
      return b.size();
    };
  }};
  auto k = bindHylo<std::string>(bindHylo<std::string>(v, [log](std::size_t n) -> Step<std::size_t> {
                                   return [log, n] {
                                     log->push_back("f");
                                     return n + 1;
                                   };
                                 }),
                                 [log](std::size_t n) -> Step<std::size_t> {
                                   return [log, n] {
                                     log->push_back("g");
                                     return n * 2;
                                   };
                                 });
  EXPECT_EQ(performHylo(k, std::string("abc")), 8u);
  EXPECT_EQ(joined(log), "cb f g");
}

TEST(LazyTextVisit, RunChunkByChunk) {
  Log log = newLog();
  performHylo(testing::tracingChunks(log), LazyText::fromChunks({"ab", "\xC3\xA9"}));
  // The number after each @ is the state before that chunk, so it shows the state being threaded
  // through. The two-byte character arrives as one chunk, and no length is announced at begin.
  EXPECT_EQ(joined(log), "begin- ab@0 \xC3\xA9@1 end@2");
  log->clear();
  performHylo(testing::tracingChunks(log), LazyText());
  EXPECT_EQ(joined(log), "begin- end@0");
  log->clear();
  // The tracer writes to a log of its own, leaving only the change's marks in this one: one for
  // begin, one for each of the two chunks and one for end.
  auto h = hoistHylo<LazyText>(testing::countingChange(log), testing::tracingChunks(newLog()));
  performHylo(h, LazyText::fromChunks({"a", "b"}));
  EXPECT_EQ(joined(log), "c c c c");
}

// Sizes are in bytes, the unit in which the regrouping limits are counted.
std::vector<std::size_t> chunkSizes(const LazyText& v) {
  std::vector<std::size_t> out;
  for (const auto& c : v.chunks()) out.push_back(c.size());
  return out;
}

TEST(LazyTextVisit, RebuildDecodesAndRegroups) {
  struct Case {
    std::vector<std::size_t> pieces;
    std::vector<std::size_t> chunks;
  };
  // With 10, 200, 102 the long piece flushes the 10 bytes first, then the 102 bytes exactly fill
  // the 102 left of 112. With 103 the piece does not fit, and since the buffer is empty a new one
  // starts without emitting an empty chunk. A piece of 120 exceeds 112 but not the copy limit of
  // 128, so it gets a buffer of its own length, which is then full, and the 5 goes to another.
  const Case cases[] = {
      {{}, {}},
      {{10, 10}, {20}},
      {{200}, {200}},
      {{100, 20}, {100, 20}},
      {{100, 12}, {112}},
      {{10, 200, 20}, {10, 200, 20}},
      {{10, 200, 102}, {10, 200, 102}},
      {{10, 200, 103}, {10, 200, 103}},
      {{120, 5}, {120, 5}},
      {{1, 0, 1}, {2}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    std::string all;
    char ch = 'a';
    for (std::size_t n : c.pieces) {
      pieces.push_back(std::string(n, ch));
      // Each piece gets its own letter, so lost or reordered pieces would show in the
      // concatenation and not just in the sizes.
      all += std::string(n, ch++);
    }
    auto b = buildHylo<LazyText>();
    // The announced length matches none of the cases: the rebuilding begin ignores it.
    Box s = b.begin(5)();
    for (const auto& p : pieces) s = b.chunk(std::move(s), Bytes::copy(p))();
    LazyText r = b.end(std::move(s))();
    EXPECT_EQ(chunkSizes(r), c.chunks) << ::testing::PrintToString(c.pieces);
    EXPECT_EQ(r.concat(), all);
  }
}

TEST(LazyTextVisit, DividedCharacterDecodesIllFormedFailsAtItsStep) {
  auto b = buildHylo<LazyText>();
  Box s = b.chunk(b.begin(std::nullopt)(), Bytes::copy("a\xC3"))();
  s = b.chunk(std::move(s), Bytes::copy("\xA9"))();
  EXPECT_EQ(b.end(s)().concat(), "a\xC3\xA9");
  Box t = b.chunk(b.begin(std::nullopt)(), Bytes::copy("a"))();
  // Making this step does not throw; the bytes are decoded only when it is performed.
  Step<Box> bad = b.chunk(t, Bytes::copy("\xFF"));
  EXPECT_THROW(bad(), InvalidUtf8);
  // A lone C3 may still be completed by a later piece, so its chunk step succeeds and the error
  // surfaces at end.
  Box cut = b.chunk(b.begin(std::nullopt)(), Bytes::copy("\xC3"))();
  EXPECT_THROW(b.end(cut)(), InvalidUtf8);
}

TEST(LazyTextVisit, RebuildStatesAreValuesAndContractHolds) {
  auto b = buildHylo<LazyText>();
  // s1 is continued twice. Each chunk step builds a new state and leaves the old one unchanged, so
  // "c" and "d" do not see each other.
  Box s1 = b.chunk(b.begin(std::nullopt)(), Bytes::copy("ab"))();
  Box x = b.chunk(s1, Bytes::copy("c"))();
  Box y = b.chunk(s1, Bytes::copy("d"))();
  EXPECT_EQ(b.end(x)().concat(), "abc");
  EXPECT_EQ(b.end(y)().concat(), "abd");
  // The rebuilt value is grouped as 3 and 300 bytes instead of 1, 2 and 300, so the comparisons
  // below need equality by text, not by chunk boundaries.
  LazyText v = LazyText::fromChunks({"x", "\xC3\xA9", std::string(300, 'z')});
  EXPECT_EQ(performHylo(b, v), v);
  EXPECT_EQ(performHylo(hoistHylo<LazyText>(ContextChange::identity(), b), v), v);
  EXPECT_EQ(performHylo(bindHylo<LazyText>(b, [](LazyText t) { return pure(t); }), v), v);
}

}  // namespace
}  // namespace zarn::codec
