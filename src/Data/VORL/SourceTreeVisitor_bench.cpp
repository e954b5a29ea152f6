// Reading + encoding + hashing through the visitor framework (reader driving the encoder
// visitor), beside the direct sink path of SourceTree_bench.cpp, on a tree of 10,000 small files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "codec/GetTHashed.hpp"
#include "src/Data/VORL/SourceTreeCodec.hpp"
#include "src/Data/VORL/SourceTreeHylo.hpp"

namespace {

using namespace zarn::vorl;
namespace fs = std::filesystem;

// The input on disk: 100 directories of 100 files each, removed with the object.
struct SmallTree {
  std::string base;
  SmallTree() {
    std::string tmpl = (fs::temp_directory_path() / "zarn-st-vbench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    base = tmpl;
    for (int d = 0; d < 100; ++d) {
      std::string dir = base + "/d" + std::to_string(d);
      fs::create_directory(dir);
      for (int i = 0; i < 100; ++i) {
        int fd = ::open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        // Sizes run from 100 to 999 bytes: d = 3, i = 7 gives 100 + 307 = 407, and d = 9, i = 5
        // wraps to 100 + 905 % 900 = 105.
        std::string data(100 + (d * 100 + i) % 900, static_cast<char>('a' + i % 26));
        if (fd < 0 || ::write(fd, data.data(), data.size()) < 0) throw std::runtime_error("write");
        ::close(fd);
      }
    }
  }
  ~SmallTree() { fs::remove_all(base); }
};

// Built on the first call and then shared; its destructor removes the files when the process
// exits.
SmallTree& tree() {
  static SmallTree t;
  return t;
}

void BM_ReadSmallFiles_Visitor(benchmark::State& state) {
  for (auto _ : state) {
    zarn::codec::Sha256 h;
    // The hash is updated when the returned step runs, not when it is made, so the step keeps its
    // own Bytes and refers to h, which outlives the walk.
    auto enc = sourceTreeEncoderFor([&h](Bytes b) -> zarn::codec::Step<zarn::codec::Unit> {
      return [&h, b] {
        h.update(b);
        return zarn::codec::Unit{};
      };
    });
    // The first call yields the action and the trailing () runs it.
    readSourceTree(tree().base, enc)();
    benchmark::DoNotOptimize(h.finish());
  }
}

}  // namespace

BENCHMARK(BM_ReadSmallFiles_Visitor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
