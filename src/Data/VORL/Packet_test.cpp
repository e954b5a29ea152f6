// Text forms of the messages and of HashMismatchError, and the conversation's fixed lines.
#include "src/Data/VORL/Packet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zarn::vorl {
namespace {

// Builds a digest whose byte i is first + step * i, reduced modulo 256 by the cast. For example,
// (0xff, -1) gives ff, fe and so on down to e0, and a step of 0 repeats one byte.
Sha2_256 digestFrom(int first, int step) {
  Sha2_256 d;
  for (int i = 0; i < 32; ++i) d.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(first + step * i);
  return d;
}

// Gives the hex text of digestFrom with the same arguments, worked out here so that the expected
// strings do not depend on the formatter under test.
std::string hexRun(int first, int step) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    // The mask matches the wrap of the uint8_t cast in digestFrom and keeps both digit indexes
    // within 0 to 15.
    int b = (first + step * i) & 0xff;
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

TEST(HashMismatchErrorText, ShowsBothDigestsInLowercaseHexAndParenthesisesAsArgument) {
  HashMismatchError e(digestFrom(0, 1), digestFrom(0xff, -1));
  std::string expected =
      "HashMismatchError {expectedHash = " + hexRun(0, 1) + ", actualHash = " + hexRun(0xff, -1) + "}";
  EXPECT_EQ(std::string(e.what()), expected);
  // The fixed text takes 50 characters and the two digests 64 each, which makes 178.
  EXPECT_EQ(std::string(e.what()).size(), 178u);
  EXPECT_NE(expected.find("0a0b"), std::string::npos);  // a byte below 16 keeps its leading 0
  // Precedences 10 and 11 are the two sides of the limit: parentheses appear from 11, the level of
  // a function argument.
  std::string at0, at10, at11;
  showsPrecHashMismatchError(at0, 0, e);
  showsPrecHashMismatchError(at10, 10, e);
  showsPrecHashMismatchError(at11, 11, e);
  EXPECT_EQ(at0, expected);
  EXPECT_EQ(at10, expected);
  EXPECT_EQ(at11, "(" + expected + ")");
}

// The two digests differ in every byte, so swapping the expected and actual hash would show.
TEST(HashMismatchErrorText, IsCaughtByItsOwnTypeAndAsAnyFailure) {
  Sha2_256 a = digestFrom(1, 0), b = digestFrom(2, 0);
  try {
    throwHashMismatch(a, b);
  } catch (const HashMismatchError& e) {
    EXPECT_EQ(e.expectedHash(), a);
    EXPECT_EQ(e.actualHash(), b);
  }
  // Also covers a call that returns without throwing, which the try block above would let pass.
  EXPECT_THROW(throwHashMismatch(a, b), std::exception);
}

// The showsPrec functions append to their string, so each call starts from an empty one.
std::string shown(const Progress& p, int prec = 0) {
  std::string s;
  showsPrecProgress(s, prec, p);
  return s;
}

TEST(ProgressText, MainProgressForms) {
  struct Case {
    Progress p;
    int prec;
    std::string text;
  };
  // A negative number gets its own parentheses inside Just. In the last case the two UTF-8 bytes
  // are one character, code point 955, shown in decimal; the \& after it keeps the following digit
  // 1 from reading as part of the escape, as in \9551.
  const Case cases[] = {
      {mkMainProgress(std::nullopt, std::nullopt, ""), 0, "MainProgress Nothing Nothing \"\""},
      {mkMainProgress(12.25, 0.5, "running"), 0, "MainProgress (Just 12.25) (Just 0.5) \"running\""},
      {mkMainProgress(-1.0, std::nullopt, "x"), 0, "MainProgress (Just (-1.0)) Nothing \"x\""},
      {mkMainProgress(12.25, 0.5, "running"), 11, "(MainProgress (Just 12.25) (Just 0.5) \"running\")"},
      {mkMainProgress(std::nullopt, std::nullopt, "\"\\\n\xce\xbb" "1"), 0,
       "MainProgress Nothing Nothing \"\\\"\\\\\\n\\955\\&1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.p, c.prec), c.text);
}

TEST(ProgressText, BuildingDepsShowsPackagePathsAndEntriesAtPrecedenceZero) {
  EXPECT_EQ(shown(mkBuildingDeps({})), "BuildingDeps []");
  PackageID<SystemName> pkg{SystemName::Linux_X86_64, PlanID{digestFrom(3, 7)}, "foo"};
  Progress idle = mkMainProgress(std::nullopt, std::nullopt, "idle");
  std::string entry = "(" + packageIdToPath(pkg) + ",MainProgress Nothing Nothing \"idle\")";
  EXPECT_EQ(shown(mkBuildingDeps({{pkg, idle}})), "BuildingDeps [" + entry + "]");
  // The same package listed twice stays twice, and the outer precedence of 11 puts parentheses
  // round the whole value but not round the entries.
  EXPECT_EQ(shown(mkBuildingDeps({{pkg, idle}, {pkg, idle}}), 11), "(BuildingDeps [" + entry + "," + entry + "])");
  EXPECT_EQ(packageIdToPath(pkg).size(), std::string("linux-x86-64/").size() + 43 + 4);
}

TEST(ProgressText, NumbersAsArguments) {
  struct Case {
    double d;
    const char* text;
  };
  // Plain notation covers magnitudes from 0.1 up to but not including 1e7, hence the pairs 0.1
  // with 0.01 and 9999999.0 with 1e7. A minus sign brings parentheses, for -0.0 and -Infinity too.
  const Case cases[] = {
      {0.1, "0.1"},           {0.01, "1.0e-2"},     {9999999.0, "9999999.0"}, {1e7, "1.0e7"},
      {0.0, "0.0"},           {-0.0, "(-0.0)"},     {1.0, "1.0"},             {100.0, "100.0"},
      {0.5, "0.5"},           {1.2345e-4, "1.2345e-4"}, {123.456, "123.456"}, {-2.5e10, "(-2.5e10)"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "(-Infinity)"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    std::string s;
    showsDoubleArg(s, c.d);
    // Comparing text lets NaN and -0.0 be checked, which comparing doubles could not do: NaN
    // equals nothing and -0.0 equals 0.0.
    EXPECT_EQ(s, c.text) << c.d;
  }
}

TEST(ConversationLines, NameThePackagePath) {
  PackageID<SystemName> pkg{SystemName::Linux_X86_64, PlanID{digestFrom(9, 1)}, "foo"};
  std::string path = packageIdToPath(pkg);
  EXPECT_EQ(clientConnectedLine(pkg), "Client connected, asked for package " + path + "\n");
  EXPECT_EQ(receivedRequestLine(pkg), "Received request for package : " + path + "\n");
  // Only the two ends of the path are fixed here: 13 characters for the system name with its
  // slash, and 4 for the dot and the package name.
  EXPECT_EQ(path.substr(0, 13), "linux-x86-64/");
  EXPECT_EQ(path.substr(path.size() - 4), ".foo");
}

}  // namespace
}  // namespace zarn::vorl
