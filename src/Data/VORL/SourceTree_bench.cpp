// Source tree throughput, side by side with tar on the same trees in the same run:
//   Read*:  reading + encoding + hashing (the SourceID)   vs  tar -cf - DIR | sha256sum
//   Write*: decoding an encoded tree from a file + writing  vs  tar -xf of the same content
// Trees: 10,000 small files (in 100 directories) and one file of 256 MiB. Fixtures are made
// under the system's temporary directory when first needed and removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "codec/GetTRun.hpp"
#include "src/Data/VORL/SourceTreeCodec.hpp"
#include "src/Data/VORL/SourceTreeDecode.hpp"
#include "src/Data/VORL/SourceTreeRead.hpp"
#include "src/Data/VORL/SourceTreeWrite.hpp"

namespace {

using namespace zarn::vorl;
namespace fs = std::filesystem;

// Goes through the shell, so commands may use pipes, redirection and &&. A nonzero status becomes
// an exception carrying the command text.
void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// The data must go out in a single write call: a short count is treated as a failure, not
// continued.
void writeBytes(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    throw std::runtime_error("write " + path);
  ::close(fd);
}

// Holds paths only and deletes nothing itself; removal goes through the list in cleanup, filled by
// makeBase.
struct Fixture {
  std::string base;   // holds everything
  std::string tree;   // base + "/tree"
  std::string tar;    // the tree as a tar file
  std::string cbor;   // the tree's encoding
  std::string out;    // where trees are written, emptied after each iteration
};

// Removes every fixture made, at exit.
struct Cleanup {
  std::vector<std::string> bases;
  ~Cleanup() {
    for (const auto& b : bases) {
      // chmod comes first because rm -rf cannot remove entries from a directory without write
      // permission.
      std::string cmd = "chmod -R u+w " + b + " && rm -rf " + b;
      // A failed removal is ignored on purpose: this runs in a destructor, where throwing would
      // end the program.
      if (std::system(cmd.c_str()) != 0) {
      }
    }
  }
} cleanup;

std::string makeBase() {
  std::string tmpl = (fs::temp_directory_path() / "zarn-st-bench-XXXXXX").string();
  // mkdtemp replaces the six X in place, so from here on tmpl is the name of the directory really
  // made.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  // Registered before anything is put inside, so a fixture that is only partly built is on the
  // list too.
  cleanup.bases.push_back(tmpl);
  return tmpl;
}

// Needs base and tree set and the tree already filled, since both the archive and the encoding are
// taken from it here.
void finishFixture(Fixture& f) {
  f.tar = f.base + "/tree.tar";
  f.cbor = f.base + "/tree.cbor";
  f.out = f.base + "/out";
  // With -C the archived names start at "tree", so extracting into out gives out/tree, the same
  // place writeOurs writes to.
  run("tar -cf " + f.tar + " -C " + f.base + " tree");
  std::string enc = encodeSourceTree([&](SourceTreeSink& s) { readSourceTree(f.tree, s); });
  writeBytes(f.cbor, enc);
  fs::create_directory(f.out);
}

Fixture& smallFiles() {
  // Built on the first call and then shared by the read and write benchmarks, which must leave the
  // tree itself unchanged.
  static Fixture f = [] {
    Fixture x;
    x.base = makeBase();
    x.tree = x.base + "/tree";
    fs::create_directory(x.tree);
    for (int d = 0; d < 100; ++d) {
      std::string dir = x.tree + "/d" + std::to_string(d);
      fs::create_directory(dir);
      // Sizes run from 100 to 999 bytes: d=8, i=99 gives 100 + 899 = 999, and the next file, d=9,
      // i=0, wraps to 100. The fill letter follows i, so i=27 gives 'b'.
      for (int i = 0; i < 100; ++i)
        writeBytes(dir + "/f" + std::to_string(i), std::string(100 + (d * 100 + i) % 900, 'a' + i % 26));
    }
    finishFixture(x);
    return x;
  }();
  return f;
}

Fixture& bigFile() {
  static Fixture f = [] {
    Fixture x;
    x.base = makeBase();
    x.tree = x.base + "/tree";
    fs::create_directory(x.tree);
    // 268435456 is 256 * 1024 * 1024. The contents change from one run of the program to the next,
    // but stay the same for the benchmarks within a run.
    run("head -c 268435456 /dev/urandom > " + x.tree + "/big");
    finishFixture(x);
    return x;
  }();
  return f;
}

// The directory is made again after removal because tar's -C needs it to exist.
void clearOut(const Fixture& f) { run("chmod -R u+w " + f.out + " && rm -rf " + f.out + " && mkdir " + f.out); }

void readOurs(benchmark::State& state, Fixture& f) {
  for (auto _ : state) {
    SourceID id = sourceIdOf([&](SourceTreeSink& s) { readSourceTree(f.tree, s); });
    benchmark::DoNotOptimize(id);
  }
  // Throughput counts the size of the encoding, not of the files on disk. The tar variants use the
  // same figure, so the rates of a pair differ only by time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(f.cbor)));
}

void readTar(benchmark::State& state, Fixture& f) {
  // The measured time includes starting the shell, tar and sha256sum.
  for (auto _ : state) run("tar -cf - -C " + f.base + " tree | sha256sum > /dev/null");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(f.cbor)));
}

// The decoder pulls pieces of the encoding through source and drives the writer as it goes, so the
// encoded tree is not loaded whole first.
void writeOurs(benchmark::State& state, Fixture& f) {
  for (auto _ : state) {
    int fd = ::open(f.cbor.c_str(), O_RDONLY | O_CLOEXEC);
    SourceTreeWriter w = sourceTreeWriter(f.out + "/tree");
    auto source = [&] {
      std::vector<std::uint8_t> buf(256 * 1024);
      ssize_t n = ::read(fd, buf.data(), buf.size());
      // An empty Bytes stands for the end of input; end of file and a read error both give it.
      if (n <= 0) return Bytes();
      // Cut to what was read, or the zero-filled tail of the buffer would be decoded as input.
      buf.resize(static_cast<std::size_t>(n));
      return Bytes::adopt(std::move(buf));
    };
    auto r = zarn::codec::runGetTWith(source, sourceTreeDecoder(w));
    ::close(fd);
    if (!r.ok() || !w.finished()) state.SkipWithError("decode failed");
    // Emptying out is kept off the clock, yet must happen in each iteration so the next one starts
    // with no tree there.
    state.PauseTiming();
    clearOut(f);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(f.cbor)));
}

void writeTar(benchmark::State& state, Fixture& f) {
  for (auto _ : state) {
    run("tar -xf " + f.tar + " -C " + f.out);
    state.PauseTiming();
    clearOut(f);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(f.cbor)));
}

// The fixture is an argument, so building it on first use happens before the timed loop starts.
void BM_ReadSmallFiles_Ours(benchmark::State& s) { readOurs(s, smallFiles()); }
void BM_ReadSmallFiles_Tar(benchmark::State& s) { readTar(s, smallFiles()); }
void BM_ReadBigFile_Ours(benchmark::State& s) { readOurs(s, bigFile()); }
void BM_ReadBigFile_Tar(benchmark::State& s) { readTar(s, bigFile()); }
void BM_WriteSmallFiles_Ours(benchmark::State& s) { writeOurs(s, smallFiles()); }
void BM_WriteSmallFiles_Tar(benchmark::State& s) { writeTar(s, smallFiles()); }
void BM_WriteBigFile_Ours(benchmark::State& s) { writeOurs(s, bigFile()); }
void BM_WriteBigFile_Tar(benchmark::State& s) { writeTar(s, bigFile()); }

}  // namespace

// Real time is needed because tar works in child processes, whose CPU time is not the benchmark's
// own. Both sides of a pair get the same fixed iteration count.
BENCHMARK(BM_ReadSmallFiles_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ReadSmallFiles_Tar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ReadBigFile_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ReadBigFile_Tar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_WriteSmallFiles_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_WriteSmallFiles_Tar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_WriteBigFile_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WriteBigFile_Tar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
