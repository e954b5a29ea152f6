#include "src/Zarn/Script/Common_SourcePos.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/Zarn/Script/SyntaxParser.hpp"
#include "src/Zarn/Script/SyntaxParserSample.hpp"

namespace zarn::script {
namespace {

std::string shown(const SourcePos& p) {
  std::string out;
  showsPrec(out, 0, p);
  return out;
}

const grammar::Production<SyntaxTree>& parser() {
  static const grammar::Production<SyntaxTree> p = grammar::scriptParser(grammar::sampleBuiltins({}));
  return p;
}

TEST(SourceNames, CompareAndOrderByTheirText) {
  std::string a = "scripts/a-rather-long-name.zarn";
  std::string b = a;  // another string, the same text
  EXPECT_EQ(SourceName(a), SourceName(b));
  EXPECT_EQ(SourcePos({a, 3, 4}), SourcePos({b, 3, 4}));
  EXPECT_NE(SourcePos({a, 3, 4}), SourcePos({"scripts/b.zarn", 3, 4}));
  EXPECT_EQ(SourceName(), SourceName(""));
  EXPECT_TRUE(SourceName().empty());
  EXPECT_FALSE(SourceName(a).empty());
  // The empty name reads as the empty text, however it was made.
  EXPECT_EQ(SourceName().str(), "");
  EXPECT_EQ(SourceName(std::string_view()).str(), "");
  EXPECT_TRUE(SourceName() == "");
  EXPECT_FALSE(SourceName(a) == "");

  // Order follows the texts, whichever was interned first.
  struct Case {
    const char* less;
    const char* more;
  };
  for (const Case& c : std::vector<Case>{{"b.zarn", "c.zarn"}, {"", "a"}, {"a", "ab"}, {"Z", "a"}}) {
    SourceName more(c.more), less(c.less);
    EXPECT_LT(less, more) << c.less << " < " << c.more;
    EXPECT_GT(more, less) << c.more << " > " << c.less;
  }
}

TEST(SourceNames, PositionsShowTheNameUnchanged) {
  struct Case {
    SourcePos pos;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {{"dir/a \"b\".zarn", 2, 7}, "\"dir/a \"b\".zarn\" (line 2, column 7)"},
           {{"", 1, 1}, "(line 1, column 1)"},
           {{SourceName(), 10, 3}, "(line 10, column 3)"},
       }) {
    EXPECT_EQ(shown(c.pos), c.text);
  }
}

TEST(SourceNames, OutliveTheTextTheyWereParsedUnder) {
  std::optional<ParseResult<SyntaxTree>> tree, error;
  {
    auto name = std::make_unique<std::string>("some/directory/of/scripts/main.zarn");
    tree = grammar::parseScript(parser(), *name, U"f x");
    error = grammar::parseScript(parser(), *name, U"f )");
    name->assign(name->size(), 'x');  // overwrite, then free, the caller's string
  }
  ASSERT_TRUE(tree->ok());
  EXPECT_EQ(tree->value->unMu().attachVal.first.sourceName, "some/directory/of/scripts/main.zarn");
  ASSERT_FALSE(error->ok());
  EXPECT_EQ(shown(error->error.pos), "\"some/directory/of/scripts/main.zarn\" (line 1, column 3)");
}

// Lines and columns are kept in 32 bits. A script read from a line or column near the end of
// that range (or a text long enough to get there) still parses, and its positions stay at the
// range's end instead of wrapping to small or negative numbers.
TEST(SourcePositions, PastTheirRangeAreHeldAtTheEndNeverWrapped) {
  constexpr std::int64_t top = std::numeric_limits<SourceCoord>::max();
  struct Case {
    std::int64_t line, column;
    std::u32string text;
    std::int64_t startLine, startColumn, endLine, endColumn;
  };
  for (const Case& c : std::vector<Case>{
           {1, 1, U"f x", 1, 1, 1, 4},
           {top - 1, 1, U"f\nx", top - 1, 1, top, 2},
           {top - 1, 1, U"f\n\n\nx", top - 1, 1, top, 2},
           {top, 1, U"f\nx", top, 1, top, 2},
           // Both lines are held at the top: the span of `f x` runs from x's start to f's end.
           {std::int64_t(5) << 32, 7, U"f\nx", top, 1, top, 8},
           {3, top - 3, U"abcdef", 3, top - 3, 3, top},
           {3, top - 3, U"f\tx", 3, top - 3, 3, top},
           {3, std::int64_t(1) << 40, U"f x", 3, top, 3, top},
       }) {
    const std::string what = std::to_string(c.line) + ":" + std::to_string(c.column);
    ParseState s(c.text, SourceName("far.zarn"), c.line, c.column);
    auto r = parser()(s);
    ASSERT_TRUE(r.ok()) << what;
    const SourceSpan& span = r.value->unMu().attachVal;
    EXPECT_EQ(span.first, SourcePos("far.zarn", c.startLine, c.startColumn)) << what;
    EXPECT_EQ(span.second, SourcePos("far.zarn", c.endLine, c.endColumn)) << what;
    EXPECT_EQ(span.second.sourceLine, c.endLine) << what;
    EXPECT_EQ(span.second.sourceColumn, c.endColumn) << what;
  }

  // An error past the range is reported at the range's end.
  ParseState s(U"f )", SourceName(), 2, top - 1);
  auto r = parser()(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(shown(r.error.pos), "(line 2, column 2147483647)");

  // Made from counts out of the range, a position holds the ends.
  EXPECT_EQ(shown(SourcePos("", std::int64_t(1) << 40, -(std::int64_t(1) << 40))),
            "(line 2147483647, column -2147483648)");
}

// Names are numbered as they are first interned; each of many names, made on several threads,
// reads back its own text, and a name made again is the same name.
TEST(SourceNames, ManyNamesEachReadBackTheirOwnText) {
  constexpr int kNames = 5000;
  std::vector<std::vector<SourceName>> made(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < made.size(); ++t)
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kNames; ++i) made[t].push_back(SourceName("many/" + std::to_string((i * 7 + int(t)) % kNames)));
    });
  for (auto& t : threads) t.join();
  for (std::size_t t = 0; t < made.size(); ++t)
    for (int i = 0; i < kNames; ++i) {
      const std::string want = "many/" + std::to_string((i * 7 + int(t)) % kNames);
      ASSERT_EQ(made[t][i].str(), want);
      ASSERT_EQ(made[t][i], SourceName(want));
    }
  EXPECT_TRUE(SourceName("").empty());
  EXPECT_EQ(SourceName(""), SourceName());
  EXPECT_FALSE(SourceName("many/1") == SourceName("many/2"));
  EXPECT_TRUE(SourceName("many/1") < SourceName("many/2"));
}

TEST(SourceNames, NamedFromManyThreadsAreOneName) {
  std::vector<std::string> texts;
  for (int i = 0; i < 16; ++i) texts.push_back("threads/script-" + std::to_string(i) + ".zarn");
  std::vector<std::vector<SourceName>> seen(4);
  std::vector<std::thread> threads;
  for (auto& mine : seen) {
    threads.emplace_back([&texts, &mine] {
      for (int round = 0; round < 50; ++round)
        for (const std::string& t : texts) mine.push_back(SourceName(t));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& mine : seen) {
    for (std::size_t i = 0; i < mine.size(); ++i) {
      EXPECT_EQ(mine[i], seen[0][i]);
      EXPECT_EQ(mine[i].str(), texts[i % texts.size()]);
    }
  }
}

}  // namespace
}  // namespace zarn::script
