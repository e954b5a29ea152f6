// The template parser: literal parts and placeholders, the shortest name, no escapes, and the
// position and text of the one failure.
#include "src/Zarn/Script/BuiltinsFormat.hpp"

#include <gtest/gtest.h>

namespace zarn::script {
namespace {

using Pieces = std::vector<FormatPiece>;

struct ParseCase {
  std::string text;
  std::string prefix;
  Pieces pieces;
};

// The template spelled back from its parts.
std::string spell(const FormatTemplate& t) {
  std::string out = t.ftPrefix;
  for (const FormatPiece& p : t.ftPieces) out += "{{" + p.fpVariable + "}}" + p.fpLiteral;
  return out;
}

TEST(FormatTemplateParser, SplitsLiteralsAndPlaceholders) {
  const std::vector<ParseCase> cases = {
      {"", "", {}},
      {"plain text", "plain text", {}},
      {"a}}b", "a}}b", {}},
      {"{a}", "{a}", {}},
      {"abc{", "abc{", {}},
      {"x{{a}}y{{b}}z", "x", {{"a", "y"}, {"b", "z"}}},
      {"{{a}}{{b}}", "", {{"a", ""}, {"b", ""}}},
      {"{{}}", "", {{"", ""}}},
      {"{{ a }}", "", {{" a ", ""}}},
      {"{{a}b}}", "", {{"a}b", ""}}},
      {"{{a{{b}}", "", {{"a{{b", ""}}},
      {"{{{a}}", "", {{"{a", ""}}},
      {"{{a}}}", "", {{"a", "}"}}},
      {"{{}}}}", "", {{"", "}}"}}},
      {"{{line\none}}\t%s%", "", {{"line\none", "\t%s%"}}},
      {"\xc3\xa9{{\xe2\x82\xac}}\xf0\x9f\x98\x80", "\xc3\xa9", {{"\xe2\x82\xac", "\xf0\x9f\x98\x80"}}},
  };
  for (const ParseCase& c : cases) {
    auto r = formatTemplateParser(c.text);
    ASSERT_EQ(r.index(), 1u) << c.text << ": " << std::get<0>(r);
    const FormatTemplate& t = std::get<1>(r);
    EXPECT_EQ(t.ftPrefix, c.prefix) << c.text;
    EXPECT_EQ(t.ftPieces, c.pieces) << c.text;
    EXPECT_EQ(spell(t), c.text);
  }
}

struct FailCase {
  std::string text;
  int line, column;
};

TEST(FormatTemplateParser, AnOpenPlaceholderFailsAtTheEndOfTheTemplate) {
  const std::vector<FailCase> cases = {
      {"ab{{cd", 1, 7},
      {"{{", 1, 3},
      {"{{a}", 1, 5},
      {"\t{{", 1, 11},
      {"1234567\t{{", 1, 11},
      {"12345678\t{{", 1, 19},
      {"x\n{{y", 2, 4},
      {"a\r\n{{", 2, 3},
      {"\xc3\xa9{{", 1, 4},
      {"\xf0\x9f\x98\x80{{", 1, 4},
      {"{{a}}b{{", 1, 9},
      {"{{ok}}\n{{open\nmore", 3, 5},
  };
  for (const FailCase& c : cases) {
    auto r = formatTemplateParser(c.text);
    ASSERT_EQ(r.index(), 0u) << c.text;
    EXPECT_EQ(std::get<0>(r), "\"<format>\" (line " + std::to_string(c.line) + ", column " + std::to_string(c.column) +
                                  "):\nunexpected end of input\nexpecting \"}}\"")
        << c.text;
  }
}

}  // namespace
}  // namespace zarn::script
