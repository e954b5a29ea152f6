// The error report: headers, single-line and several-line markers, excerpts from the command
// line text and from files, and what happens when a file cannot be read.
#include "src/Zarn/Client/ErrorReport.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "src/Zarn/Client/ClientTesting.hpp"

namespace zarn::client {
namespace {

using script::ErrorShape;
using script::SourcePos;
using script::Trace;
using script::TraceEntry;
using testing::captured;
using testing::TempDir;

const ErrorShape kShape{ErrorShape::CustomError{"boom"}};
const std::string kShapeLine = script::showErrorShape(kShape) + "\n";

TraceEntry entry(std::string label, std::string source, std::int64_t l1, std::int64_t c1, std::int64_t l2,
                 std::int64_t c2) {
  return TraceEntry{std::move(label), SourcePos{source, l1, c1}, SourcePos{source, l2, c2}};
}

std::string report(const std::string& text, std::vector<TraceEntry> entries) {
  return captured([&](std::FILE* f) { reportErrorTo(f, text, Trace::fromRange(entries), kShape); });
}

TEST(ErrorReport, ExcerptsFromTheCommandLineText) {
  struct Case {
    std::string text;
    TraceEntry entry;
    std::string want;  // without the shape line
  };
  const std::string cl = kCommandLineSource;
  const std::vector<Case> cases = {
      {"abc defg hij", entry("variable", cl, 1, 5, 1, 9),
       "Error: <command-line>: 1,5-1,9, in variable\n  abc defg hij\n      ^^^^\n"},
      {"x", entry("v", cl, 1, 1, 1, 2), "Error: <command-line>: 1,1-1,2, in v\n  x\n  ^\n"},
      // an empty span marks nothing
      {"abc", entry("v", cl, 1, 3, 1, 3), "Error: <command-line>: 1,3-1,3, in v\n  abc\n    \n"},
      {"abc", entry("v", cl, 1, 3, 1, 1), "Error: <command-line>: 1,3-1,1, in v\n  abc\n    \n"},
      // the end line before the start line, and a start line past the text: the header alone
      {"a\nb", entry("v", cl, 2, 1, 1, 3), "Error: <command-line>: 2,1-1,3, in v\n"},
      {"a\nb", entry("v", cl, 5, 1, 5, 2), "Error: <command-line>: 5,1-5,2, in v\n"},
      // no text for the command line
      {"", entry("v", cl, 1, 1, 1, 2), "Error: <command-line>: 1,1-1,2, in v\n"},
      // a span past the end of the text shows the lines that exist: here only one
      {"only", entry("v", cl, 1, 2, 3, 4), "Error: <command-line>: 1,2-3,4, in v\n  only\n   ^^\n"},
      // a trailing line break makes no empty last line
      {"a\n", entry("v", cl, 1, 1, 2, 1), "Error: <command-line>: 1,1-2,1, in v\n  a\n  \n"},
      // columns count characters, not bytes
      {"\xc3\xa9\xc3\xa9 x", entry("v", cl, 1, 4, 1, 5), "Error: <command-line>: 1,4-1,5, in v\n  \xc3\xa9\xc3\xa9 x\n     ^\n"},
      // several lines
      {"one two three\nfour\nfive six", entry("body", cl, 1, 5, 3, 5),
       "Error: <command-line>: 1,5-3,5, in body\n      <----------\n  one two three\n  four\n  five six\n-----"
       ">\n"},
      {"ab\ncd", entry("v", cl, 1, 1, 2, 1), "Error: <command-line>: 1,1-2,1, in v\n  <---\n  ab\n  cd\n-->\n"},
      {"ab\ncd", entry("v", cl, 1, 1, 2, 2), "Error: <command-line>: 1,1-2,2, in v\n  <---\n  ab\n  cd\n-->\n"},
      {"ab\ncd", entry("v", cl, 1, 1, 2, 3), "Error: <command-line>: 1,1-2,3, in v\n  <---\n  ab\n  cd\n--->\n"},
      // a start column more than one past the end of its line: no dashes
      {"ab\ncd", entry("v", cl, 1, 6, 2, 3), "Error: <command-line>: 1,6-2,3, in v\n       <\n  ab\n  cd\n--->\n"},
      // a carriage return stays in its line and counts
      {"ab\r\ncd\r\n", entry("v", cl, 1, 1, 2, 3),
       "Error: <command-line>: 1,1-2,3, in v\n  <----\n  ab\r\n  cd\r\n--->\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(report(c.text, {c.entry}), c.want + kShapeLine) << c.want;
}

TEST(ErrorReport, AnEmptyTracePrintsTheShapeAlone) { EXPECT_EQ(report("x", {}), kShapeLine); }

TEST(ErrorReport, FileSpansReadTheNamedFileForEveryEntry) {
  TempDir dir;
  std::string demo = testing::inDir(dir, "demo");
  testing::writeFile(demo, "first\none two three\nfour\nfive six\n");
  std::string got = report("unused", {entry("function body", demo, 2, 5, 4, 5), entry("name", demo, 1, 1, 1, 6)});
  EXPECT_EQ(got, "Error: " + demo +
                     ": 2,5-4,5, in function body\n"
                     "      <----------\n"
                     "  one two three\n"
                     "  four\n"
                     "  five six\n"
                     "----->\n"
                     "Error: " +
                     demo +
                     ": 1,1-1,6, in name\n"
                     "  first\n"
                     "  ^^^^^\n" +
                     kShapeLine);
}

TEST(ErrorReport, CommandLineTextAndFilesMixByTheSourceOfEachEntry) {
  TempDir dir;
  std::string lib = testing::inDir(dir, "lib.zarn");
  testing::writeFile(lib, "throw here\n");
  std::string got = report("use lib", {entry("call", kCommandLineSource, 1, 1, 1, 4), entry("inner", lib, 1, 7, 1, 11)});
  EXPECT_EQ(got, "Error: <command-line>: 1,1-1,4, in call\n  use lib\n  ^^^\nError: " + lib +
                     ": 1,7-1,11, in inner\n  throw here\n        ^^^^\n" + kShapeLine);
}

TEST(ErrorReport, AFileNamedLikeTheCommandLineTakesItsLinesFromTheGivenText) {
  // the loader of a file hands the empty text: headers without excerpts
  EXPECT_EQ(report("", {entry("v", kCommandLineSource, 1, 1, 1, 2)}), "Error: <command-line>: 1,1-1,2, in v\n" + kShapeLine);
}

TEST(ErrorReport, AMissingFileEndsTheReportBeforeItsEntryKeepingEarlierEntries) {
  TempDir dir;
  std::string missing = testing::inDir(dir, "missing");
  std::string written;
  try {
    captured(
        [&](std::FILE* f) {
          std::vector<TraceEntry> es = {entry("a", kCommandLineSource, 1, 1, 1, 2), entry("b", missing, 1, 1, 1, 2)};
          reportErrorTo(f, "x", Trace::fromRange(es), kShape);
        },
        &written);
    FAIL() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  EXPECT_EQ(written, "Error: <command-line>: 1,1-1,2, in a\n  x\n  ^\n");
}

TEST(ErrorReport, ADirectoryInPlaceOfAFileIsAFailureNamingIt) {
  TempDir dir;
  std::vector<TraceEntry> es = {entry("a", dir.path, 1, 1, 1, 2)};
  EXPECT_THROW(captured([&](std::FILE* f) { reportErrorTo(f, "", Trace::fromRange(es), kShape); }), std::system_error);
}

}  // namespace
}  // namespace zarn::client
