// Test support for the realize library: temporary directories, the stand-in store program, a
// value type of byte strings for the store's areas, a fake daemon on a local TCP socket, and the
// plans and plan graphs that the realization tests build.
#pragma once

// Test programs are told the build directory; the folder's helper programs and benchmarks are
// not, and name what they need themselves. Defined before the includes, which use it too.
#ifndef ZARN_BINARY_DIR
#define ZARN_BINARY_DIR ""
#endif

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "codec/CborDecodeString.hpp"
#include "codec/CborEncode.hpp"
#include "src/Data/VORL/PlanDirect.hpp"
#include "codec/Interrupt.hpp"
#include "jobs/ProcessTesting.hpp"
#include "src/Realize/Realization.hpp"
#include "src/Realize/Store.hpp"
#include "src/Realize/StoreIO.hpp"
#include "src/Realize/System.hpp"

namespace zarn::realize::testing {

// A fresh directory under /tmp, removed with everything in it when dropped: the jobs folder's,
// under the name that other folders' test headers declare.
class TempDir : public jobs::testing::TempDir {};

// The names in a directory, sorted; none when it does not exist.
inline std::vector<std::string> listDir(const std::string& d) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(d)) return names;
  for (auto& e : std::filesystem::directory_iterator(d)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The stand-in store program built with the tests.
inline const std::string kProgram = std::string(ZARN_BINARY_DIR) + "/src/Realize/FakeStore";

// A fresh directory for the stand-in and its misbehaviour, for one test.
class StandIn {
public:
  explicit StandIn(const char* mode = "ok") : dir(tmp.path) {
    ::setenv("ZARN_FAKE_STORE_DIR", dir.c_str(), 1);
    setMode(mode);
  }
  ~StandIn() {
    ::unsetenv("ZARN_FAKE_STORE_DIR");
    ::unsetenv("ZARN_FAKE_STORE_MODE");
  }
  void setMode(const char* mode) { ::setenv("ZARN_FAKE_STORE_MODE", mode, 1); }
  std::string argsLog() const {
    std::ifstream f(dir + "/args.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  TempDir tmp;
  std::string dir;
};

// The value of the test areas is a byte string, encoded as one CBOR byte string whose payload is
// handed on in pieces of at most 1000 bytes.
inline auto blobDecoder() {
  return codec::getCborStrictByteString([](codec::Bytes b) { return [b] { return b; }; });
}
inline ValueWriter blobWriter(codec::Bytes b) {
  return [b](const ChunkWriter& sink) {
    sink(codec::cborHeaderChunk(2, static_cast<std::int64_t>(b.size())));
    for (std::size_t i = 0; i < b.size(); i += 1000) sink(b.slice(i, 1000));
  };
}

inline codec::Bytes bytesOf(const std::string& s) { return codec::Bytes::copy(s); }
inline std::string textOf(const codec::Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
// The encoding of a blob as the codec writes it.
inline std::string encodingOf(const std::string& s) {
  std::string out;
  blobWriter(bytesOf(s))([&](const codec::Bytes& c) { out += textOf(c); });
  return out;
}

// ---- Plans ----------------------------------------------------------------------------------

using Pkg = vorl::PackageID<vorl::SystemName>;
using MetaPkg = vorl::PackageID<vorl::MetaSystemName>;
inline constexpr vorl::SystemName kAny = vorl::SystemName::AnySystem;
inline constexpr vorl::SystemName kX86 = vorl::SystemName::Linux_X86_64;
inline constexpr vorl::SystemName kArm = vorl::SystemName::Linux_ARM64;

// A reference to component `name` of plan `plan`, for the dependent's own system or a fixed one.
inline MetaPkg refDefault(const vorl::PlanID& plan, std::string name) {
  return MetaPkg{vorl::DefaultSystem{}, plan, std::move(name)};
}
inline MetaPkg refOther(vorl::SystemName s, const vorl::PlanID& plan, std::string name) {
  return MetaPkg{vorl::OtherSystem{s}, plan, std::move(name)};
}
// A dependency entry with a default and per-system overrides.
inline vorl::PackageRef entry(MetaPkg dflt, std::map<vorl::SystemName, MetaPkg> overrides = {}) {
  return vorl::PackageRef{std::move(dflt), std::move(overrides)};
}
inline vorl::EnvValue depsValue(vorl::DepType t, std::vector<vorl::PackageRef> refs) {
  return vorl::Dependencies{t, std::move(refs)};
}
inline vorl::EnvValue textValue(std::string text, bool file = false,
                                std::map<vorl::SystemName, vorl::EnvString> overrides = {}) {
  return vorl::VarValue{vorl::PerSystem<vorl::EnvString>{vorl::EnvString{file, std::move(text)}, std::move(overrides)}};
}
// A source tree identifier that names no tree: a digest made of `seed`.
inline vorl::SourceID sourceIdOf(const std::string& seed) { return vorl::SourceID{vorl::sha256Of(seed)}; }

// A command plan running component `builder` of `builderPlan` with the given pieces.
inline vorl::Plan commandPlan(const vorl::PlanID& builderPlan, std::string builder,
                              std::map<std::string, std::vector<std::string>> components,
                              std::map<std::string, vorl::EnvValue> env = {},
                              std::vector<std::string> args = {}, std::vector<std::string> path = {},
                              vorl::CommandLimits limits = {}, vorl::PlanMeta meta = {}) {
  vorl::CommandBuild c{vorl::PathFrom<vorl::ComponentID>{vorl::ComponentID{builderPlan, std::move(builder)}, std::move(path)},
                       std::move(args), std::move(components), std::move(env), std::move(limits)};
  return vorl::Plan{std::move(c), std::move(meta)};
}
// A source plan: per component, its tree and its dependency entries.
inline vorl::Plan sourcePlan(std::map<std::string, std::pair<vorl::SourceID, std::vector<vorl::PackageRef>>> comps) {
  vorl::SourceBuild s;
  for (auto& [k, v] : comps) s.sourceComponents.emplace(k, std::make_pair(vorl::PerSystem<vorl::SourceID>{v.first, {}}, v.second));
  return vorl::Plan{std::move(s), {}};
}
inline vorl::Plan indirectPlan(const vorl::PlanID& plan, std::string name) {
  return vorl::Plan{vorl::IndirectBuild{vorl::ComponentID{plan, std::move(name)}}, {}};
}

// The plan's encoding and its digest, through the compiled encoder.
inline std::string planText(const vorl::Plan& p) { return textOf(vorl::planDirectBytes(p)); }
inline vorl::PlanID planIdFor(const vorl::Plan& p) { return vorl::PlanID{vorl::sha256Of(planText(p))}; }

// Plans by digest, as a client holds them; every fetch is recorded in order.
struct PlanBook {
  std::map<vorl::PlanID, vorl::Plan> plans;
  std::vector<vorl::PlanID> fetched;
  vorl::PlanID add(const vorl::Plan& p) {
    vorl::PlanID id = planIdFor(p);
    plans[id] = p;
    return id;
  }
  vorl::Plan fetch(const vorl::PlanID& id) {
    fetched.push_back(id);
    auto it = plans.find(id);
    if (it == plans.end()) throw std::runtime_error("no such plan");
    return it->second;
  }
  std::function<vorl::Plan(const vorl::PlanID&)> fetcher() {
    return [this](const vorl::PlanID& id) { return fetch(id); };
  }
};

// ---- A scripted daemon side ----------------------------------------------------------------

namespace fs = std::filesystem;

inline const std::string kJail = std::string(ZARN_BINARY_DIR) + "/src/Realize/RecordingJail";

inline std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
inline mode_t modeOf(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
inline bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

inline vorl::SourceTree file(const std::string& text, bool exe = false) {
  return vorl::SourceFile{exe ? vorl::SourcePerm::Executable : vorl::SourcePerm::Data,
                          codec::LazyBytes::fromChunk(codec::Bytes::copy(text))};
}
inline vorl::SourceTree dir(std::vector<std::pair<std::string, vorl::SourceTree>> entries) {
  vorl::SourceDir d;
  for (auto& [k, v] : entries) d.entries.emplace(codec::ShortBytes(k), std::move(v));
  return d;
}

// A gate that holds whoever waits at it until it is opened; the wait takes stop requests.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool isOpen = false;
  void wait() {
    std::unique_lock<std::mutex> l(mu);
    codec::waitCondition(cv, l, [this] { return isOpen; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> l(mu);
      isOpen = true;
    }
    cv.notify_all();
  }
};

// A scripted daemon side: package and log roots and the temporary directory in one fresh
// directory, plans and trees held as a client would, every question recorded.
struct Scripted {
  // A fresh directory only when none is given: a process killed by a test cannot remove one.
  std::optional<TempDir> own;
  // The directory that holds the roots: a fresh one, or one given (it then stays).
  std::string basePath;
  std::string tmp;
  std::mutex mu;
  PlanBook book;
  std::map<vorl::SourceID, vorl::SourceTree> trees;
  std::set<vorl::SourceID> corrupt;
  std::vector<std::string> asked;
  std::set<vorl::PlanID> remembered;
  std::map<vorl::SourceID, int> fetches;
  std::string jail = kJail;
  std::vector<std::string> jailArgs;
  std::string record;
  // Runs inside a source transfer before the tree is written (a gate for progress tests).
  std::function<void()> duringFetch;
  // Runs before every plan fetch, outside the fixture's lock.
  std::function<void(const vorl::PlanID&)> duringPlanFetch;
  RealizeJobTable table = newRealizeJobTable();

  explicit Scripted(std::string given = {}) : basePath(given.empty() ? own.emplace().path : given) {
    tmp = basePath + "/tmp";
    record = basePath + "/record";
    setSystemRoot(basePath);
    fs::create_directories(tmp);
    fs::create_directories(record);
  }
  ~Scripted() { setSystemRoot(defaultSystemRoot); }

  vorl::PlanID plan(const vorl::Plan& p) {
    std::lock_guard<std::mutex> l(mu);
    return book.add(p);
  }
  vorl::SourceID tree(const vorl::SourceTree& t) {
    vorl::SourceID id = vorl::sourceIdOf(t);
    std::lock_guard<std::mutex> l(mu);
    trees[id] = t;
    return id;
  }
  int fetchCount(const vorl::SourceID& id) {
    std::lock_guard<std::mutex> l(mu);
    return fetches[id];
  }

  DaemonBuildConfig config() {
    DaemonBuildConfig c;
    c.bcJailCommand = {jail, jailArgs};
    c.bcFetchPlan = [this](const vorl::PlanID& id) {
      return jobs::IO<vorl::Plan>([this, id] {
        if (duringPlanFetch) duringPlanFetch(id);
        std::lock_guard<std::mutex> l(mu);
        // A remembered plan comes from the daemon's cache: no question.
        if (!remembered.count(id)) asked.push_back("plan " + vorl::encodeBase64Text(id.digest));
        return book.fetch(id);
      });
    };
    c.bcRememberPlan = [this](const std::pair<vorl::PlanID, vorl::Plan>& p) {
      return jobs::IO<Unit>([this, p] {
        std::lock_guard<std::mutex> l(mu);
        book.plans[p.first] = p.second;
        remembered.insert(p.first);
        return Unit{};
      });
    };
    c.bcFetchSource = [this](const vorl::SourceID& id, SourceConsumer sink) {
      return jobs::IO<SourceFetch>([this, id, sink] {
        vorl::SourceTree t;
        bool bad;
        {
          std::lock_guard<std::mutex> l(mu);
          asked.push_back("source " + vorl::encodeBase64Text(id.digest));
          ++fetches[id];
          auto it = trees.find(id);
          if (it == trees.end()) throw std::runtime_error("no such tree");
          t = it->second;
          bad = corrupt.count(id) > 0;
        }
        auto during = duringFetch;
        SourceFetch f;
        f.total = 0;
        f.done = [] { return std::int64_t{0}; };
        f.completion = [t, sink, bad, id, during] {
          if (during) during();
          vorl::traverseSourceTree(t, *sink);
          if (bad) throw vorl::HashMismatchError(id.digest, vorl::sha256Of("other"));
          return Unit{};
        };
        return f;
      });
    };
    c.bcTempDir = [this] { return tmp; };
    c.bcLogSize = [](const Package& p) {
      return jobs::IO<std::int64_t>([p] {
        struct stat st;
        if (::stat(logPath(p).c_str(), &st) != 0) throwErrno(logPath(p));
        return static_cast<std::int64_t>(st.st_size);
      });
    };
    c.bcWithBuildLog = [](const Package& p, DaemonBuildConfig::LogBody body) {
      return jobs::IO<Unit>([p, body] {
        std::string path = logPath(p);
        makeDirectories(fs::path(path).parent_path().string());
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throwErrno(path);
        auto h = std::make_shared<codec::Fd>(fd);
        try {
          body(h)();
        } catch (...) {
          h->reset();
          throw;
        }
        h->reset();
        return Unit{};
      });
    };
    return c;
  }
  Realizer realizer() { return Realizer{config(), table}; }

  // Realizes the package and waits for its job; the job's failure, if any, as text.
  std::optional<std::string> build(const Package& p) {
    Realizer r = realizer();
    std::optional<std::string> failure;
    realizePackage(r, p, [&](const RealizeJob& j) {
      try {
        awaitRealizeJob(r, j);
      } catch (...) {
        failure = jobs::displayException(jobs::SomeException::current());
      }
    });
    return failure;
  }
  std::vector<std::string> listTmp() { return listDir(tmp); }
};

}  // namespace zarn::realize::testing

// The fake daemon pulls in the packet codec: a test that talks to a client defines
// ZARN_FAKE_DAEMON before including this header, the others stay light.
#ifdef ZARN_FAKE_DAEMON
#include "src/Data/VORL/PacketSocket.hpp"
#include "src/Data/VORL/SourceTreeHylo.hpp"

namespace zarn::realize::testing {

// A listening socket on 127.0.0.1 with a port of the kernel's choice.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::system_error(errno, std::generic_category(), "test listener");
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// The daemon's side of one connection, on its own thread.
struct FakeDaemon {
  int fd;
  vorl::SendFn send;
  vorl::RecvFn recv;
  vorl::Lock lock;
  vorl::Slot slot;
  explicit FakeDaemon(int fd) : fd(fd), send(vorl::socketSend(fd)), recv(vorl::socketRecv(fd)) {}
  ~FakeDaemon() { ::close(fd); }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  vorl::PackageID<vorl::SystemName> request() {
    auto [p, l, s] = vorl::socketGetRequest(recv);
    lock = l;
    slot = s;
    return p;
  }
  std::function<vorl::Plan()> askPlan(const vorl::PlanID& id) {
    auto [reader, next] = vorl::askPlanValue(send, recv, lock, id, slot);
    slot = next;
    return reader;
  }
  // A template so that only the tests that ask for trees compile the tree decoder.
  template <class Tree = vorl::SourceTree>
  std::function<Tree()> askSource(const vorl::SourceID& id) {
    auto [reader, next] = vorl::askSource<Tree>(send, recv, lock, id, vorl::buildSourceTreeHylo(), slot);
    slot = next;
    return reader;
  }
  void progress(const vorl::Progress& p) { vorl::sendServerPacket(send, *lock, vorl::ServerPacket{vorl::SendProgress{p}}); }
  void complete(std::optional<std::string> r) {
    vorl::sendServerPacket(send, *lock, vorl::ServerPacket{vorl::CompletedInstall{std::move(r)}});
  }
  // Reads and drops what the client still sends until it closes its side, for at most `limit`;
  // true when it did. A test whose client must fail first waits here, so that its completion
  // cannot overtake the client's own failure.
  bool awaitClientGone(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
  }
};

}  // namespace zarn::realize::testing
#endif  // ZARN_FAKE_DAEMON
