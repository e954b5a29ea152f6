#include "src/Zarn/Script/Common_SourcePos.hpp"

#include <mutex>
#include <ostream>
#include <unordered_set>

#include "src/Zarn/Script/Common_Show.hpp"

namespace zarn::script {

namespace {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The interned names. Never destroyed, so that names held by static objects stay readable while
// the process exits; the set's nodes never move, so a name's pointer stays valid.
struct NameTable {
  std::mutex lock;
  std::unordered_set<std::string, NameHash, std::equal_to<>> names;
};

NameTable& nameTable() {
  static NameTable* table = new NameTable;
  return *table;
}

}  // namespace

const std::string* SourceName::intern(std::string_view text) {
  if (text.empty()) return nullptr;
  NameTable& table = nameTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.names.find(text);
  if (found == table.names.end()) found = table.names.emplace(text).first;
  return &*found;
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
