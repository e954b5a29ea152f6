// Script workloads from text to forced display, each beside the same values built directly with
// the term API and, where the peer is installed, the same workload for nix-instantiate
// --eval --strict (Debian's nix-bin, which scripts/bench installs):
//   List:   a 131,072-element list made by 14 doublings with add, mapped with an increment;
//   Under:  two 10,000-key dictionaries (5,000 keys shared) merged with under;
//   DefRec: a chain of 10,000 def* bindings, each one more than the one before;
//   Format: a 10,000-placeholder template filled from a 10,000-entry dictionary.
// Every benchmark also reports the peak resident memory of one run in a process of its own
// (peak_KiB), as GNU time reports it for a process that does just that run.
// The peer is timed as a whole process, its start included. So that zarn can be compared the same
// way, Program/<workload> times the built client (`zarn eval <file>`) as a process too, beside the
// in-process Script/<workload>.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "src/Zarn/Script/BuiltinTable.hpp"
#include "src/Zarn/Script/BuiltinsArith.hpp"
#include "src/Zarn/Script/SyntaxParser.hpp"
#include "src/Zarn/Script/TermEval.hpp"
#include "src/Zarn/Script/TermRender.hpp"
#include "src/Zarn/Script/TermRunner.hpp"
#include "src/Zarn/Script/Unicode.hpp"

extern char** environ;

namespace zarn::script {
namespace {

constexpr int kDoublings = 14;
constexpr int kKeys = 10000;

struct Workload {
  std::string zarn;  // the script
  std::string nix;   // the peer's expression
};

std::string n(int i) { return std::to_string(i); }

// The parts joined (appending only: string + concatenations make g++ 12 warn falsely).
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}
void append(std::string& out, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) out.append(p);
}

std::string key(int i) { return cat({"k", n(i)}); }

Workload listWorkload() {
  Workload w{"def l0 = [1 2 3 4 5 6 7 8];\n", "let l0 = [1 2 3 4 5 6 7 8];\n"};
  for (int i = 1; i <= kDoublings; ++i) {
    append(w.zarn, {"def l", n(i), " = !add l", n(i - 1), " l", n(i - 1), ";\n"});
    append(w.nix, {"l", n(i), " = l", n(i - 1), " ++ l", n(i - 1), ";\n"});
  }
  append(w.zarn, {"!map (fun x: !add x 1) l", n(kDoublings), "\n"});
  append(w.nix, {"in map (x: x + 1) l", n(kDoublings), "\n"});
  return w;
}

// The dictionary of keys k<from> to k<from + count - 1>, each bound to its number.
std::string dictText(int from, int count) {
  std::string out = "{ ";
  for (int i = from; i < from + count; ++i) append(out, {"k", n(i), " = ", n(i), "; "});
  out += "}";
  return out;
}

Workload underWorkload() {
  std::string a = dictText(0, kKeys), b = dictText(kKeys / 2, kKeys);
  return {cat({"!under ", a, "\n", b, "\n"}), cat({a, "\n// ", b, "\n"})};
}

Workload defRecWorkload() {
  Workload w{"def* x0 = 0;\n", "let x0 = 0;\n"};
  for (int i = 1; i < kKeys; ++i) {
    append(w.zarn, {"and x", n(i), " = !add x", n(i - 1), " 1;\n"});
    append(w.nix, {"x", n(i), " = x", n(i - 1), " + 1;\n"});
  }
  append(w.zarn, {"x", n(kKeys - 1), "\n"});
  append(w.nix, {"in x", n(kKeys - 1), "\n"});
  return w;
}

Workload formatWorkload() {
  std::string zarnTemplate, nixString;
  for (int i = 0; i < kKeys; ++i) {
    append(zarnTemplate, {"{{k", n(i), "}} "});
    append(nixString, {"${toString d.k", n(i), "} "});
  }
  return {cat({"!format \"", zarnTemplate, "\" ", dictText(0, kKeys), "\n"}),
          cat({"let d = ", dictText(0, kKeys), "; in \"", nixString, "\"\n"})};
}

// ---- running a workload ----

// Parse, evaluate and force the display text, as one evaluation session.
std::size_t runScript(const std::string& text) {
  return runEvaluation([&] {
    static const auto parser = grammar::scriptParser(clientParseBuiltins());
    auto tree = grammar::parseScript(parser, "bench.zarn", decodeUtf8(text));
    if (!tree.ok()) throw std::runtime_error(showParseError(tree.error));
    Env env = scriptEnv(firstEnv("/tmp", WithSourceIDCache{}, clientParseBuiltins(), nullptr), "/tmp");
    MatchResult<std::string> r = matchPattern(renderPattern(), evalSyntax(*tree.value, env))();
    if (r.index() == 0) throw std::runtime_error("the workload evaluates to an error");
    return std::get<1>(r).size();
  });
}

std::size_t displaySize(const Term& t) {
  MatchResult<std::string> r = matchPattern(renderPattern(), t)();
  if (r.index() == 0) throw std::runtime_error("the baseline evaluates to an error");
  return std::get<1>(r).size();
}

Term intTerm(std::int64_t v) { return atomTerm(Atom{Atom::I{v}}); }

// The same values, built directly.
std::size_t listBaseline() {
  std::vector<Term> xs;
  for (int i = 1; i <= 8; ++i) xs.push_back(intTerm(i));
  std::vector<std::int64_t> values = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int d = 0; d < kDoublings; ++d) {
    std::vector<Term> twice = xs;
    twice.insert(twice.end(), xs.begin(), xs.end());
    xs = std::move(twice);
    values.insert(values.end(), values.begin(), values.end());
  }
  std::vector<Term> mapped;
  mapped.reserve(values.size());
  for (std::int64_t v : values) mapped.push_back(intTerm(v + 1));
  return displaySize(plainTerm(TermNode::List{std::move(mapped)}));
}

std::map<std::string, Term> dictTerms(int from, int count) {
  std::map<std::string, Term> m;
  for (int i = from; i < from + count; ++i) m.emplace(key(i), intTerm(i));
  return m;
}

std::size_t underBaseline() {
  return displaySize(plainTerm(TermNode::Dict{unionPreferring(dictTerms(kKeys / 2, kKeys), dictTerms(0, kKeys))}));
}

std::size_t defRecBaseline() {
  Term x = intTerm(0);
  for (std::int64_t i = 1; i < kKeys; ++i) x = intTerm(std::get<Atom::I>(x.unMu().attachNode.getIf<TermNode::Atom>()->atom.v).value + 1);
  return displaySize(x);
}

std::size_t formatBaseline() {
  std::map<std::string, Term> d = dictTerms(0, kKeys);
  std::string out;
  for (int i = 0; i < kKeys; ++i) {
    MatchResult<std::string> r = matchPattern(renderPattern(), d.at(key(i)))();
    out += std::get<1>(r);
    out += ' ';
  }
  return displaySize(atomTerm(Atom{Atom::S{std::move(out)}}));
}

// ---- processes: the peer, and peak memory ----

// Runs `argv` with standard output and error to /dev/null and `extraEnv` added to the
// environment, in the directory `cwd` (this one when empty); whether it exited with 0.
bool runProcess(std::vector<std::string> argv, const std::string& extraEnv = std::string(),
                const std::string& cwd = std::string()) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  std::string extra = extraEnv;
  if (!extra.empty()) env.push_back(extra.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string findProgram(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string p = cat({dir, "/", name});
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::string();
}

const std::string& peerProgram() {
  static const std::string p = findProgram("nix-instantiate");
  return p;
}

// The peak resident memory in KiB of `argv` run once as a process of its own (started by GNU
// time, a small process, so that nothing of this program's memory is counted), or -1.
double peakKiB(std::vector<std::string> argv, const std::string& extraEnv = std::string(),
               const std::string& cwd = std::string()) {
  static const std::string time = findProgram("time");
  char out[] = "/tmp/zarn-bench-peak-XXXXXX";
  int fd = ::mkstemp(out);
  if (time.empty() || fd < 0) return -1;
  ::close(fd);
  std::vector<std::string> command = {time, "-f", "%M", "-o", out};
  command.insert(command.end(), argv.begin(), argv.end());
  double kib = -1;
  if (runProcess(command, extraEnv, cwd)) std::ifstream(out) >> kib;
  std::remove(out);
  return kib;
}

const std::vector<std::pair<std::string, Workload>>& workloads() {
  static const std::vector<std::pair<std::string, Workload>> all = {
      {"List", listWorkload()}, {"Under", underWorkload()}, {"DefRec", defRecWorkload()}, {"Format", formatWorkload()}};
  return all;
}

const Workload& workload(const std::string& name) {
  for (const auto& [n, w] : workloads())
    if (n == name) return w;
  throw std::logic_error("no workload " + name);
}

using Baseline = std::size_t (*)();
const std::map<std::string, Baseline>& baselines() {
  static const std::map<std::string, Baseline> all = {
      {"List", listBaseline}, {"Under", underBaseline}, {"DefRec", defRecBaseline}, {"Format", formatBaseline}};
  return all;
}

// Started with ZARN_BENCH_ONCE=Script/<workload> or Direct/<workload>, the program does that one
// run and exits, so that its peak memory is the run's own.
const bool kRunOnce = [] {
  const char* once = std::getenv("ZARN_BENCH_ONCE");
  if (!once) return false;
  std::string what = once;
  try {
    if (what.rfind("Script/", 0) == 0) runScript(workload(what.substr(7)).zarn);
    else if (what.rfind("Direct/", 0) == 0) baselines().at(what.substr(7))();
    else std::_Exit(2);
  } catch (...) {
    std::_Exit(1);
  }
  std::_Exit(0);
}();

double ownPeakKiB(const std::string& what) {
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return -1;
  return peakKiB({std::string(self, static_cast<std::size_t>(len))}, cat({"ZARN_BENCH_ONCE=", what}));
}

void BM_Script(benchmark::State& state, const std::string& name) {
  const std::string& text = workload(name).zarn;
  for (auto _ : state) benchmark::DoNotOptimize(runScript(text));
  state.counters["peak_KiB"] = ownPeakKiB(cat({"Script/", name}));
}

void BM_Direct(benchmark::State& state, const std::string& name) {
  Baseline baseline = baselines().at(name);
  for (auto _ : state) benchmark::DoNotOptimize(baseline());
  state.counters["peak_KiB"] = ownPeakKiB(cat({"Direct/", name}));
}

// Times `command` with one more argument, a file that holds `text`, as a whole process per
// iteration. The file lies in a temporary directory, which is also the process's working
// directory, and which is removed with whatever the process left there.
void timeProcess(benchmark::State& state, std::vector<std::string> command, const std::string& file,
                 const std::string& text) {
  char dir[] = "/tmp/zarn-bench-XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("cannot make a temporary directory");
    return;
  }
  std::string path = cat({dir, "/", file});
  std::ofstream(path) << text;
  command.push_back(path);
  for (auto _ : state) {
    if (!runProcess(command, std::string(), dir)) {
      state.SkipWithError(cat({command[0], " failed"}).c_str());
      break;
    }
  }
  state.counters["peak_KiB"] = peakKiB(command, std::string(), dir);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void BM_Peer(benchmark::State& state, const std::string& name) {
  if (peerProgram().empty()) {
    state.SkipWithError("nix-instantiate is not installed (scripts/bench installs nix-bin)");
    return;
  }
  timeProcess(state, {peerProgram(), "--eval", "--strict"}, cat({name, ".nix"}), workload(name).nix);
}

void BM_Program(benchmark::State& state, const std::string& name) {
  timeProcess(state, {ZARN_CLIENT_PROGRAM, "eval"}, cat({name, ".zarn"}), workload(name).zarn);
}

BENCHMARK_CAPTURE(BM_Script, List, "List")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Direct, List, "List")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Peer, List, "List")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Program, List, "List")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Script, Under, "Under")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Direct, Under, "Under")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Peer, Under, "Under")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Program, Under, "Under")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Script, DefRec, "DefRec")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Direct, DefRec, "DefRec")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Peer, DefRec, "DefRec")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Program, DefRec, "DefRec")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Script, Format, "Format")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Direct, Format, "Format")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Peer, Format, "Format")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Program, Format, "Format")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zarn::script
