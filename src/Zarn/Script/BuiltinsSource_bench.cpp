// "source-path" of a directory of 10,000 small files (in 100 directories), beside reading,
// encoding and hashing the same tree on its own (the tree reader's own figure), in one run. The
// builtin adds the match, the store's temporary file, its sync and rename.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "src/Data/VORL/SourceTreeCodec.hpp"
#include "src/Data/VORL/SourceTreeRead.hpp"
#include "src/Realize/Client.hpp"
#include "src/Realize/ClientStore.hpp"
#include "src/Zarn/Script/BuiltinsSource.hpp"
#include "src/Zarn/Script/TermEval.hpp"
#include "src/Zarn/Script/TermMemo.hpp"
#include "src/Zarn/Script/TermRunner.hpp"

namespace {

using namespace zarn;
namespace fs = std::filesystem;

void writeBytes(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // One write has to take the whole content; a short count is treated like a failure, so the tree
  // cannot silently hold truncated files.
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    throw std::runtime_error("write " + path);
  ::close(fd);
}

struct Fixture {
  std::string base;
  std::string tree;
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "zarn-source-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so base is taken from the string only after the
    // call.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    base = tmpl;
    tree = base + "/tree";
    fs::create_directory(tree);
    // Sizes run from 100 to 999 bytes: file 5 of directory 9 gets 100 + 905 % 900 = 105. All stay
    // below BlockWriter's kShared, so the builtin copies every file's content through its blocks.
    for (int d = 0; d < 100; ++d) {
      std::string dir = tree + "/d" + std::to_string(d);
      fs::create_directory(dir);
      for (int i = 0; i < 100; ++i)
        writeBytes(dir + "/f" + std::to_string(i), std::string(100 + (d * 100 + i) % 900, 'a' + i % 26));
    }
  }
  // Removes the benchmark's store along with the tree, as both lie below base.
  ~Fixture() { fs::remove_all(base); }
};

Fixture& fixture() {
  // Built on first use and shared by both benchmarks, which fetch it ahead of their timed loops.
  static Fixture f;
  return f;
}

void BM_ReadEncodeHash(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    vorl::SourceID id = vorl::sourceIdOf([&](vorl::SourceTreeSink& s) { vorl::readSourceTree(f.tree, s); });
    benchmark::DoNotOptimize(id);
  }
}

void BM_SourcePath(benchmark::State& state) {
  Fixture& f = fixture();
  // The store sits beside the tree, not in it, so what is stored does not change what is read.
  auto store = std::make_shared<realize::ClientStore>(realize::localClientStore(f.base + "/store"));
  // An absolute path neither installs anything nor consults the source-ID cache, so the other
  // fields and the cache access can stay empty.
  auto config = std::make_shared<realize::RealizeConfig>(realize::RealizeConfig{store, {}, {}});
  script::Env env = script::scriptEnv(script::firstEnv("/tmp", script::WithSourceIDCache{}, nullptr, config), f.base);
  script::Term path = script::atomTerm(script::Atom{script::Atom::S{f.tree}});
  script::runEvaluation(
      [&] {
        for (auto _ : state) {
          // The function is made from the environment and applied anew in each iteration, so that
          // cost is part of the figure.
          script::Term value = script::forceTerm(script::applyTerm(script::sourcePathBuiltinDef().value(env), path));
          benchmark::DoNotOptimize(value);
        }
      },
      std::size_t(64) << 20);
}

}  // namespace

// Wall-clock time counts the waits for the disk, which CPU time would leave out.
BENCHMARK(BM_ReadEncodeHash)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SourcePath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
