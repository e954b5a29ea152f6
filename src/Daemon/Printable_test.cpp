/*
 * Runs the filter over a table of inputs and expected outputs.
 */
#include "src/Daemon/Printable.hpp"

#include <gtest/gtest.h>

namespace zarn::daemon {
namespace {

TEST(DaemonPrintable, ControlCharactersBecomeQuestionMarks) {
  // The C1 literal is split before "31m" because a hex escape would take those digits too, and the
  // explicit length 5 keeps the text after the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text\n", "plain text\n"},
      {"a\nb\n", "a?b\n"},
      {"\x1b[2Jclear", "?[2Jclear"},
      {"tab\there", "tab?here"},
      {"del\x7f", "del?"},
      {"c1 \xc2\x9b" "31m", "c1 ?31m"},
      {"keep \xc3\xa9 and \xc2\xa0", "keep \xc3\xa9 and \xc2\xa0"},
      {std::string("nul\0x", 5), "nul?x"},
      {"\r\n", "?\n"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(printableLine(in), out) << in;
}

}  // namespace
}  // namespace zarn::daemon
