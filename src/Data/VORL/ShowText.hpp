// Shown text: the constructor-syntax rendering of values ("show" with a precedence).
//
// Every displayable type offers `void showsPrec(std::string& out, int prec, const T&)`, which
// appends the value's text to `out`. A precedence of 11 or more means "I am a constructor
// argument": compound forms then wrap themselves in parentheses. This header holds the shared
// pieces: the string-literal escaper, the base types, lists and ordered maps.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::vorl {

// Appends `text` (UTF-8) as a double-quoted literal: '"' and '\\' are escaped with a backslash,
// printable ASCII stays, control characters become their escapes (\n, \t, \SOH, \DEL, ...), and
// code points above 127 are written in decimal (\233). "\&" separates an escape from a following
// character that would otherwise extend it (a digit after a decimal escape, 'H' after \SO).
// A byte that does not start a well-formed UTF-8 sequence is shown as the character of its value.
void showStringLiteral(std::string& out, std::string_view text);

// Appends bytes as a double-quoted literal of one character per byte: each byte is the
// character of its value (so 0xc3 0xa9 is "\195\169", never one character), escaped as above.
void showsBytesLiteral(std::string& out, std::span<const std::uint8_t> bytes);

inline void showsPrec(std::string& out, int /*prec*/, const std::string& s) {
  showStringLiteral(out, s);
}

// Integers: negative values are enclosed in parentheses above precedence 6.
void showsPrec(std::string& out, int prec, std::int64_t n);

// Lists and ordered maps (defined below), declared first so that nested containers find them.
template <class T>
void showsPrec(std::string& out, int prec, const std::vector<T>& xs);
template <class K, class V, class C>
void showsPrec(std::string& out, int prec, const std::map<K, V, C>& m);

// Calls `body` between "(" and ")" when `paren` holds.
template <class F>
void showParen(std::string& out, bool paren, F&& body) {
  if (paren) out += '(';
  body();
  if (paren) out += ')';
}

// The list form: "[" elements at precedence 0 separated by "," "]" (no blanks).
template <class It, class ShowElem>
void showListWith(std::string& out, It first, It last, ShowElem&& showElem) {
  out += '[';
  for (It it = first; it != last; ++it) {
    if (it != first) out += ',';
    showElem(out, *it);
  }
  out += ']';
}

template <class T>
void showList(std::string& out, const std::vector<T>& xs) {
  showListWith(out, xs.begin(), xs.end(),
               [](std::string& o, const T& x) { showsPrec(o, 0, x); });
}

template <class T>
void showsPrec(std::string& out, int /*prec*/, const std::vector<T>& xs) {
  showList(out, xs);
}

// An ordered map: "fromList " and the list of its "(key,value)" entries in key order; the
// whole text is enclosed in parentheses at precedence 11 or more.
template <class K, class V, class C, class ShowKey, class ShowVal>
void showsPrecMapWith(std::string& out, int prec, const std::map<K, V, C>& m, ShowKey&& showKey,
                      ShowVal&& showVal) {
  showParen(out, prec >= 11, [&] {
    out += "fromList ";
    showListWith(out, m.begin(), m.end(), [&](std::string& o, const std::pair<const K, V>& e) {
      o += '(';
      showKey(o, 0, e.first);
      o += ',';
      showVal(o, 0, e.second);
      o += ')';
    });
  });
}

template <class K, class V, class C>
void showsPrec(std::string& out, int prec, const std::map<K, V, C>& m) {
  showsPrecMapWith(
      out, prec, m, [](std::string& o, int p, const K& k) { showsPrec(o, p, k); },
      [](std::string& o, int p, const V& v) { showsPrec(o, p, v); });
}

// The plain form: the value at precedence 0.
template <class T>
std::string show(const T& v) {
  std::string out;
  showsPrec(out, 0, v);
  return out;
}

}  // namespace zarn::vorl
