/*
 * Turns an expression into a script value paired with the text its error reports quote, which
 * stays empty for a file because reports read files themselves.
 */
#include "src/Zarn/Client/Load.hpp"

#include "src/Zarn/Script/BuiltinsImport.hpp"
#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::client {

std::pair<std::string, script::Term> loadScriptValue(const script::Env& env, const Expression& expression) {
  if (auto* f = std::get_if<ExpressionInFile>(&expression)) return {"", script::readScriptFile(env, f->path)};
  const std::string& text = std::get<RawExpression>(expression).text;
  return {text, script::loadScript(env, kCommandLineSource, ".", script::decodeUtf8(text))};
}

}  // namespace zarn::client
