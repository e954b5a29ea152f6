#include "src/Zarn/Script/Common_SourcePos.hpp"

#include "src/Zarn/Script/Common_Show.hpp"

namespace zarn::script {

void showsPrec(std::string& out, int, const SourcePos& pos) {
  if (!pos.sourceName.empty()) {
    out += '"';
    out += pos.sourceName;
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
