#include "src/Zarn/Script/BuiltinsImport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec/Posix.hpp"
#include "codec/Text.hpp"
#include "src/Data/VORL/Plan.hpp"
#include "src/Realize/Client.hpp"
#include "src/Realize/ClientSession.hpp"
#include "src/Realize/System.hpp"
#include "src/Zarn/Script/BuiltinsCommon.hpp"
#include "src/Zarn/Script/SyntaxParser.hpp"
#include "src/Zarn/Script/TermEval.hpp"
#include "src/Zarn/Script/TermRunner.hpp"
#include "src/Zarn/Script/Unicode.hpp"

namespace zarn::script {

namespace {

// What one evaluation session keeps of the scripts it reads, so that a script imported by many
// others is read but parsed once, and the grammar is made once: per path the text last parsed
// there and its tree, taken again only for the same text with the same builtins (a file changed
// during the run is parsed again). The text is compared as it is: it is a fraction of the tree
// kept beside it, and a digest of it would cost a pass over every large script (and, at the
// first, setting up the digest library) for a comparison that is rarely made.
// Each importer still evaluates the tree in its own environment.
// The cache belongs to the thread that evaluates; its session empties it at its end.
class ParsedScripts final : public SessionResource {
public:
  struct Script {
    std::string text;
    std::shared_ptr<const SyntaxTree> tree;
  };

  // The grammar for this record of builtins.
  const grammar::Production<SyntaxTree>& parserFor(const std::shared_ptr<const ParseBuiltins<BuiltinDef>>& builtins) {
    if (builtins_.get() != builtins.get() || !parser_) {
      scripts_.clear();
      parser_.emplace(grammar::scriptParser(builtins));
      builtins_ = builtins;
    }
    return *parser_;
  }
  // The tree kept for `path` when it was parsed from `bytes`, else null.
  std::shared_ptr<const SyntaxTree> find(const std::string& path, const std::string& bytes) const {
    auto it = scripts_.find(path);
    if (it == scripts_.end() || it->second.text != bytes) return nullptr;
    return it->second.tree;
  }
  void keep(const std::string& path, std::string bytes, std::shared_ptr<const SyntaxTree> tree) {
    scripts_[path] = Script{std::move(bytes), std::move(tree)};
  }
  void release() override {
    scripts_.clear();
    parser_.reset();
    builtins_.reset();
    released_ = true;
  }
  bool released() const { return released_; }

private:
  std::shared_ptr<const ParseBuiltins<BuiltinDef>> builtins_;
  std::optional<grammar::Production<SyntaxTree>> parser_;
  std::unordered_map<std::string, Script> scripts_;
  bool released_ = false;
};

ParsedScripts& sessionScripts() {
  thread_local std::shared_ptr<ParsedScripts> scripts;
  if (!scripts || scripts->released()) {
    scripts = std::make_shared<ParsedScripts>();
    atSessionEnd(scripts);
  }
  return *scripts;
}

std::shared_ptr<const SyntaxTree> parseScriptTree(const Env& env, const std::string& sourceName,
                                                  std::u32string_view text) {
  const auto& parser = sessionScripts().parserFor(env.envParseBuiltins().value);
  auto parsed = grammar::parseScript(parser, sourceName, text);
  if (!parsed.ok()) throw ScriptParseError("Parse error: " + showParseError(parsed.error) + "\n");
  return std::make_shared<const SyntaxTree>(std::move(*parsed.value));
}

}  // namespace

Term loadScript(const Env& env, const std::string& sourceName, const std::string& baseDirectory,
                std::u32string_view text) {
  return evalSyntax(*parseScriptTree(env, sourceName, text), scriptEnv(env, baseDirectory));
}

namespace {

struct ScriptFile {
  LoadingFile identity;
  std::string bytes;
};

// A read of a regular file never waits for data, so it goes straight to the kernel: the
// interruptible wait that reads of pipes and terminals need (so that a stop request reaches a
// blocked read) would cost a poll per read here, two per script, for nothing.
std::size_t readRegular(int fd, std::uint8_t* buf, std::size_t max, const std::string& path) {
  for (;;) {
    ssize_t n = ::read(fd, buf, max);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) codec::throwErrno(path);
  }
}

ScriptFile readWholeFile(const std::string& path) {
  codec::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) codec::throwErrno(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) codec::throwErrno(path);
  auto tooLarge = [&path] {
    return ScriptFileError(path + ": the script is larger than " + std::to_string(kMaxScriptBytes) + " bytes");
  };
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxScriptBytes) throw tooLarge();
  ScriptFile f{LoadingFile{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), path}, {}};
  // Room for exactly the size the file has, not the up to twice as much that growing by
  // appending leaves. The size is checked against the bound above; a file that grows meanwhile
  // still reads on, under the same bound.
  const bool regular = S_ISREG(st.st_mode);
  const auto statSize = static_cast<std::size_t>(st.st_size);
  if (regular) f.bytes.reserve(statSize);
  std::uint8_t buf[65536];
  for (;;) {
    std::size_t n = regular ? readRegular(fd.get(), buf, sizeof buf, path) : codec::readSome(fd.get(), buf, sizeof buf, path.c_str());
    if (n == 0) break;
    if (f.bytes.size() + n > kMaxScriptBytes) throw tooLarge();
    f.bytes.append(reinterpret_cast<const char*>(buf), n);
    // A regular file that gave at least the size it had and then less than was asked for is at
    // its end: no further read to see it return nothing (a read per script, a small script's
    // whole reading otherwise takes two).
    if (regular && n < sizeof buf && f.bytes.size() >= statSize) break;
  }
  return f;
}

}  // namespace

Term readScriptFile(const Env& env, const std::string& path) {
  ScriptFile file = readWholeFile(path);
  if (!codec::isValidUtf8(file.bytes)) throw ScriptFileError(path + ": the script is not valid UTF-8 text");
  for (const LoadingFile& f : env.envLoading())
    if (f.device == file.identity.device && f.inode == file.identity.inode)
      throw ScriptFileError("Import cycle: " + path + " is already being loaded (as " + f.path + ")");
  Env loader = changeContext(env, [&](EnvContext& c) {
    c.envLoading = PList<LoadingFile>::cons(std::move(file.identity), env.envLoading());
  });
  ParsedScripts& scripts = sessionScripts();
  scripts.parserFor(env.envParseBuiltins().value);
  std::shared_ptr<const SyntaxTree> tree = scripts.find(path, file.bytes);
  if (!tree) {
    tree = parseScriptTree(loader, path, decodeUtf8(file.bytes));
    scripts.keep(path, std::move(file.bytes), tree);
  }
  return evalSyntax(*tree, scriptEnv(loader, scriptDirectory(path)));
}

std::string scriptDirectory(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash + 1);
  std::size_t end = dir.find_last_not_of('/');
  if (end == std::string::npos) return dir;  // "/" characters only
  return dir.substr(0, end + 1);
}

void installPackage(const Env& env, const vorl::PackageID<vorl::SystemName>& package) {
  std::optional<std::string> failure = realize::runRealizeClient(*env.envRealizeConfig(), package);
  if (failure) throw InstallFailed(*failure);
}

namespace {

using PathArg = AtomResult<AtomPattern::PathPattern>;

Term importPath(const Env& env, const PathArg& arg) {
  const auto& [root, components] = arg;
  if (const auto* abs = std::get_if<PathRoot::AbsolutePath>(&root.v))
    return readScriptFile(env, vorl::renderPathFrom(abs->path, components));
  vorl::PackageID<vorl::SystemName> package;
  if (const auto* c = std::get_if<PathRoot::ComponentRoot>(&root.v))
    package = vorl::PackageID<vorl::SystemName>{SystemName::AnySystem, c->component.plan, c->component.name};
  else
    package = std::get<PathRoot::PackageRoot>(root.v).package;
  installPackage(env, package);
  return readScriptFile(env, vorl::renderPathFrom(realize::packagePath(package), components));
}

}  // namespace

const BuiltinDef& importBuiltin() {
  static const BuiltinDef def{RawString("builtin:import"), [](const Env& env) {
                                TermPattern<PathArg> pattern = atomPattern<AtomPattern::PathPattern>();
                                return builtin1Term<PathArg>(pattern, "import", [env](const PathArg& arg) -> TermAction {
                                  return [env, arg] { return importPath(env, arg); };
                                });
                              }};
  return def;
}

}  // namespace zarn::script
