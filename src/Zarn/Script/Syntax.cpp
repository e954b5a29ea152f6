#include "src/Zarn/Script/Syntax.hpp"

#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::script {

bool sourcePosLess(const SourcePos& a, const SourcePos& b) {
  if (a.sourceName != b.sourceName) return a.sourceName < b.sourceName;
  if (a.sourceLine != b.sourceLine) return a.sourceLine < b.sourceLine;
  return a.sourceColumn < b.sourceColumn;
}

Atom textAtom(std::u32string_view chars) { return Atom{Atom::S{encodeUtf8(chars)}}; }
Atom intAtom(std::int64_t value) { return Atom{Atom::I{value}}; }

std::string unknownBuiltinMessage(const std::string& name) {
  std::string format = kUnknownBuiltinFormat;
  std::size_t at = format.find("%s");
  return format.substr(0, at) + name + format.substr(at + 2);
}

void showsBool(std::string& out, bool b) { out += b ? "True" : "False"; }

const ShowDict<BuiltinDef>& builtinDefinitionShowDict() {
  static const ShowDict<BuiltinDef> dict =
      showShowingDict<RawString, std::function<Term(const Env&)>>(rawStringShowDict());
  return dict;
}

const ShowDict<SyntaxTree>& syntaxTreeDict() {
  static const ShowDict<SyntaxTree> dict = syntaxTreeShowDict(builtinDefinitionShowDict());
  return dict;
}

std::string showSyntaxTree(const SyntaxTree& t) { return syntaxTreeDict().show(t); }

}  // namespace zarn::script
