// Source positions of script text: where an annotation's span starts and ends.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "src/Zarn/Script/Common_Show.hpp"

namespace zarn::script {

// The name of a parsed source: a handle on one immutable text that every position in the source
// shares. Texts are interned for the life of the process (equal texts, one copy) and a name is
// the 32-bit number of its text in the table, so that a position is three 32-bit words and a
// span six; copying a name copies that number, no name allocates once interned, and a name
// outlives its parse. Names compare and show by their text; interning is thread safe.
class SourceName {
public:
  // The empty name is number 0, so that making one (every error of a parse does) costs a store;
  // every empty name is that one.
  constexpr SourceName() noexcept : id_(0) {}
  SourceName(std::string_view text) : id_(intern(text)) {}
  SourceName(const std::string& text) : SourceName(std::string_view(text)) {}
  SourceName(const char* text) : SourceName(std::string_view(text)) {}

  const std::string& str() const noexcept { return id_ ? textOf(id_) : emptyText(); }
  operator const std::string&() const noexcept { return str(); }
  bool empty() const noexcept { return id_ == 0; }

  // Interned, so equal texts are one number.
  friend bool operator==(const SourceName& a, const SourceName& b) noexcept { return a.id_ == b.id_; }
  friend bool operator==(const SourceName& a, std::string_view b) noexcept { return a.str() == b; }
  friend bool operator==(const SourceName& a, const std::string& b) noexcept { return a.str() == b; }
  friend bool operator==(const SourceName& a, const char* b) noexcept { return a.str() == b; }
  friend std::strong_ordering operator<=>(const SourceName& a, const SourceName& b) noexcept {
    if (a.id_ == b.id_) return std::strong_ordering::equal;
    return a.str().compare(b.str()) <=> 0;
  }
  friend std::string operator+(const SourceName& a, std::string_view b) { return a.str() + std::string(b); }
  friend std::string operator+(std::string_view a, const SourceName& b) { return std::string(a) + b.str(); }
  friend std::ostream& operator<<(std::ostream& out, const SourceName& name);

private:
  static const std::string& emptyText() noexcept {
    static const std::string empty;
    return empty;
  }
  static std::uint32_t intern(std::string_view text);
  // The text of a number that `intern` gave out.
  static const std::string& textOf(std::uint32_t id) noexcept;

  // 0 for the empty name.
  std::uint32_t id_;
};

// A text that lives as long as the process: `text` interned in the table that source names
// share (equal texts, one copy). Thread safe.
std::string_view internedText(std::string_view text);

// A line or column of a position: 32 bits, so that a position is three 32-bit words.
using SourceCoord = std::int32_t;
// `n` as a line or column: a count beyond the range (a text of more than 2^31 - 1 lines, or a line
// of more than 2^31 - 1 columns) is held at the range's end instead of wrapping.
constexpr SourceCoord sourceCoord(std::int64_t n) noexcept {
  constexpr std::int64_t low = std::numeric_limits<SourceCoord>::min();
  constexpr std::int64_t high = std::numeric_limits<SourceCoord>::max();
  return static_cast<SourceCoord>(n < low ? low : n > high ? high : n);
}

// A position in a named source: line and column count from 1. A line or column past what a
// position holds is held at its largest (sourceCoord).
struct SourcePos {
  SourcePos() = default;
  constexpr SourcePos(SourceName name, SourceCoord line, SourceCoord column) noexcept
      : sourceName(name), sourceLine(line), sourceColumn(column) {}
  constexpr SourcePos(SourceName name, std::int64_t line, std::int64_t column) noexcept
      : SourcePos(name, sourceCoord(line), sourceCoord(column)) {}

  SourceName sourceName;
  SourceCoord sourceLine = 1;
  SourceCoord sourceColumn = 1;

  friend bool operator==(const SourcePos&, const SourcePos&) = default;
};

// `"name" (line L, column C)`; the source name is written unchanged, without escapes; with an
// empty source name only the part from "(line " on. The precedence is ignored.
void showsPrec(std::string& out, int prec, const SourcePos& pos);

// The span of a syntax node as a tuple: "(", start, ",", end, ")".
void showsSpan(std::string& out, const SourcePos& start, const SourcePos& end);

// A span (start, end) as the annotation of a syntax node; its record shows it by `showsSpan`.
using SourceSpan = std::pair<SourcePos, SourcePos>;
const ShowDict<SourceSpan>& sourceSpanShowDict();

}  // namespace zarn::script
