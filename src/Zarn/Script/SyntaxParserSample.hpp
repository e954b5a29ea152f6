// A record of builtins for running the whole-script parser outside the client (tests, fuzz
// target, benchmark): every builtin is a label naming what it stands for ("pkg:default",
// "sub", "dot", "env", "field:name", "tag:name", "lookup"); the "!" names are given.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "src/Zarn/Script/SyntaxParser.hpp"

namespace zarn::script::grammar {

inline Builtin sampleBuiltin(const std::string& label) { return Builtin{RawString(label), nullptr}; }

inline Builtins sampleBuiltins(std::vector<std::pair<std::string, Builtin>> named) {
  Builtins b;
  b.pbPackage = [](const MetaSystemName& m) { return sampleBuiltin("pkg:" + std::string(vorl::metaSystemNameText(m))); };
  b.pbSubPath = sampleBuiltin("sub");
  b.pbDotPath = sampleBuiltin("dot");
  b.pbEnv = sampleBuiltin("env");
  b.pbField = [](const std::string& n) { return sampleBuiltin("field:" + n); };
  b.pbTag = [](const std::string& n) { return sampleBuiltin("tag:" + n); };
  b.pbLookup = sampleBuiltin("lookup");
  b.pbBuiltins = std::move(named);
  return b;
}

}  // namespace zarn::script::grammar
