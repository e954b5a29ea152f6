#include "src/Zarn/Client/Load.hpp"

#include "codec/Exception.hpp"
#include "src/Zarn/Client/Files.hpp"
#include "src/Zarn/Script/SyntaxParser.hpp"
#include "src/Zarn/Script/TermEval.hpp"
#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::client {

script::Term parseAndEvaluate(const script::Env& env, const std::string& sourceName, const std::string& baseDir,
                              const std::string& text) {
  auto parser = script::grammar::scriptParser(env.envParseBuiltins.value);
  auto tree = script::grammar::parseScript(parser, sourceName, script::decodeUtf8(text));
  if (!tree.ok()) throw codec::MessageException("Parse error: " + script::showParseError(tree.error) + "\n");
  return script::evalSyntax(*tree.value, script::scriptEnv(env, baseDir));
}

std::string directoryPart(const std::string& path) {
  std::size_t last = path.rfind('/');
  if (last == std::string::npos) return ".";
  std::size_t end = last;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return path.substr(0, last + 1);
  return path.substr(0, end);
}

ScriptSource scriptSource(const Expression& expression) {
  if (auto* f = std::get_if<ExpressionInFile>(&expression))
    return ScriptSource{readWholeFile(f->path), f->path, directoryPart(f->path), ""};
  const std::string& text = std::get<RawExpression>(expression).text;
  return ScriptSource{text, kCommandLineSource, ".", text};
}

}  // namespace zarn::client
