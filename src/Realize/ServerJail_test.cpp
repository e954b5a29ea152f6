// The jail description record: its exact bytes, decoding them back under every split, the
// decoder's failures, and writing the record to a file.
#include "src/Realize/ServerJail.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "codec/GetTRun.hpp"

namespace zarn::realize {
namespace {

using codec::testing::describeSplit;
using codec::testing::everySplit;
using codec::testing::feedChunks;
using codec::testing::hex;
using codec::testing::fromHex;

// Turns a braced vector into the strict list type that jailArgs and jailPaths hold.
codec::StrictList<std::string> list(std::vector<std::string> xs) { return {std::move(xs)}; }

// The other fields stay empty, so the encoding is 85 80 60 82 60, then the integer, then a0 80.
JailInfo withMemory(std::int64_t m) {
  JailInfo j;
  j.jailLimits.limitsMemory = m;
  return j;
}

// The environment is given with "out" before "A", but the map orders by bytes, so "A" (41) is
// encoded before "out" (6f7574).
JailInfo example() {
  JailInfo j;
  j.jailArgs = list({"-q"});
  j.jailFileName = "jail-7";
  j.jailLimits = {"/tmp/build-3", 512};
  j.jailEnv = {{"out", "/o"}, {"A", "1"}};
  j.jailPaths = list({"/d"});
  return j;
}

std::string hexOf(const std::string& s) { return hex(codec::Bytes::copy(s)); }
// Drops the spaces that group expected hex by item, since the hex it is compared with has none.
std::string squeeze(std::string h) {
  std::string out;
  for (char c : h)
    if (c != ' ') out += c;
  return out;
}

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct BytesCase {
  const char* what;
  JailInfo record;
  std::string bytes;  // hex, spaces ignored
};

std::vector<BytesCase> byteCases() {
  // 24 is the first length that no longer fits in the header byte: 23 would give 77, while 24
  // gives 78 18.
  JailInfo text24;
  text24.jailFileName = std::string(24, 'j');
  // One character in two UTF-8 bytes, so the header must be 62 and not 61.
  JailInfo accented;
  accented.jailFileName = "\xc3\xa9";
  // B is 42 and a is 61, so byte order puts B first, where an order that ignores case would not.
  JailInfo upperFirst;
  upperFirst.jailEnv = {{"a", ""}, {"B", ""}};
  JailInfo prefixFirst;
  prefixFirst.jailEnv = {{"ab", ""}, {"a", ""}};
  // The count moves out of the header byte here too, giving 98 18, and each empty path is a single
  // 60.
  JailInfo paths24;
  paths24.jailPaths = list(std::vector<std::string>(24, ""));
  JailInfo maxMemory = withMemory(INT64_MAX);
  // A negative v is stored as -1 - v, so INT64_MIN carries 7fffffffffffffff, the same eight bytes
  // as INT64_MAX, and only the first byte differs (3b against 1b). In the same way -512 carries
  // 511, which is 01ff.
  JailInfo minMemory = withMemory(INT64_MIN);
  return {
      {"the worked example", example(),
       "85 81 62 2d71 66 6a61696c2d37 82 6c 2f746d702f6275696c642d33 19 0200 a2 61 41 61 31"
       " 63 6f7574 62 2f6f 81 62 2f64"},
      {"every list, map and text empty", JailInfo{}, "85 80 60 82 60 00 a0 80"},
      {"memory -1", withMemory(-1), "85 80 60 82 60 20 a0 80"},
      {"memory -512", withMemory(-512), "85 80 60 82 60 39 01ff a0 80"},
      {"memory 23", withMemory(23), "85 80 60 82 60 17 a0 80"},
      {"memory 24", withMemory(24), "85 80 60 82 60 18 18 a0 80"},
      {"memory at the top of the range", maxMemory, "85 80 60 82 60 1b 7fffffffffffffff a0 80"},
      {"memory at the bottom of the range", minMemory, "85 80 60 82 60 3b 7fffffffffffffff a0 80"},
      {"a text of 24 bytes", text24, "85 80 78 18" + hexOf(std::string(24, 'j')) + "82 60 00 a0 80"},
      {"a text's length counts bytes", accented, "85 80 62 c3a9 82 60 00 a0 80"},
      {"keys by bytes: B before a", upperFirst, "85 80 60 82 60 00 a2 61 42 60 61 61 60 80"},
      {"a prefix sorts first", prefixFirst, "85 80 60 82 60 00 a2 61 61 60 62 6162 60 80"},
      {"a list of 24 paths", paths24, "85 80 60 82 60 00 a0 98 18" + repeated("60", 24)},
  };
}

TEST(JailRecord, EncodesToItsExactBytes) {
  for (const auto& c : byteCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hexOf(jailInfoBytes(c.record)), squeeze(c.bytes));
  }
}

// The bytes written in one piece are those of the record framework's pieces, at every size
// where a header grows.
TEST(JailRecord, WholeBytesAreThePiecesJoined) {
  // Names are owned strings here, because those built in the loops below are temporaries that a
  // const char* could not keep.
  std::vector<std::pair<std::string, JailInfo>> cases;
  for (const auto& c : byteCases()) cases.emplace_back(c.what, c.record);
  // Sizes on both sides of each header step: up to 23 in the first byte, up to 255 in one more, up
  // to 65535 in two more, and 65536 needs four.
  for (std::size_t n : {23u, 24u, 255u, 256u, 65535u, 65536u}) {
    JailInfo j = example();
    j.jailFileName = std::string(n, 'f');
    j.jailLimits.limitsBuildDir = std::string(n, 'd');
    // The long key sorts between "A" and "out", so it also lands in the middle of the map.
    j.jailEnv[std::string(n, 'k')] = std::string(n, 'v');
    cases.emplace_back(std::string("texts of ") + std::to_string(n) + " bytes", j);
  }
  // The same header steps for element counts. The decimal keys are all distinct, so the map has
  // exactly n pairs, in string order ("10" before "2").
  for (std::size_t n : {23u, 24u, 255u, 256u, 65536u}) {
    JailInfo j;
    j.jailArgs = list(std::vector<std::string>(n, "a"));
    j.jailPaths = list(std::vector<std::string>(n, ""));
    for (std::size_t i = 0; i < n; ++i) j.jailEnv.emplace(std::to_string(i), "x");
    cases.emplace_back(std::string("lists and a map of ") + std::to_string(n), j);
  }
  // Negative values step one later than positive ones: -256 stores 255 and fits one extra byte,
  // -257 stores 256 and needs two, and -4294967297 stores 4294967296 and needs eight.
  for (std::int64_t m : {std::int64_t{255}, std::int64_t{256}, std::int64_t{65536}, std::int64_t{4294967295},
                         std::int64_t{4294967296}, std::int64_t{-256}, std::int64_t{-257}, std::int64_t{-4294967297}})
    cases.emplace_back(std::string("memory ") + std::to_string(m), withMemory(m));
  for (const auto& [what, record] : cases) {
    std::string pieces;
    // The sink returns a step, and the append happens when that step is run. The chunk is captured
    // by value because the parameter is gone by then.
    encodeJailInfo(record, [&pieces](codec::Bytes b) -> codec::Step<codec::Unit> {
      return [&pieces, b] {
        pieces.append(reinterpret_cast<const char*>(b.data()), b.size());
        return codec::Unit{};
      };
    });
    // Compared inside EXPECT_TRUE so that a mismatch prints the case name and not two strings that
    // can be far over 64 KiB.
    EXPECT_TRUE(jailInfoBytes(record) == pieces) << what;
  }
}

TEST(JailRecord, DecodesItsBytesBackUnderEverySplit) {
  for (const auto& c : byteCases()) {
    SCOPED_TRACE(c.what);
    // A byte after the record stays unread.
    codec::Bytes input = codec::Bytes::copy(jailInfoBytes(c.record) + "\xee");
    for (const auto& chunks : everySplit(input)) {
      SCOPED_TRACE(describeSplit(chunks));
      auto out = feedChunks(decodeJailInfo(), chunks);
      // Must stop the test on failure, since the value is dereferenced next.
      ASSERT_TRUE(out.ok()) << out.message;
      EXPECT_EQ(*out.value, c.record);
      // The record ends by its own counts, so the extra byte has to come back as leftover wherever
      // the chunks were cut.
      EXPECT_EQ(hex(out.leftover), "ee");
    }
  }
}

TEST(JailRecord, HandsEachPieceToTheSinkAsItIsProduced) {
  std::vector<std::string> pieces;
  encodeJailInfo(example(), [&pieces](codec::Bytes b) -> codec::Step<codec::Unit> {
    return [&pieces, b] {
      pieces.push_back(hex(b));
      return codec::Unit{};
    };
  });
  // More than one piece shows that the record was not gathered first; the first piece is the array
  // header alone.
  ASSERT_GT(pieces.size(), 1u);
  EXPECT_EQ(pieces.front(), "85");
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, hexOf(jailInfoBytes(example())));
}

struct FailCase {
  const char* what;
  std::string input;  // hex
  std::string message;
};

// Messages are compared whole, so a change of wording in the generic decoders shows up here.
TEST(JailRecord, RejectsMalformedRecordsWithTheDecodersMessages) {
  // A valid limits part (empty directory, memory 0), shared so that the fault in each case using
  // it lies elsewhere. In majorMsg the expected major type comes first and the found one second:
  // a0 is a map, major 5, where an array, major 4, is due.
  const std::string limits = "82 60 00";
  const FailCase cases[] = {
      {"an indefinite record array", "9f 80 60" + limits + "a0 80 ff",
       "Expected definite-length array, got indefinite-length instead"},
      {"a record of four fields", "84 80 60" + limits + "a0", "Expected array of size 5, got 4"},
      {"a record of six fields", "86 80 60" + limits + "a0 80 80", "Expected array of size 5, got 6"},
      {"a tagged record", "c6 85 80 60" + limits + "a0 80", codec::testing::majorMsg(4, 6)},
      {"a map for the record", "a0", codec::testing::majorMsg(4, 5)},
      {"indefinite arguments", "85 9f ff 60" + limits + "a0 80", "Expected a definite-sized array"},
      {"indefinite paths", "85 80 60" + limits + "a0 9f ff", "Expected a definite-sized array"},
      {"an indefinite environment", "85 80 60" + limits + "bf ff 80", "Expected definite-sized map"},
      {"limits of three fields", "85 80 60 83 60 00 00 a0 80", "Expected array of size 2, got 3"},
      {"indefinite limits", "85 80 60 9f 60 00 ff a0 80",
       "Expected definite-length array, got indefinite-length instead"},
      {"memory as text", "85 80 60 82 60 60 a0 80", codec::testing::intMajorMsg(3)},
      {"memory as a float", "85 80 60 82 60 f9 0000 a0 80", codec::testing::intMajorMsg(7)},
      {"file name as bytes", "85 80 40" + limits + "a0 80", codec::testing::majorMsg(3, 2)},
      {"an argument that is a number", "85 81 00 60" + limits + "a0 80", codec::testing::majorMsg(3, 0)},
      {"an environment value that is a number", "85 80 60" + limits + "a1 61 41 00 80",
       codec::testing::majorMsg(3, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The message must not depend on where the input is cut, so each split of a case has to give
    // the same one.
    for (const auto& chunks : everySplit(fromHex(c.input))) {
      SCOPED_TRACE(describeSplit(chunks));
      auto out = feedChunks(decodeJailInfo(), chunks);
      EXPECT_FALSE(out.ok());
      EXPECT_EQ(out.message, c.message);
    }
  }
}

TEST(JailRecord, AskForMoreInsideARecord) {
  std::string bytes = jailInfoBytes(example());
  // Covers each proper prefix of the 45 bytes, from empty input to one byte short. The full length
  // is left out because it would decode.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto out = feedChunks(decodeJailInfo(), {codec::Bytes::copy(bytes.substr(0, n))});
    EXPECT_FALSE(out.ok()) << n;
    EXPECT_EQ(out.message, codec::kEndOfInputMessage) << n;
  }
}

TEST(JailLimitsRecord, DecodesAloneByTheSameRules) {
  // 62 2f62 is the text "/b", and 39 01ff is -1 - 511, which is -512.
  for (const auto& chunks : everySplit(fromHex("82 62 2f62 39 01ff"))) {
    auto out = feedChunks(decodeJailLimits(), chunks);
    ASSERT_TRUE(out.ok()) << out.message;
    EXPECT_EQ(*out.value, (JailLimits{"/b", -512}));
  }
  // 85 is the header of the outer record, so passing a whole jail record to this decoder fails at
  // its first byte.
  auto wrong = feedChunks(decodeJailLimits(), {fromHex("85")});
  EXPECT_EQ(wrong.message, "Expected array of size 2, got 5");
}

// Written as its bytes exactly, also when they take several writes: a record of many paths, and
// one holding a single string longer than a write gathers.
TEST(JailRecord, WritesToAFileThatReadsBack) {
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/jail-test-XXXXXX";
  JailInfo many = example(), huge = example();
  // Each path takes 34 to 37 bytes with its header, about 110,000 in all, spread over many short
  // strings; the other record puts 200,000 bytes into one string.
  for (int i = 0; i < 3000; ++i) many.jailPaths.list.push_back("/zarn/pkg/linux-x86-64/package-" + std::to_string(i));
  huge.jailEnv.emplace("big", std::string(200000, 'v'));
  for (const JailInfo& record : {example(), many, huge}) {
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    writeJailInfo(fd, path, record);
    ::close(fd);
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, jailInfoBytes(record));
    // Reads the file through the decoder as well, so the bytes are checked both as text and as a
    // record.
    EXPECT_EQ(codec::runGetTFile(path, decodeJailInfo()), record);
    ::unlink(path);
    // Restores the template, since mkstemp fails on a name that no longer ends in the X
    // characters. The call after the loop relies on this too.
    std::strcpy(path, "/tmp/jail-test-XXXXXX");
  }
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  writeJailInfo(fd, path, example());
  ::close(fd);

  // A descriptor open only for reading makes the write fail, naming the file.
  int ro = ::open(path, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  try {
    writeJailInfo(ro, path, example());
    // Records the failure without leaving the test, so the descriptor is still closed and the file
    // removed.
    ADD_FAILURE() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  ::close(ro);
  ::unlink(path);
}

}  // namespace
}  // namespace zarn::realize
