#include "src/Zarn/Script/Common_SourcePos.hpp"

#include <atomic>
#include <bit>
#include <mutex>
#include <stdexcept>
#include <ostream>
#include <unordered_map>

#include "src/Zarn/Script/Common_Show.hpp"

namespace zarn::script {

namespace {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The interned names and their numbers. Never destroyed, so that names held by static objects
// stay readable while the process exits; the set's nodes never move, so a text's address stays
// valid. Number n (from 1) is kept in segment k = bit_width(n) - 1, at n - 2^k: segments double
// in size and are never moved or freed, so a reader finds a text without taking the lock.
struct NameTable {
  static constexpr int kSegments = 32;
  std::mutex lock;
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> numbers;
  std::atomic<std::atomic<const std::string*>*> segments[kSegments] = {};
  std::uint32_t next = 1;
};

NameTable& nameTable() {
  static NameTable* table = new NameTable;
  return *table;
}

std::pair<int, std::uint32_t> slotOf(std::uint32_t id) noexcept {
  const int k = std::bit_width(id) - 1;
  return {k, id - (std::uint32_t(1) << k)};
}

}  // namespace

std::uint32_t SourceName::intern(std::string_view text) {
  if (text.empty()) return 0;
  NameTable& table = nameTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.numbers.find(text);
  if (found != table.numbers.end()) return found->second;
  if (table.next == 0) throw std::length_error("too many distinct source names");
  const std::uint32_t id = table.next;
  auto [k, at] = slotOf(id);
  std::atomic<const std::string*>* segment = table.segments[k].load(std::memory_order_relaxed);
  if (!segment) {
    segment = new std::atomic<const std::string*>[std::size_t(1) << k]();
    table.segments[k].store(segment, std::memory_order_release);
  }
  found = table.numbers.emplace(std::string(text), id).first;
  segment[at].store(&found->first, std::memory_order_release);
  ++table.next;
  return id;
}

const std::string& SourceName::textOf(std::uint32_t id) noexcept {
  auto [k, at] = slotOf(id);
  return *nameTable().segments[k].load(std::memory_order_acquire)[at].load(std::memory_order_acquire);
}

std::string_view internedText(std::string_view text) { return SourceName(text).str(); }

std::ostream& operator<<(std::ostream& out, const SourceName& name) { return out << name.str(); }

void showsPrec(std::string& out, int, const SourcePos& pos) {
  if (!pos.sourceName.empty()) {
    out += '"';
    out += pos.sourceName.str();
    out += "\" ";
  }
  out += "(line ";
  showsInt(out, 0, pos.sourceLine);
  out += ", column ";
  showsInt(out, 0, pos.sourceColumn);
  out += ')';
}

void showsSpan(std::string& out, const SourcePos& start, const SourcePos& end) {
  out += '(';
  showsPrec(out, 0, start);
  out += ',';
  showsPrec(out, 0, end);
  out += ')';
}

const ShowDict<SourceSpan>& sourceSpanShowDict() {
  static const ShowDict<SourceSpan> dict = ShowDict<SourceSpan>::fromShowsPrec(
      [](std::string& out, int, const SourceSpan& s) { showsSpan(out, s.first, s.second); });
  return dict;
}

}  // namespace zarn::script
