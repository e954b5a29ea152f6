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

#include "codec/Show.hpp"

namespace zarn::vorl {

// The one escaper, the parentheses and the list form (codec/Show.hpp).
using codec::showParen;
using codec::showsBytesLiteral;
using codec::showsListWith;
using codec::showsStringLiteral;

inline void showsPrec(std::string& out, int /*prec*/, const std::string& s) {
  showsStringLiteral(out, s);
}

// Integers: negative values are enclosed in parentheses above precedence 6.
void showsPrec(std::string& out, int prec, std::int64_t n);

// Lists and ordered maps (defined below), declared first so that nested containers find them.
template <class T>
void showsPrec(std::string& out, int prec, const std::vector<T>& xs);
template <class K, class V, class C>
void showsPrec(std::string& out, int prec, const std::map<K, V, C>& m);

template <class T>
void showList(std::string& out, const std::vector<T>& xs) {
  showsListWith(out, xs, [](std::string& o, const T& x) { showsPrec(o, 0, x); });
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
    showsListWith(out, m, [&](std::string& o, const std::pair<const K, V>& e) {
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
