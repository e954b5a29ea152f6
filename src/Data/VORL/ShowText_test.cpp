/*
 * Checks the shown text of strings, integers, lists and maps, both through show, which starts at
 * precedence 0, and through showsPrec at chosen precedences. Expected texts are raw literals, so a
 * backslash in them is one the output really contains. The functions append to a caller's string,
 * which is why the small helpers start from an empty one.
 */
#include "src/Data/VORL/ShowText.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zarn::vorl {
namespace {

std::string literal(std::string_view s) {
  std::string out;
  showsStringLiteral(out, s);
  return out;
}

TEST(ShowStringLiteral, EscapesByTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The separator "\&" stands for no character. Without it, code point 233 followed by the digit 7
  // would give "\2337" and read back as code point 2337. "\SOH2" needs none, because that escape
  // is a name and no digit can extend it.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"bin", R"("bin")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"~ !", R"("~ !")"},
      {"\x7f", R"("\DEL")"},
      {"\n\t\r\f\v\b\a", R"("\n\t\r\f\v\b\a")"},
      {std::string("\0", 1), R"("\NUL")"},
      {"\x01\x1b\x1f", R"("\SOH\ESC\US")"},
      // \SO followed by H would read back as \SOH.
      {"\x0eH", R"("\SO\&H")"},
      {"\x0eI", R"("\SOI")"},
      // Code points above 127 in decimal; a following digit needs the separator.
      {"\xc3\xa9", R"("\233")"},
      {"\xc3\xa9" "7", R"("\233\&7")"},
      {"\xc3\xa9x", R"("\233x")"},
      {"\xe2\x82\xac", R"("\8364")"},
      {"\xf0\x9f\x98\x80", R"("\128512")"},
      {"\x01" "2", R"("\SOH2")"},
      // A malformed byte shows as the character of its value.
      {"\xff", R"("\255")"},
      {"\xc3", R"("\195")"},
      {"\xc3" "1", R"("\195\&1")"},
  };
  for (const auto& c : cases) EXPECT_EQ(literal(c.in), c.out) << "input: " << c.in;
}

TEST(ShowsPrecInt, NegativeNumbersAreParenthesisedAboveSix) {
  auto at = [](int prec, std::int64_t n) {
    std::string out;
    showsPrec(out, prec, n);
    return out;
  };
  EXPECT_EQ(at(0, 42), "42");
  EXPECT_EQ(at(11, 42), "42");
  // The bound is exclusive: 6 leaves the sign bare and 7 is the first precedence to wrap it.
  // Positive numbers stay bare even at 11.
  EXPECT_EQ(at(6, -5), "-5");
  EXPECT_EQ(at(7, -5), "(-5)");
  EXPECT_EQ(at(0, INT64_MIN), "-9223372036854775808");
}

TEST(ShowList, JoinsWithoutBlanks) {
  EXPECT_EQ(show(std::vector<std::int64_t>{}), "[]");
  EXPECT_EQ(show(std::vector<std::int64_t>{1, -2, 3}), "[1,-2,3]");
  EXPECT_EQ(show(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
}

TEST(ShowMap, FromListInKeyOrder) {
  // Inserted as b, a but shown as a, b, since the map iterates by key. The -1 has no parentheses
  // because entries are shown at precedence 0.
  std::map<std::string, std::int64_t> m{{"b", 2}, {"a", -1}};
  EXPECT_EQ(show(m), R"(fromList [("a",-1),("b",2)])");
  EXPECT_EQ(show(std::map<std::string, std::int64_t>{}), "fromList []");
  std::string out;
  showsPrec(out, 11, m);
  EXPECT_EQ(out, R"((fromList [("a",-1),("b",2)]))");
}

}  // namespace
}  // namespace zarn::vorl
