// Test helper: runs one parser on a UTF-8 text and reports its reply and where it stopped.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "src/Zarn/Script/Parsec.hpp"
#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::script::testing {

struct Stop {
  std::int64_t line, column;
  bool atEnd;
};

template <class P>
auto parseText(P&& p, const std::string& text) {
  std::u32string input = decodeUtf8(text);
  static const std::string name;
  ParseState s(input, &name);
  auto r = p(s);
  return std::make_pair(std::move(r), Stop{s.line, s.column, s.atEnd()});
}

}  // namespace zarn::script::testing
