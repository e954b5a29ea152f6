// The shown text of strings, byte strings and lists that every module of the system writes:
// one escaper, so that every shown text escapes alike.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarn::codec {

// Appends `text` (UTF-8) as a double-quoted literal: '"' and '\\' are escaped with a backslash,
// printable ASCII stays, control characters become their escapes (\n, \t, \SOH, \DEL, ...), and
// code points above 127 are written in decimal (\233). "\&" separates an escape from a following
// character that would otherwise extend it (a digit after a decimal escape, 'H' after \SO).
// A byte that does not start a well-formed UTF-8 sequence is shown as the character of its value.
void showsStringLiteral(std::string& out, std::string_view text);

// Appends bytes as a double-quoted literal of one character per byte: each byte is the
// character of its value (so 0xc3 0xa9 is "\195\169", never one character), escaped as above.
void showsBytesLiteral(std::string& out, std::span<const std::uint8_t> bytes);

// Appends bytes as lower-case hex digits, two per byte, nothing between them.
void showsHex(std::string& out, std::span<const std::uint8_t> bytes);
inline std::string hexText(std::span<const std::uint8_t> bytes) {
  std::string out;
  showsHex(out, bytes);
  return out;
}

// Calls `body` between "(" and ")" when `paren` holds.
template <class F>
void showParen(std::string& out, bool paren, F&& body) {
  if (paren) out += '(';
  body();
  if (paren) out += ')';
}

// The list form: "[", the elements written by `elem` separated by "," with no blank, "]".
template <class Range, class F>
void showsListWith(std::string& out, const Range& items, F&& elem) {
  out += '[';
  bool first = true;
  for (const auto& x : items) {
    if (!first) out += ',';
    first = false;
    elem(out, x);
  }
  out += ']';
}

}  // namespace zarn::codec
