/*
 * Each builtin here is a function from decoded arguments to a TermAction, and its BuiltinDef pairs
 * that function with the pattern that decodes the arguments. The output of trace and the lookup of
 * env sit inside the returned lambdas, so building an action neither writes nor reads anything.
 */
#include "src/Zarn/Script/BuiltinsTrace.hpp"

#include <cstring>

#include "codec/Text.hpp"
#include "src/Zarn/Script/BuiltinsCommon.hpp"
#include "src/Zarn/Script/Common_Output.hpp"
#include "src/Zarn/Script/Unicode.hpp"

extern char** environ;

namespace zarn::script {

namespace {

const TermPattern<std::string>& text() {
  static const TermPattern<std::string> p = atomPattern<AtomPattern::StringPattern>();
  return p;
}

// The value of the variable whose name is exactly `name`, if one is set.
std::optional<std::string_view> lookupEnvironment(std::string_view name) {
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view e(*entry);
    std::size_t eq = e.find('=');
    // The first '=' ends the name, so the entry "A=B=C" gives A the value "B=C". The result is a
    // view into the environment's own memory and must be copied before the environment changes.
    if (eq != std::string_view::npos && e.substr(0, eq) == name) return e.substr(eq + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    codec::Utf8Scan scan = codec::scanUtf8(bytes);
    if (scan.status == codec::Utf8Scan::Ok) {
      out.append(bytes);
      break;
    }
    // Keeps the well-formed bytes before scan.offset, replaces the one byte there and scans again
    // right after it. A cut-off sequence E2 82 therefore yields two replacements.
    out.append(bytes.substr(0, scan.offset));
    appendUtf8(out, U'\uFFFD');
    bytes.remove_prefix(scan.offset + 1);
  }
  return out;
}

TermAction traceBuiltin(const std::pair<std::string, Term>& args) {
  return [args] {
    std::string line = args.first;
    line += '\n';
    writeStandardOutput(line);
    return args.second;
  };
}

TermAction throwBuiltin(const std::string& message) { return pureAction(customErrorTerm(message, 10)); }

TermAction envBuiltin(const std::string& name) {
  return [name] {
    std::optional<std::string_view> value = lookupEnvironment(name);
    if (!value) return customErrorTerm(fillName("Undefined environment variable '%s'", name));
    return atomTerm(Atom{Atom::S{decodeUtf8Lossy(*value)}});
  };
}

const BuiltinDef& traceBuiltinDef() {
  static const BuiltinDef d =
      sharedBuiltin<std::pair<std::string, Term>>("trace", stage2(text(), stage1(anyTerm())), traceBuiltin);
  return d;
}
const BuiltinDef& throwBuiltinDef() {
  static const BuiltinDef d = sharedBuiltin<std::string>("throw", stage1(text()), throwBuiltin);
  return d;
}
const BuiltinDef& envBuiltinDef() {
  static const BuiltinDef d = sharedBuiltin<std::string>("env", stage1(text()), envBuiltin);
  return d;
}

}  // namespace zarn::script
