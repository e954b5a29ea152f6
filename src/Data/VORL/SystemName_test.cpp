/*
 * Pins the texts, codes, order and shown forms of the system names, both for the plain enum and
 * for the variant that adds a default. One table drives the conversions in both directions, so a
 * pair of functions that drift apart fails on the row concerned. The other tests feed codes and
 * texts outside the known sets and expect nothing back, then fix the sort order and the display,
 * alone and inside lists.
 */
#include "src/Data/VORL/SystemName.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "src/Data/VORL/ShowText.hpp"

namespace zarn::vorl {
namespace {

// Returns the variant rather than OtherSystem, so that vectors, comparisons and std::max below get
// one type throughout.
MetaSystemName other(SystemName s) { return OtherSystem{s}; }

TEST(SystemName, TextsCodesAndDisplays) {
  struct Case {
    SystemName s;
    const char* text;
    int code;
    const char* display;
  };
  const Case cases[] = {
      {SystemName::AnySystem, "any", 1, "AnySystem"},
      {SystemName::Linux_X86_64, "linux-x86-64", 2, "Linux_X86_64"},
      {SystemName::Linux_ARM64, "linux-arm-64", 3, "Linux_ARM64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemNameText(c.s), c.text);
    EXPECT_EQ(systemNameCode(c.s), c.code);
    EXPECT_EQ(systemNameFromCode(c.code), c.s);
    EXPECT_EQ(parseSystemName(c.text), c.s);
    // "any" must give OtherSystem of AnySystem (code 1), which is a different value from
    // DefaultSystem (code 0).
    EXPECT_EQ(parseMetaSystemName(c.text), other(c.s));
    EXPECT_EQ(metaSystemNameText(other(c.s)), c.text);
    EXPECT_EQ(metaSystemNameCode(other(c.s)), c.code);
    EXPECT_EQ(metaSystemNameFromCode(c.code), other(c.s));
    // The display ignores the precedence.
    std::string at11;
    showsPrec(at11, 11, c.s);
    EXPECT_EQ(at11, c.display);
    EXPECT_EQ(show(c.s), c.display);
  }
}

TEST(SystemName, CodesOutsideTheKnownOnesNameNothing) {
  // The values above 255 catch a narrowing to one byte before the check: 257 would turn into 1 and
  // wrongly name AnySystem.
  for (std::uint64_t c : {0ull, 4ull, 255ull, 256ull, 257ull, 258ull}) {
    EXPECT_EQ(systemNameFromCode(c), std::nullopt) << c;
  }
  EXPECT_EQ(metaSystemNameFromCode(0), MetaSystemName{DefaultSystem{}});
  EXPECT_EQ(metaSystemNameCode(DefaultSystem{}), 0);
  // Cut to one byte, 256 would pass for DefaultSystem and 259 for Linux_ARM64.
  for (std::uint64_t c : {4ull, 255ull, 256ull, 259ull})
    EXPECT_EQ(metaSystemNameFromCode(c), std::nullopt) << c;
}

TEST(SystemName, ParsingIsExact) {
  // "default" is refused here because only the meta parser knows it.
  for (const char* t : {"Linux-x86-64", " any", "any ", "default", "", "linux", "ANY", "all"})
    EXPECT_EQ(parseSystemName(t), std::nullopt) << t;
  EXPECT_EQ(parseMetaSystemName("default"), MetaSystemName{DefaultSystem{}});
  EXPECT_EQ(metaSystemNameText(DefaultSystem{}), "default");
  for (const char* t : {"all", "Default", "", "default "})
    EXPECT_EQ(parseMetaSystemName(t), std::nullopt) << t;
}

TEST(SystemName, OrderIsConstructorOrder) {
  EXPECT_TRUE(compareSystemName(SystemName::AnySystem, SystemName::Linux_X86_64) < 0);
  EXPECT_TRUE(compareSystemName(SystemName::Linux_X86_64, SystemName::Linux_ARM64) < 0);
  EXPECT_TRUE(compareSystemName(SystemName::Linux_ARM64, SystemName::Linux_ARM64) == 0);
  // The enum's built-in comparison has to agree with compareSystemName.
  EXPECT_LT(SystemName::AnySystem, SystemName::Linux_ARM64);
}

TEST(MetaSystemName, OrderPutsDefaultFirst) {
  std::vector<MetaSystemName> xs = {other(SystemName::Linux_ARM64), DefaultSystem{},
                                    other(SystemName::AnySystem), other(SystemName::Linux_X86_64)};
  std::sort(xs.begin(), xs.end());
  const std::vector<MetaSystemName> want = {DefaultSystem{}, other(SystemName::AnySystem),
                                            other(SystemName::Linux_X86_64),
                                            other(SystemName::Linux_ARM64)};
  EXPECT_EQ(xs, want);
  EXPECT_NE(MetaSystemName{DefaultSystem{}}, other(SystemName::AnySystem));
  EXPECT_EQ(MetaSystemName{DefaultSystem{}}, MetaSystemName{DefaultSystem{}});
  // Even the lowest named system ranks above DefaultSystem, since the alternative is compared
  // before the value.
  EXPECT_EQ(std::max(other(SystemName::AnySystem), MetaSystemName{DefaultSystem{}}),
            other(SystemName::AnySystem));
}

TEST(MetaSystemName, DisplayByPrecedence) {
  auto at = [](int prec, const MetaSystemName& s) {
    std::string out;
    showsPrec(out, prec, s);
    return out;
  };
  EXPECT_EQ(at(0, DefaultSystem{}), "DefaultSystem");
  // A constructor without an argument needs no parentheses, even in argument position.
  EXPECT_EQ(at(11, DefaultSystem{}), "DefaultSystem");
  // 10 and 11 are the two sides of the parenthesis threshold.
  EXPECT_EQ(at(10, other(SystemName::Linux_ARM64)), "OtherSystem Linux_ARM64");
  EXPECT_EQ(at(11, other(SystemName::Linux_ARM64)), "(OtherSystem Linux_ARM64)");
  // List elements appear without parentheses, as brackets and commas already delimit them.
  EXPECT_EQ(show(std::vector<MetaSystemName>{DefaultSystem{}, other(SystemName::AnySystem)}),
            "[DefaultSystem,OtherSystem AnySystem]");
}

TEST(SystemName, ListDisplay) {
  std::string out;
  std::vector<SystemName> xs{SystemName::AnySystem, SystemName::Linux_ARM64};
  showList(out, xs);
  EXPECT_EQ(out, "[AnySystem,Linux_ARM64]");
  EXPECT_EQ(show(std::vector<SystemName>{}), "[]");
}

}  // namespace
}  // namespace zarn::vorl
