/*
 * Drives the in-memory, chunk-source and file runners with small CBOR inputs and compares the
 * value, the unconsumed bytes and the failure text. The parsers come from takeN and expectHeader,
 * chained with bindGetT where a header gives the payload length. Counters captured by the chunk
 * sources show how far a runner has read, which the results alone would not reveal. The last tests
 * pin the exact text of FileParseError and its string escapes.
 */
#include "codec/GetTRun.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "codec/CborHeader.hpp"
#include "codec/GetTBytes.hpp"
#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::bytesOf;
using testing::hex;

// Reads n bytes.
auto takeN(std::int64_t n) { return liftCerealGet(getBytes(n)); }

std::string joined(const std::vector<Bytes>& chunks) { return hex(testing::concat(chunks)); }

TEST(RunGetTOnChunks, LeftoverIsTheRestAndTheUnfedChunks) {
  struct Case {
    std::string name;
    std::int64_t n;
    std::vector<Bytes> chunks;
    std::string value;
    std::vector<std::string> leftover;  // chunk by chunk
  };
  // In the first case three bytes use up 01 02 and the 03 of the second chunk, so 04 is left of
  // that chunk and 05 was not fed. When the parser stops at a chunk end, the empty rest must not
  // appear as a chunk of its own.
  std::vector<Case> cases = {
      {"mid chunk", 3, {bytesOf({1, 2}), bytesOf({3, 4}), bytesOf({5})}, "010203", {"04", "05"}},
      {"at a chunk end", 2, {bytesOf({1, 2}), bytesOf({3})}, "0102", {"03"}},
      {"at the last chunk end", 3, {bytesOf({1, 2}), bytesOf({3})}, "010203", {}},
      {"empty chunks are skipped", 1, {Bytes(), bytesOf({1}), Bytes(), bytesOf({2})}, "01", {"02"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runGetTOnChunks(takeN(c.n), LazyBytes::fromChunks(c.chunks));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(hex(r.value().first), c.value);
    std::vector<std::string> left;
    for (const Bytes& b : r.value().second.chunks()) left.push_back(hex(b));
    EXPECT_EQ(left, c.leftover);
  }
}

TEST(RunGetTOnChunks, ChunksAreFetchedOnlyWhenNeeded) {
  int fetched = 0;
  // This generator has no end, so a runner that read its whole input first would not return.
  LazyBytes input = LazyBytes::generate([&fetched]() -> std::optional<Bytes> {
    ++fetched;
    return bytesOf({fetched, fetched});
  });
  auto r = runGetTOnChunks(takeN(3), input);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fetched, 2);
  // The leftover yields the kept second byte of chunk two without calling the generator; the step
  // after that fetches chunk three.
  auto next = r.value().second.cursor();
  EXPECT_EQ(hex(*next.next()), "02");
  EXPECT_EQ(fetched, 2);
  EXPECT_EQ(hex(*next.next()), "0303");
  EXPECT_EQ(fetched, 3);
}

TEST(Runners, EndOfInputAndFailures) {
  // No chunks at all: end of input, even for a parser that would consume nothing.
  EXPECT_EQ(runGetTOnChunks(pureGetT(1), LazyBytes()).message(), kEndOfInputMessage);
  // An empty chunk does not count as input here: pureGetT would succeed if it were stepped at all,
  // so the failure shows that it was not.
  EXPECT_EQ(runGetTOnChunks(pureGetT(1), LazyBytes::fromChunks({Bytes()})).message(), kEndOfInputMessage);
  EXPECT_EQ(runGetTOnChunks(takeN(3), LazyBytes::fromChunk(bytesOf({1, 2}))).message(), kEndOfInputMessage);
  EXPECT_EQ(runGetTOnChunks(expectHeader(4), LazyBytes::fromChunk(bytesOf({0x01}))).message(),
            "Invalid CBOR major type (expected 4, got 0)");

  // A source that gives empty chunks at its end: the run ends instead of asking forever.
  int calls = 0;
  auto exhausted = [&calls] {
    ++calls;
    return calls == 1 ? bytesOf({1, 2}) : Bytes();
  };
  EXPECT_EQ(runGetTWith(exhausted, takeN(3)).message(), kEndOfInputMessage);
  // The first call answers the initial request and the second the one Partial; the empty chunk
  // then ends the run.
  EXPECT_EQ(calls, 2);
}

TEST(RunGetTWith, CallsTheSourceOncePerPartialAndKeepsTheRestOfTheLastChunk) {
  std::vector<Bytes> source = {bytesOf({1, 2}), bytesOf({3, 4, 5}), bytesOf({6})};
  std::size_t next = 0;
  auto r = runGetTWith([&] { return source.at(next++); }, takeN(3));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(hex(r.value().first), "010203");
  EXPECT_EQ(hex(r.value().second), "0405");
  EXPECT_EQ(next, 2u);  // the third chunk stays with the source
}

TEST(Runners, AnySplitGivesTheSameValueAndLeftover) {
  // 0x19 announces major type 0 with a two-byte argument, 0x0100, which is 256; aa and bb are
  // trailing bytes.
  Bytes input = bytesOf({0x19, 0x01, 0x00, 0xaa, 0xbb});
  for (const auto& chunks : testing::everySplit(input)) {
    SCOPED_TRACE(testing::describeSplit(chunks));
    auto r = runGetTOnChunks(expectHeader(0), LazyBytes::fromChunks(chunks));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.value().first, 256);
    EXPECT_EQ(joined(r.value().second.chunks()), "aabb");
    std::size_t i = 0;
    auto w = runGetTWith([&] { return i < chunks.size() ? chunks[i++] : Bytes(); }, expectHeader(0));
    // An empty chunk ends runGetTWith's input, so splits with empty chunks first end early.
    if (w.ok()) {
      EXPECT_EQ(*w.value().first, 256);
    }
  }
}

// Owns a file on disk for the length of a test and removes it on destruction.
class TempFile {
public:
  explicit TempFile(const std::vector<std::uint8_t>& content) {
    char name[] = "/tmp/zarn-getT-XXXXXX";
    int fd = ::mkstemp(name);
    // mkstemp writes the chosen name over the X characters, so the path is copied after the call.
    path_ = name;
    if (!content.empty() && ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
      ADD_FAILURE() << "write failed";
    ::close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

TEST(RunGetTFile, ParsesAcrossFileChunksAndReportsFailures) {
  // A byte string spanning three file chunks, followed by trailing bytes.
  std::vector<std::uint8_t> content = {0x5a, 0x00, 0x01, 0x00, 0x00};
  // The header declares 0x00010000 = 65536 payload bytes. With its 5 bytes and the trailing one
  // the file has 65542, read as 32752 + 32752 + 38.
  for (std::size_t i = 0; i < 65536; ++i) content.push_back(static_cast<std::uint8_t>(i));
  content.push_back(0xee);
  TempFile file(content);
  auto payload = bindGetT(expectHeader(2), [](std::optional<std::int64_t> n) { return takeN(*n); });
  Bytes got = runGetTFile(file.path(), payload);
  ASSERT_EQ(got.size(), 65536u);
  // Index 65535 was written as its low byte, 0xff; a payload shifted by a lost or repeated byte at
  // a chunk boundary would end differently.
  EXPECT_EQ(got[65535], 0xff);

  TempFile empty({});
  try {
    runGetTFile(empty.path(), payload);
    ADD_FAILURE() << "no exception";
  } catch (const FileParseError& e) {
    EXPECT_EQ(e.path(), empty.path());
    EXPECT_EQ(e.message(), kEndOfInputMessage);
  }
  TempFile wrong({0x01});
  try {
    runGetTFile(wrong.path(), payload);
    ADD_FAILURE() << "no exception";
  } catch (const FileParseError& e) {
    EXPECT_EQ(e.message(), "Invalid CBOR major type (expected 2, got 0)");
  }
  // Opening fails before any parsing starts, so the system error arrives as it is and not as a
  // FileParseError.
  EXPECT_THROW(runGetTFile("/nonexistent/zarn-file", payload), std::system_error);
}

TEST(FileParseError, DisplayText) {
  FileParseError e("/tmp/x", kEndOfInputMessage);
  EXPECT_STREQ(e.what(), "FileParseError \"/tmp/x\" \"Reached end-of-input before producing a result\"");
  std::string shown;
  e.showsPrec(shown, 11);
  EXPECT_EQ(shown, std::string("(") + e.what() + ")");
  shown.clear();
  e.showsPrec(shown, 10);
  EXPECT_EQ(shown, e.what());
}

TEST(FileParseError, StringLiteralEscapes) {
  struct Case {
    std::string in, out;
  };
  // Escapes use decimal code points: c3 a9 is U+00E9, hence \233. The \& separator appears where
  // the next character would extend the escape, as a digit after \233 or an H after \SO, which
  // would read as \SOH; the x after \8364 needs none. Inputs with a zero byte carry an explicit
  // length, and some literals are split so that C++ does not absorb the next character into its
  // hex escape.
  std::vector<Case> cases = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\x07\x08\t\n\x0b\x0c\r", 7), R"("\a\b\t\n\v\f\r")"},
      {std::string("\0\x01\x1b\x1f", 4), R"("\NUL\SOH\ESC\US")"},
      {"\x7f", R"("\DEL")"},
      {"\xc3\xa9", R"("\233")"},
      {"\xc3\xa9" "1", R"("\233\&1")"},
      {"\xe2\x82\xac" "x", R"("\8364x")"},
      {"\x0eH", R"("\SO\&H")"},
      {"\x0e" "A", R"("\SOA")"},
  };
  for (const auto& c : cases) {
    std::string out;
    showsStringLiteral(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace zarn::codec
