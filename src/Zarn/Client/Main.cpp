#include "src/Zarn/Client/Main.hpp"

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "codec/Exception.hpp"
#include "src/Realize/System.hpp"
#include "src/Zarn/Client/Output.hpp"
#include "src/Zarn/Client/Progress.hpp"
#include "src/Zarn/Client/Session.hpp"
#include "src/Zarn/Client/SourceIDCache.hpp"
#include "src/Zarn/Script/BuiltinTable.hpp"
#include "src/Zarn/Script/SyntaxParser.hpp"
#include "src/Zarn/Script/TermRender.hpp"
#include "src/Zarn/Script/TermRunner.hpp"

namespace zarn::client {

namespace {

constexpr const char* kProgramName = "zarn";

std::string setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreeEverything = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kFreeEverything = true;
#else
constexpr bool kFreeEverything = false;
#endif
#else
constexpr bool kFreeEverything = false;
#endif

// Script values (and the evaluation thread) a run that ends the process leaves to its end: freeing a large value visits
// every cell of it, for memory that the system takes back at exit anyway. They stay reachable
// from here, so that a memory checker reports them as still in use, not as lost.
struct LeftToExit {
  std::mutex mutex;
  std::vector<script::Term> values;
};

// Takes `value` out of the caller's hands: left to the end of the process when the run ends it
// (and the build has no leak checks), freed here otherwise.
void leaveToExit(const ClientSetup& setup, script::Term value) {
  if (!setup.endsProcess || kFreeEverything) return;
  static LeftToExit* left = new LeftToExit;  // never destroyed: that is its purpose
  std::lock_guard lock(left->mutex);
  left->values.push_back(std::move(value));
}

// The command, run on the evaluation thread; gives the exit code.
int runCommand(const ActionType& command, const script::Env& env, const ClientSetup& setup) {
  if (auto* e = std::get_if<Eval>(&command)) {
    auto [text, value] = loadScriptValue(env, e->expression);
    // The common values' text is made in pieces, written one after another; the others go
    // through the match, which reports a value without display text.
    if (std::optional<std::vector<std::string>> pieces = script::renderInPieces(value))
      printEvalResult(*pieces);
    else
      printEvalResult(matchLoaded(text, script::renderPattern(), value));
    leaveToExit(setup, std::move(value));
    return 0;
  }
  if (auto* r = std::get_if<Run>(&command)) {
    std::optional<script::Term> value;
    auto [text, action] = loadExpression(env, script::actionPattern(), r->expression, &value);
    script::Term result = action();
    script::MatchResult<script::Term> m = script::matchPattern(script::evalTerm(), result)();
    if (m.index() == 0) {
      const script::TermError& err = std::get<0>(m);
      reportError(text, err.trace, err.shape);
      return 1;
    }
    leaveToExit(setup, std::move(*value));
    leaveToExit(setup, std::move(result));
    leaveToExit(setup, std::get<1>(std::move(m)));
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
  // A build or an evaluation files its plans and trees in batches, each made durable before
  // anything that names its objects leaves the process: the request to the daemon, a printed
  // line, the end of the run. The actions of a run write files of their own, which may name
  // what was filed: each of its puts is durable when it returns.
  const realize::LocalCommits commits =
      std::holds_alternative<Run>(action.actionType) ? realize::LocalCommits::EachPut : realize::LocalCommits::Batched;
  std::shared_ptr<const realize::ClientStore> store = mainSelectStore(cache, stdout, commits);
  auto config = std::make_shared<const realize::RealizeConfig>(realize::resolveServerAddress(
      store, clientShowProgress(), action.actionServer, setup.serverPort));
  script::Env env =
      script::firstEnv(tempDir, withSourceIDCache(sourceIDCachePath(cache)),
                       setup.parseBuiltins ? setup.parseBuiltins : script::clientParseBuiltins(), config);
  // The trees of the scripts that a run which ends the process parses are left to its end too.
  if (setup.endsProcess && !kFreeEverything) script::grammar::keepParsedScriptsToExit(script::grammar::kKeptScriptCharacters);
  // The evaluation thread of a run that ends the process is left parked rather than ended.
  const script::ThreadEnd end = setup.endsProcess && !kFreeEverything ? script::ThreadEnd::Parked : script::ThreadEnd::Joined;
  int code = 0;
  try {
    code = script::runEvaluation([&] { return runCommand(action.actionType, env, setup); },
                                 script::kEvaluationStackBytes, end);
  } catch (...) {
    // The run's own failure is the one reported; what it put is still made durable.
    try {
      store->settle();
    } catch (const std::exception&) {
    }
    throw;
  }
  // A put whose commit fails here fails the run.
  store->settle();
  return code;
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
  ClientSetup setup;
  setup.endsProcess = true;
  return clientRun(args, setup);
}

}  // namespace zarn::client
