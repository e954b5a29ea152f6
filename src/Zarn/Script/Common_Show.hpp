// Shown text: the constructor-syntax rendering of values used by error reports and as the
// fallback of display text.
//
// Every renderer appends to `out`; "in front of a rest text" means the caller appends the rest
// afterwards, so nested texts are written front to back into one buffer without copies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/Data/VORL/ShowText.hpp"

namespace zarn::script {

// The shown-text interface of a type: the text at a precedence (0 at the outermost level, 11 for
// a constructor field), the plain text and the text of a list of values.
template <class T>
struct ShowDict {
  std::function<void(std::string& out, int prec, const T& value)> showsPrec;
  std::function<std::string(const T& value)> show;
  std::function<void(std::string& out, std::span<const T> values)> showList;

  // The usual record: plain text is `showsPrec` at precedence 0, the list text is "[", the
  // elements at precedence 0 separated by "," and "]".
  static ShowDict fromShowsPrec(std::function<void(std::string&, int, const T&)> f) {
    ShowDict d;
    d.showsPrec = f;
    d.show = [f](const T& v) {
      std::string s;
      f(s, 0, v);
      return s;
    };
    d.showList = [f](std::string& out, std::span<const T> vs) {
      out += '[';
      bool first = true;
      for (const T& v : vs) {
        if (!first) out += ',';
        first = false;
        f(out, 0, v);
      }
      out += ']';
    };
    return d;
  }
};

// A record that forwards to one filled in later, for records that refer to each other in a
// cycle. The target must be assigned before the first call.
template <class T>
ShowDict<T> indirectShowDict(std::shared_ptr<ShowDict<T>> target) {
  ShowDict<T> d;
  d.showsPrec = [target](std::string& out, int prec, const T& v) { target->showsPrec(out, prec, v); };
  d.show = [target](const T& v) { return target->show(v); };
  d.showList = [target](std::string& out, std::span<const T> vs) { target->showList(out, vs); };
  return d;
}

// Texts and byte strings in double quotes, escaped by the one escaper of the system.
using codec::showsBytesLiteral;
using codec::showsStringLiteral;

// An integer in decimal; a negative one is enclosed in parentheses at precedence 7 or more.
inline void showsInt(std::string& out, int prec, std::int64_t value) { vorl::showsPrec(out, prec, value); }

// "(" ... ")" around what a body writes when a condition holds.
using vorl::showParen;

// "[", the elements written by `elem` separated by "," with no blank, "]".
using codec::showsListWith;

// A list of texts, each double-quoted and escaped.
void showsTextList(std::string& out, const std::vector<std::string>& texts);

}  // namespace zarn::script
