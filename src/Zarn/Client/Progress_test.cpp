// The progress display: the exact bytes of lines, bars and screens, the tree walk, the
// completion lines and the handling of odd numbers and texts received from the daemon.
#include "src/Zarn/Client/Progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/Data/VORL/HashUtils.hpp"
#include "src/Data/VORL/Plan.hpp"
#include "src/Zarn/Client/ClientTesting.hpp"

namespace zarn::client {
namespace {

using vorl::mkBuildingDeps;
using vorl::mkMainProgress;
using vorl::SystemName;

// The plan id is the digest of the name, so a test can build the same package twice and get equal
// values, and the same name under another system gives a package that differs in its system alone.
ClientPackage pkg(const std::string& name, SystemName s = SystemName::Linux_X86_64) {
  return ClientPackage{s, vorl::PlanID{vorl::sha256Of(std::string_view(name))}, name};
}
std::string path(const ClientPackage& p) { return vorl::packageIdToPath(p); }

const std::string E = "\x1b";
// Lines are drawn over the previous screen without clearing it first, so each one ends by erasing
// what a longer old line left to its right.
const std::string kEnd = E + "[0K\n";

std::string bar(int hashes, int blanks) { return std::string(hashes, '#') + std::string(blanks, ' '); }

// The percentage and the bar are rounded separately, each with halves going to the even number.
TEST(ProgressDisplay, BarsRoundHalfToEvenAndGrowPastEitherEnd) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> fraction;
    std::string want;
  };
  // In the bar, 0.0625 * 40 = 2.5 gives 2 and 0.1875 * 40 = 7.5 gives 8. In the percentage, 0.125
  // * 100 = 12.5 gives 12. Below 0 the blanks grow: -0.25 gives 40 + 10 = 50, and -24 gives 40 +
  // 960 = 1000, exactly the limit. The huge fractions show that the percentage is clamped to a
  // value that still fits a signed 64-bit integer.
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {0.0, "0% [" + bar(0, 40) + "]"},
      {1.0, "100% [" + bar(40, 0) + "]"},
      {0.5, "50% [" + bar(20, 20) + "]"},
      {0.0625, "6% [" + bar(2, 38) + "]"},
      {0.1875, "19% [" + bar(8, 32) + "]"},
      {0.125, "12% [" + bar(5, 35) + "]"},
      // past either end the bar grows with the fraction, each run up to its limit
      {1.5, "150% [" + bar(60, 0) + "]"},
      {-0.25, "-25% [" + bar(0, 50) + "]"},
      {1.025, "102% [" + bar(41, 0) + "]"},
      {25.0, "2500% [" + bar(1000, 0) + "]"},
      {-24.0, "-2400% [" + bar(0, 1000) + "]"},
      {1e300, "9200000000000000000% [" + bar(1000, 0) + "]"},
      {-1e300, "-9200000000000000000% [" + bar(0, 1000) + "]"},
      // not a finite number: no bar at all
      {nan, ""},
      {inf, ""},
      {-inf, ""},
  };
  // An absent fraction is shown as -1 in a failure message.
  for (const Case& c : cases) EXPECT_EQ(progressBar(c.fraction), c.want) << (c.fraction ? *c.fraction : -1);
}

TEST(ProgressDisplay, StatusJoinsElapsedTimeAndBar) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(progressStatus(std::nullopt, std::nullopt), "");
  EXPECT_EQ(progressStatus(0.0, std::nullopt), "0.000s ");
  EXPECT_EQ(progressStatus(1.5, std::nullopt), "1.500s ");
  // The blank after the "s" belongs to the time and is what separates it from the bar.
  EXPECT_EQ(progressStatus(12.3456, 0.5), "12.346s 50% [" + bar(20, 20) + "]");
  // An elapsed time that is not a number drops the time alone; the bar stays.
  EXPECT_EQ(progressStatus(nan, 0.0), "0% [" + bar(0, 40) + "]");
  // The largest double has 309 digits before the point; ".000" adds 4 characters and "s " adds 2.
  // The text must come out whole, so a small fixed buffer would not do.
  EXPECT_EQ(progressStatus(std::numeric_limits<double>::max(), std::nullopt).size(), 309u + 4 + 2);
}

// The line moves the cursor 999 columns right, which the terminal stops at its last column, and
// then back by the length of the status. That aligns the status to the right without knowing the
// window's width.
TEST(ProgressDisplay, MainLinePutsTheStatusAgainstTheRightEdge) {
  ClientPackage p = pkg("foo");
  EXPECT_EQ(mainProgressLine(p, std::nullopt, std::nullopt, "initializing"),
            "[initializing] " + path(p) + E + "[0K" + E + "[999C" + E + "[0D" + kEnd);
  // "0.000s " is 7 characters long, its closing blank included, hence the move back by 7.
  EXPECT_EQ(mainProgressLine(p, 0.0, std::nullopt, "running"),
            "[running] " + path(p) + E + "[0K" + E + "[999C" + E + "[7D" + "0.000s " + kEnd);
  // The move back is 8 for "12.346s ", 5 for "50% [", 40 for the bar and 1 for "]", 54 in all.
  EXPECT_EQ(mainProgressLine(p, 12.3456, 0.5, "running"),
            "[running] " + path(p) + E + "[0K" + E + "[999C" + E + "[54D" + "12.346s 50% [" + bar(20, 20) + "]" + kEnd);
  // A bar longer than its 40 characters is measured whole.
  EXPECT_EQ(mainProgressLine(p, 1.0, 1.5, "running"),
            "[running] " + path(p) + E + "[0K" + E + "[999C" + E + "[74D" + "1.000s 150% [" + bar(60, 0) + "]" + kEnd);
  EXPECT_EQ(waitingLine(p), "[waiting] " + path(p) + kEnd);
}

TEST(ProgressDisplay, TreeListsDependenciesFirstAndSkipsPackagesAlreadyShown) {
  ClientPackage r = pkg("r"), a = pkg("a"), b = pkg("b"), c = pkg("c");
  // Package a is reported twice with different stages, once directly under r and once under b.
  vorl::Progress report = mkBuildingDeps({
      {a, mkMainProgress(std::nullopt, std::nullopt, "running")},
      {b, mkBuildingDeps({{a, mkMainProgress(1.0, 0.5, "other")},
                          {c, mkMainProgress(std::nullopt, std::nullopt, "initializing")}})},
  });
  auto [set, text] = progressLines(r, report, {});
  // The first visit to a decides its line, so the "other" report with its bar leaves no trace.
  // Then c comes before b, which waits for it, and r comes last.
  EXPECT_EQ(text, mainProgressLine(a, std::nullopt, std::nullopt, "running") +
                      mainProgressLine(c, std::nullopt, std::nullopt, "initializing") + waitingLine(b) + waitingLine(r));
  // Waiting packages enter the set as well, not just those with a build line.
  EXPECT_EQ(set, (RenderedSet{r, a, b, c}));

  // the package itself among its dependencies: skipped with everything below it
  vorl::Progress selfDep = mkBuildingDeps({{r, mkBuildingDeps({{a, mkMainProgress(std::nullopt, std::nullopt, "x")}})}});
  // r already counts as shown while its own dependencies are walked, so the inner r is skipped and
  // a below it gets no line.
  EXPECT_EQ(progressLines(r, selfDep, {}).second, waitingLine(r));
  EXPECT_EQ(progressLines(r, mkBuildingDeps({}), {}).second, waitingLine(r));
  // one id differs from another by its system alone
  ClientPackage rArm = pkg("r", SystemName::Linux_ARM64);
  vorl::Progress other = mkBuildingDeps({{rArm, mkMainProgress(std::nullopt, std::nullopt, "x")}});
  EXPECT_EQ(progressLines(r, other, {}).second, mainProgressLine(rArm, std::nullopt, std::nullopt, "x") + waitingLine(r));
}

TEST(ProgressDisplay, RecordedSessionGivesTheseExactBytes) {
  ClientPackage r = pkg("r"), a = pkg("a");
  std::string out = testing::captured([&](std::FILE* f) {
    realize::ShowProgress sp = showProgressTo(f);
    // The start writes nothing: the expected bytes open with the first screen.
    sp.spStarted(r);
    sp.spProgress(r, mkMainProgress(std::nullopt, std::nullopt, "initializing"));
    // This screen has two lines and the next has one, so the erase below the last line is what
    // removes the leftover "[waiting]" line.
    sp.spProgress(r, mkBuildingDeps({{a, mkMainProgress(0.25, 0.0625, "unpacking")}}));
    sp.spProgress(r, mkMainProgress(2.0, 1.0, "running"));
    // Completion hands its argument back unchanged, for success and failure alike.
    EXPECT_EQ(sp.spCompleted(r, std::nullopt), std::nullopt);
    EXPECT_EQ(sp.spCompleted(r, std::string("no space")), std::optional<std::string>("no space"));
  });
  const std::string open = E + "[?25l" + E + "[H", close = E + "[0J" + E + "[?25h";
  // The move back is the status length again: 7 + 4 + 40 + 1 = 52 for "0.250s 6% [...]" and 7 + 6
  // + 40 + 1 = 54 for "2.000s 100% [...]".
  EXPECT_EQ(out, open + "[initializing] " + path(r) + E + "[0K" + E + "[999C" + E + "[0D" + kEnd + close +  //
                     open + "[unpacking] " + path(a) + E + "[0K" + E + "[999C" + E + "[52D" + "0.250s 6% [" +
                     bar(2, 38) + "]" + kEnd + "[waiting] " + path(r) + kEnd + close +  //
                     open + "[running] " + path(r) + E + "[0K" + E + "[999C" + E + "[54D" + "2.000s 100% [" +
                     bar(40, 0) + "]" + kEnd + close +  //
                     "Completed install of " + path(r) + "\n" +  //
                     "Failed install of " + path(r) + " : no space\n");
}

TEST(ProgressDisplay, ControlCharactersInReceivedTextsAreNotWrittenRaw) {
  // The name carries the sequence that clears the screen; the texts below add a window title
  // sequence, a carriage return, and the control character 0x9b both as a lone byte and in UTF-8.
  ClientPackage odd = pkg("x\x1b[2J");
  for (const std::string& line : {mainProgressLine(odd, std::nullopt, std::nullopt, "run\x1b]0;t\x07"), waitingLine(odd),
                                  installLine(pkg("p"), std::string("bad\rnews\x9b")),
                                  installLine(pkg("p"), std::string("bad \xc2\x9b" "1m"))}) {
    // the only escape characters left are the display's own sequences
    std::string stripped = line;
    // With the display's own sequences cut out, an escape character that remains can have come
    // from the received text alone.
    for (const char* own : {"\x1b[0K", "\x1b[999C", "\x1b[0D"})
      for (std::size_t at; (at = stripped.find(own)) != std::string::npos;) stripped.erase(at, std::string(own).size());
    for (char ch : stripped.substr(0, stripped.size() - 1)) EXPECT_FALSE(ch == '\x1b' || ch == '\a' || ch == '\r') << line;
    // C2 9B is the UTF-8 form of U+009B, a control character that some terminals read as the start
    // of a sequence, just like ESC [.
    EXPECT_EQ(stripped.find("\xc2\x9b"), std::string::npos) << line;
  }
  // Bytes above 0x7f do not by themselves cause escaping: an accented letter passes unchanged.
  EXPECT_EQ(terminalText("plain text é"), "plain text é");
  // One control character turns the whole text into a quoted literal. The source string is split
  // because "\x1bb" would be read as one longer hex number.
  EXPECT_EQ(terminalText("a\x1b" "b"), "\"a\\ESCb\"");
}

}  // namespace
}  // namespace zarn::client
