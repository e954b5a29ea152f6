// A 1 GiB source tree uploaded from the client's stored encoding to the daemon over loopback
// and unpacked at its install path, beside a raw copy of the same bytes between two processes
// over loopback. The client runs in a process of its own; its peak memory and the daemon
// process's are reported as counters (KiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "src/Daemon/DaemonTesting.hpp"
#include "src/Daemon/Listen.hpp"
#include "src/Daemon/ServiceStack.hpp"
#include "src/Data/VORL/SourceTreeCodec.hpp"
#include "src/Realize/StoreTesting.hpp"

namespace zarn::daemon {
namespace {

using namespace testing;

// 64 files of 16 MiB make 1 GiB of contents, and each file is sixteen 1 MiB chunks. kFileBytes
// must stay a multiple of kChunk, because walkTree sends only whole chunks and would otherwise
// pass the size it announced.
constexpr std::int64_t kFiles = 64;
constexpr std::int64_t kFileBytes = std::int64_t{16} << 20;
constexpr std::size_t kChunk = 1 << 20;

// The stored encoding of the tree, in a file, with its identifier.
struct StoredTree {
  std::string path;
  vorl::SourceID id;
  std::int64_t bytes = 0;
};

// Must produce the same events on each call: storeTree walks once to write the encoding and once
// to compute the identifier, and the two have to describe the same tree.
void walkTree(vorl::SourceTreeSink& s) {
  codec::Bytes chunk = codec::Bytes::copy(std::string(kChunk, 'z'));
  s.beginDir(kFiles);
  for (std::int64_t i = 0; i < kFiles; ++i) {
    char name[32];
    // Zero padding keeps the names in ascending byte order: f009 comes before f010, whereas an
    // unpadded f10 would sort before f9. Three digits hold this for up to 1000 files.
    std::snprintf(name, sizeof name, "f%03lld", static_cast<long long>(i));
    s.entryName(codec::Bytes::copy(std::string(name)));
    s.beginFile(vorl::SourcePerm::Data, kFileBytes);
    for (std::int64_t done = 0; done < kFileBytes; done += kChunk) s.fileChunk(chunk);
    s.endFile();
  }
  s.endDir();
}

StoredTree storeTree(const std::string& dir) {
  StoredTree t;
  t.path = dir + "/tree.cbor";
  int fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Counts what is written, so `bytes` is the encoded size: the contents plus the framing around
  // them.
  vorl::SourceTreeEncoder enc([&](const codec::Bytes& b) {
    codec::writeAll(fd, b.data(), b.size());
    t.bytes += static_cast<std::int64_t>(b.size());
  });
  walkTree(enc);
  ::close(fd);
  t.id = vorl::sourceIdOf(walkTree);
  return t;
}

void sendFile(int sock, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    codec::sendAll(sock, buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
}

long maxRssKiB(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return u.ru_maxrss;
}

// The client, forked before any thread of the daemon exists: waits for the port, sends the
// request, answers the plan and the tree, and exits 0 on a successful completion.
pid_t forkClient(int portPipe, const Package& p, const vorl::Plan& plan, const StoredTree& tree) {
  // Both messages are built before the fork, so the child has them ready in its copy of the
  // memory.
  std::string request = requestBytes(p), reply = planReply(plan);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int port = 0;
  // Blocks until the parent writes the port, which it does only once the daemon has been
  // constructed.
  if (::read(portPipe, &port, sizeof port) != sizeof port) ::_exit(2);
  int fd = connectTo(port);
  writeAllTo(fd, request);
  MessageReader r(fd);
  try {
    // A request for the plan gets the plan; any other packet handed to this callback is answered
    // with the whole tree file. Exit status 3 means a completion that carried a text, 4 an
    // exception. `_exit` keeps the child from running the exit handlers and flushing the stdio
    // buffers it inherited.
    auto text = r.untilCompleted([&](const vorl::ServerPacket& m) {
      if (std::holds_alternative<vorl::AskPlan>(m.value)) writeAllTo(fd, reply);
      else sendFile(fd, tree.path);
    });
    ::_exit(text ? 3 : 0);
  } catch (...) {
    ::_exit(4);
  }
}

void BM_UploadTreeToDaemon(benchmark::State& state) {
  TempRoot root;
  std::filesystem::create_directories(root.dir.path + "/tmp");
  StoredTree tree = storeTree(root.dir.path);
  vorl::Plan plan = realize::testing::sourcePlan({{"big", {tree.id, {}}}});
  // The plan contains the tree's identifier and the package the plan's, so the tree has to be
  // stored first.
  Package p{vorl::SystemName::Linux_X86_64, vorl::planIdOf(plan), "big"};
  long clientKiB = 0;
  for (auto _ : state) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) state.SkipWithError("pipe");
    pid_t client = forkClient(pipeFds[0], p, plan, tree);
    {
      std::string ignored;
      ::testing::internal::CaptureStdout();
      // The inner block destroys the daemon before the pipe is closed and the installed tree is
      // removed.
      Served d(daemonRealizeEntry(), testLimits(), Action{{"/bin/false", {}}, root.dir.path + "/tmp"});
      int port = d.port;
      if (::write(pipeFds[1], &port, sizeof port) != sizeof port) state.SkipWithError("write");
      int status = 0;
      ::waitpid(client, &status, 0);
      d.stop();
      ignored = ::testing::internal::GetCapturedStdout();
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the upload failed");
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    // RUSAGE_CHILDREN covers only children already waited for, so this must follow the waitpid
    // above.
    clientKiB = std::max(clientKiB, maxRssKiB(RUSAGE_CHILDREN));
    state.PauseTiming();
    // Removes the installed tree, untimed, so that the next iteration does not find it in place.
    std::filesystem::remove_all(realize::packagePath(p));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * tree.bytes);
  state.counters["client_peak_KiB"] = static_cast<double>(clientKiB);
  // A high-water mark of the whole process, so it also includes storing the tree before the loop.
  state.counters["daemon_peak_KiB"] = static_cast<double>(maxRssKiB(RUSAGE_SELF));
}
// Real time, because much of the work runs in the client process, outside the CPU time of the
// benchmark's thread.
BENCHMARK(BM_UploadTreeToDaemon)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_RawLoopbackCopy(benchmark::State& state) {
  TempDir dir;
  StoredTree tree = storeTree(dir.path);
  for (auto _ : state) {
    codec::Fd listener;
    {
      ::testing::internal::CaptureStdout();
      // Port "0" lets the kernel choose a free port, which boundPort then reads back.
      listener = openListenSocket("127.0.0.1", "0");
      ::testing::internal::GetCapturedStdout();
    }
    int port = boundPort(listener.get());
    // The socket already listens, so the child can connect before the parent reaches accept, and
    // no pipe is needed to pass the port.
    pid_t child = ::fork();
    if (child == 0) {
      int fd = connectTo(port);
      sendFile(fd, tree.path);
      ::close(fd);
      ::_exit(0);
    }
    int conn = ::accept(listener.get(), nullptr, nullptr);
    std::vector<std::uint8_t> buf(kChunk);
    std::int64_t got = 0;
    for (;;) {
      ssize_t n = ::read(conn, buf.data(), buf.size());
      if (n <= 0) break;
      got += n;
    }
    ::close(conn);
    ::waitpid(child, nullptr, 0);
    // The read loop ends when the child closes its socket, so only the count tells a full copy
    // from one cut short.
    if (got != tree.bytes) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(state.iterations() * tree.bytes);
}
BENCHMARK(BM_RawLoopbackCopy)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace zarn::daemon
