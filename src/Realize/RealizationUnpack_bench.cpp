// Unpacking a source package whose tree arrives over a socket, against decoding the same
// encoding from a file straight into the tree writer, in one run.
//
// The tree: 10,000 files of 100 to 999 bytes in 100 directories. The unpack is the whole source
// build of a package: the question sent, the reply received over a socket pair from a peer
// thread, decoded while its digest is computed, written beside the installed path and moved
// into place.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "codec/GetTRun.hpp"
#include "codec/Posix.hpp"
#include "src/Data/VORL/PacketSocket.hpp"
#include "src/Data/VORL/SourceTreeCodec.hpp"
#include "src/Data/VORL/SourceTreeDecode.hpp"
#include "src/Data/VORL/SourceTreeWrite.hpp"
#include "src/Realize/RealizationSteps.hpp"
#include "src/Realize/StoreTesting.hpp"

namespace zarn::realize {
namespace {

using namespace testing;

// "f" and the number (appended, which g++ 12 at -O3 does not misread as an overlapping copy).
std::string numbered(const char* prefix, int n) {
  std::string s(prefix);
  s.append(std::to_string(n));
  return s;
}

struct Fixture {
  TempDir dir;
  vorl::SourceTree tree;
  std::string encoding;
  std::string file;
  Fixture() {
    std::vector<std::pair<std::string, vorl::SourceTree>> dirs;
    for (int d = 0; d < 100; ++d) {
      std::vector<std::pair<std::string, vorl::SourceTree>> files;
      for (int i = 0; i < 100; ++i)
        files.emplace_back(numbered("f", i), realize::testing::file(std::string(100 + (d * 100 + i) % 900, char('a' + i % 26))));
      dirs.emplace_back(numbered("d", d), realize::testing::dir(files));
    }
    tree = realize::testing::dir(dirs);
    encoding = vorl::encodeSourceTree([&](vorl::SourceTreeSink& s) { vorl::traverseSourceTree(tree, s); });
    file = dir.path + "/tree.cbor";
    std::ofstream(file, std::ios::binary) << encoding;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_DecodeAndWriteFromFile(benchmark::State& state) {
  Fixture& f = fixture();
  std::string out = f.dir.path + "/out";
  for (auto _ : state) {
    int fd = ::open(f.file.c_str(), O_RDONLY | O_CLOEXEC);
    vorl::SourceTreeWriter w = vorl::sourceTreeWriter(out);
    auto source = [&] {
      std::vector<std::uint8_t> buf(256 * 1024);
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) return codec::Bytes();
      buf.resize(static_cast<std::size_t>(n));
      return codec::Bytes::adopt(std::move(buf));
    };
    auto r = codec::runGetTWith(source, vorl::sourceTreeDecoder(w));
    ::close(fd);
    if (!r.ok() || !w.finished()) state.SkipWithError("decode failed");
    state.PauseTiming();
    removeForcibly(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.encoding.size()));
}

void BM_UnpackSourcePackageOverSocket(benchmark::State& state) {
  Fixture& f = fixture();
  Scripted d(f.dir.path + "/daemon");
  vorl::SourceID id = d.tree(f.tree);
  vorl::PlanID plan = d.plan(sourcePlan({{"src", {id, {}}}}));
  Package pkg{kX86, plan, "src"};
  for (auto _ : state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) state.SkipWithError("socketpair");
    codec::Fd daemonEnd(sv[0]), clientEnd(sv[1]);
    // The client: reads the question, answers with the tree's encoding.
    std::thread client([&] {
      std::uint8_t q[256];
      if (::read(clientEnd.get(), q, sizeof q) <= 0) return;
      for (std::size_t at = 0; at < f.encoding.size(); at += 256 * 1024) {
        std::size_t n = std::min<std::size_t>(256 * 1024, f.encoding.size() - at);
        codec::writeAll(clientEnd.get(), reinterpret_cast<const std::uint8_t*>(f.encoding.data() + at), n);
      }
    });
    vorl::SendFn send = [&](const codec::Bytes& b) { codec::sendAll(daemonEnd.get(), b.data(), b.size()); };
    vorl::RecvFn recv = [&](std::size_t max) { return codec::readChunk(daemonEnd.get(), max); };
    auto lock = std::make_shared<vorl::ConnectionLock>();
    auto slot = vorl::LeftoverSlot::full(std::make_shared<vorl::LeftoverSlot::Chain>(), codec::Bytes());
    Realizer r = d.realizer();
    r.table = newRealizeJobTable();
    r.config.bcFetchSource = [&](const vorl::SourceID& want, SourceConsumer sink) {
      return jobs::IO<SourceFetch>([&, want, sink] {
        auto asked = vorl::askVerified<codec::Unit>(send, recv, lock, vorl::ServerPacket{vorl::AskSource{want}}, want.digest,
                                                       vorl::sourceTreeDecoder(*sink), slot, vorl::kUnboundedMessage);
        auto reader = asked.first;
        return SourceFetch{0, [] { return std::int64_t{0}; }, [reader, sink] {
                             reader();
                             return Unit{};
                           }};
      });
    };
    std::optional<std::string> failure;
    realizePackage(r, pkg, [&](const RealizeJob& j) {
      try {
        awaitRealizeJob(r, j);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    client.join();
    if (failure) state.SkipWithError(failure->c_str());
    state.PauseTiming();
    removeForcibly(packagePath(pkg));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.encoding.size()));
}

// Alternating, so that both meet the same state of the machine.
BENCHMARK(BM_DecodeAndWriteFromFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_UnpackSourcePackageOverSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_DecodeAndWriteFromFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_UnpackSourcePackageOverSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace zarn::realize
