#include "src/Zarn/Client/Main.hpp"

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "codec/Exception.hpp"
#include "src/Realize/System.hpp"
#include "src/Zarn/Client/Output.hpp"
#include "src/Zarn/Client/Progress.hpp"
#include "src/Zarn/Client/Session.hpp"
#include "src/Zarn/Client/SourceIDCache.hpp"
#include "src/Zarn/Script/BuiltinTable.hpp"
#include "src/Zarn/Script/TermRender.hpp"
#include "src/Zarn/Script/TermRunner.hpp"

namespace zarn::client {

namespace {

constexpr const char* kProgramName = "zarn";

std::string setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

// The command, run on the evaluation thread; gives the exit code.
int runCommand(const ActionType& command, const script::Env& env) {
  if (auto* e = std::get_if<Eval>(&command)) {
    auto [text, shown] = loadExpression(env, script::renderPattern(), e->expression);
    printEvalResult(shown);
    return 0;
  }
  if (auto* r = std::get_if<Run>(&command)) {
    auto [text, action] = loadExpression(env, script::actionPattern(), r->expression);
    script::Term result = action();
    script::MatchResult<script::Term> m = script::matchPattern(script::evalTerm(), result)();
    if (m.index() == 0) {
      const script::TermError& err = std::get<0>(m);
      reportError(text, err.trace, err.shape);
      return 1;
    }
    return 0;
  }
  const Build& b = std::get<Build>(command);
  auto [text, package] =
      loadExpression(env, script::atomPattern<script::AtomPattern::PackagePattern>(), b.expression);
  return runBuild(b.target, package, *env.envRealizeConfig());
}

int run(const std::vector<std::string>& args, const ClientSetup& setup) {
  auto parsed = parseClientOptions(args);
  if (auto* end = std::get_if<OptionsEnd>(&parsed)) {
    writeOut(stdout, end->out);
    writeOut(stderr, end->err);
    return end->exitCode;
  }
  const Action& action = std::get<Action>(parsed);
  std::string cache = setting("ZARN_CACHE", ".zarn/cache");
  std::string temp = setting("ZARN_TEMP", ".zarn/tmp");
  std::string tempDir = makeAbsolute(temp);
  createDirectories(tempDir);
  createDirectories(cache);
  std::shared_ptr<const realize::ClientStore> store = mainSelectStore(cache);
  auto config = std::make_shared<const realize::RealizeConfig>(realize::resolveServerAddress(
      store, clientShowProgress(), action.actionServer, setup.serverPort));
  script::Env env =
      script::firstEnv(tempDir, withSourceIDCache(sourceIDCachePath(cache)),
                       setup.parseBuiltins ? setup.parseBuiltins : script::clientParseBuiltins(), config);
  return script::runEvaluation([&] { return runCommand(action.actionType, env); });
}

}  // namespace

int clientMain(const std::vector<std::string>& args) { return clientRun(args, ClientSetup{}); }

int clientRun(const std::vector<std::string>& args, const ClientSetup& setup) {
  int code = 1;
  std::optional<std::string> failure;
  try {
    code = run(args, setup);
  } catch (const ExitRequest& e) {
    code = e.code;
  } catch (...) {
    failure.emplace();
    codec::showsException(*failure, 0, std::current_exception());
    code = 1;
  }
  // Results and printed text sit in stdout's buffer until here; a write that failed on the way
  // (a full disk, a closed pipe) must not end in success.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && !failure) {
    int err = errno ? errno : EIO;
    failure = "write to standard output: " + std::string(std::strerror(err));
    code = 1;
  }
  if (failure) {
    std::string line = std::string(kProgramName) + ": " + *failure;
    if (line.empty() || line.back() != '\n') line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fflush(stderr);
  return code;
}

int clientMain(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return clientMain(args);
}

}  // namespace zarn::client
