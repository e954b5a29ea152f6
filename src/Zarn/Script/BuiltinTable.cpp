/*
 * Gathers the builtin definitions made elsewhere into one ordered table, and builds from it the
 * record that the parser works with. Both are built on first request and then kept for the life of
 * the program, the record asking for the table while it is being built. Definitions reached both
 * by name and through syntax are looked up in the table, so the two routes share one definition.
 * The builtin accessors called while the table is built must not ask for the table themselves,
 * since re-entering the initialisation of a local static is undefined.
 */
#include "src/Zarn/Script/BuiltinTable.hpp"

#include <optional>

#include "src/Zarn/Script/BuiltinsCommon.hpp"
#include "src/Zarn/Script/BuiltinsCore.hpp"
#include "src/Zarn/Script/BuiltinsPerSystem.hpp"
#include "src/Zarn/Script/TermEvalField.hpp"
// Arithmetic, map, case, format, trace, throw and env:
#include "src/Zarn/Script/BuiltinsArith.hpp"
#include "src/Zarn/Script/BuiltinsCase.hpp"
#include "src/Zarn/Script/BuiltinsFormat.hpp"
#include "src/Zarn/Script/BuiltinsMap.hpp"
#include "src/Zarn/Script/BuiltinsTrace.hpp"

// Import, plan, metadata and systems:
#include "src/Zarn/Script/BuiltinsImport.hpp"
#include "src/Zarn/Script/BuiltinsPlan.hpp"
#include "src/Zarn/Script/BuiltinsSystem.hpp"

// Sources, actions and crypto:
#include "src/Zarn/Script/BuiltinsActions.hpp"
#include "src/Zarn/Script/BuiltinsCrypto.hpp"
#include "src/Zarn/Script/BuiltinsSource.hpp"

namespace zarn::script {

namespace {

// One row per builtin in the table's order: the name line, then the definition line.
std::vector<BuiltinTableEntry> makeTable() {
  // The optional lets a row keep its place without a definition; such a row is left out of the
  // table below. The order here is the order of the finished table.
  const std::pair<const char*, std::optional<BuiltinDef>> rows[] = {
      {"env",
       envBuiltinDef()},
      {"context",
       contextBuiltin()},
      {"script",
       importBuiltin()},
      {"case",
       caseBuiltinDef()},
      {"format",
       formatBuiltinDef()},
      {"trace",
       traceBuiltinDef()},
      {"throw",
       throwBuiltinDef()},
      {"lookup-in",
       lookupBuiltin()},
      {"add",
       addBuiltinDef()},
      {"sub",
       subBuiltinDef()},
      {"mul",
       mulBuiltinDef()},
      {"div",
       divBuiltinDef()},
      {"mod",
       modBuiltinDef()},
      {"map",
       mapBuiltinDef()},
      {"under",
       underBuiltinDef()},
      {"io-join",
       joinActionBuiltin()},
      {"io-map",
       mapActionBuiltin()},
      {"io-return",
       returnActionBuiltin()},
      {"io-evaluate",
       evaluateBuiltin()},
      {"io-print",
       printBuiltin()},
      {"io-write",
       storeBuiltin()},
      {"io-new-private-key",
       cryptoNewPrivateKeyBuiltin()},
      {"io-sign",
       cryptoSignBuiltin()},
      {"public-key",
       cryptoPublicKeyBuiltin()},
      {"signature-is-valid",
       cryptoVerifyBuiltin()},
      {"systems",
       systemsBuiltinDef()},
      {"per-system",
       perSystemBuiltinDef()},
      {"plan",
       planBuiltinDef()},
      {"plan-meta",
       planMetaBuiltinDef()},
      {"meta-id",
       storeMetaBuiltinDef()},
      {"meta-load",
       loadMetaBuiltinDef()},
      {"io-store-as",
       storeNamedBuiltin()},
      {"source-path",
       sourcePathBuiltinDef()},
      {"source-text",
       sourceTextBuiltinDef()},
  };
  std::vector<BuiltinTableEntry> table;
  for (const auto& [name, def] : rows)
    if (def) table.emplace_back(name, *def);
  return table;
}

// The table's definition of `name`; while a builtin is not built, a record of its label whose
// value says so.
BuiltinDef tableEntry(const std::string& name, const std::string& label) {
  // A linear search that returns a copy of the first match. It goes by the script name, so
  // "lookup-in" is what finds the entry; the label "lookup" matters only for the fallback.
  for (const auto& [n, def] : builtinTable())
    if (n == name) return def;
  // The name is captured by value, so the closure does not depend on the caller's string. For
  // "env" the value would be the error "builtin 'env' is not available".
  return sharedValueBuiltin(label, [name] { return customErrorTerm("builtin '" + name + "' is not available"); });
}

}  // namespace

const std::vector<BuiltinTableEntry>& builtinTable() {
  // Initialised once, even when several threads arrive together, so the returned reference stays
  // valid and the entries do not move.
  static const std::vector<BuiltinTableEntry> table = makeTable();
  return table;
}

const std::shared_ptr<const ParseBuiltins<BuiltinDef>>& clientParseBuiltins() {
  static const std::shared_ptr<const ParseBuiltins<BuiltinDef>> record = [] {
    ParseBuiltins<BuiltinDef> b;
    b.pbPackage = packageBuiltin;
    b.pbSubPath = subPathBuiltin();
    b.pbDotPath = dotPathBuiltin();
    b.pbEnv = tableEntry("env", "env");
    b.pbField = fieldBuiltinDef;
    b.pbTag = tagBuiltin;
    b.pbLookup = tableEntry("lookup-in", "lookup");
    // A copy of the table: the record owns its entries and does not refer to the static one.
    b.pbBuiltins = builtinTable();
    // Shared as const, so every holder of the pointer sees the same finished record and cannot
    // change it.
    return std::make_shared<const ParseBuiltins<BuiltinDef>>(std::move(b));
  }();
  return record;
}

}  // namespace zarn::script
