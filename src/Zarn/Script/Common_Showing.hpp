// Labelled values: a label that is shown in place of a value that has no text of its own
// (functions, actions, deferred values, builtin definitions, package outputs, plans).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "src/Zarn/Script/Common_Counted.hpp"
#include "src/Zarn/Script/Common_Show.hpp"

namespace zarn::script {

// A label text, shown unchanged: no quotes, no escapes, no parentheses. It may be given as a
// computation that runs the first time the text is read (labels rendered from syntax are only
// needed in error reports); the computation must not fail.
class RawString {
public:
  RawString() : RawString(std::string()) {}
  RawString(std::string s) : cell_(new Cell(std::move(s))) {}
  RawString(const char* s) : RawString(std::string(s)) {}
  static RawString lazy(std::function<std::string()> make) { return RawString(new Cell(std::move(make))); }
  // Copies share the text: one word, the count beside the text.

  const std::string& str() const { return cell_->get(); }

private:
  // A plain text is ready from the start and is read without any synchronisation; a computed
  // one is made under the once flag by its first reader.
  class Cell {
  public:
    explicit Cell(std::string s) : text_(std::move(s)), ready_(true) {}
    explicit Cell(std::function<std::string()> make) : make_(std::move(make)) {}
    const std::string& get() const {
      if (ready_.load(std::memory_order_acquire)) return text_;
      std::call_once(once_, [this] {
        text_ = make_();
        make_ = nullptr;
        ready_.store(true, std::memory_order_release);
      });
      return text_;
    }
    std::atomic<std::size_t> count{1};

  private:
    mutable std::once_flag once_;
    mutable std::function<std::string()> make_;
    mutable std::string text_;
    mutable std::atomic<bool> ready_{false};
  };
  explicit RawString(Cell* adopted) noexcept : cell_(adopted) {}
  Counted<Cell> cell_;
};

inline void showsPrec(std::string& out, int, const RawString& r) { out += r.str(); }
const ShowDict<RawString>& rawStringShowDict();

template <class Label, class Value>
struct Showing {
  Label label;
  Value value;
};

// A labelled value shows as its label's plain text at every precedence; the value is never read.
template <class Label, class Value>
ShowDict<Showing<Label, Value>> showShowingDict(ShowDict<Label> labelDict) {
  return ShowDict<Showing<Label, Value>>::fromShowsPrec(
      [labelDict = std::move(labelDict)](std::string& out, int, const Showing<Label, Value>& s) {
        labelDict.showsPrec(out, 0, s.label);
      });
}

template <class Value>
void showsPrec(std::string& out, int, const Showing<RawString, Value>& s) {
  out += s.label.str();
}

// Mapping of `Showing`: the label stays, the value is transformed or replaced.
template <class F, class Label, class Value>
auto fmapShowing(F&& f, const Showing<Label, Value>& s) -> Showing<Label, decltype(f(s.value))> {
  return {s.label, f(s.value)};
}
template <class X, class Label, class Value>
Showing<Label, X> replaceShowing(X x, const Showing<Label, Value>& s) {
  return {s.label, std::move(x)};
}

}  // namespace zarn::script
