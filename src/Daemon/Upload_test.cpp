// The staged receive of a source tree: the tree, its digest and the bytes after it come out
// the same however the input is cut and however small the queues are; a failure in any stage
// ends the transfer with the error of the earliest failing event and no stage left running; a
// stop reaches a receive that waits for room in a full queue.
#include "src/Daemon/Upload.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "codec/Interrupt.hpp"
#include "src/Daemon/DaemonTesting.hpp"
#include "src/Data/VORL/SourceTreeCodec.hpp"
#include "src/Data/VORL/SourceTreeDecode.hpp"
#include "src/Data/VORL/VORLTesting.hpp"

namespace zarn::daemon {
namespace {

using namespace testing;
using vorl::testing::chunkedFile;
using vorl::testing::dataFile;
using vorl::testing::dirOf;
using vorl::testing::linkTo;

// Hands out `input` in the given pieces, each cut again to what a receive asks for; then the
// end of the stream.
struct ScriptedRecv {
  std::vector<std::string> pieces;
  std::size_t at = 0, off = 0;
  vorl::RecvFn fn() {
    return [this](std::size_t max) {
      while (at < pieces.size() && off == pieces[at].size()) ++at, off = 0;
      if (at == pieces.size()) return codec::Bytes();
      std::size_t n = std::min(max, pieces[at].size() - off);
      codec::Bytes b = codec::Bytes::copy(pieces[at].substr(off, n));
      off += n;
      return b;
    };
  }
  // What was never received.
  std::string unread() const {
    std::string s;
    for (std::size_t i = at; i < pieces.size(); ++i) s += pieces[i].substr(i == at ? off : 0);
    return s;
  }
};

// A tree with every kind of node and both forms of file contents: the announced form (as read
// from disk) and chunks (as held in memory).
void walkMixed(vorl::SourceTreeSink& s) {
  s.beginDir(4);
  s.entryName(codec::Bytes::copy(std::string("announced")));
  s.beginFile(vorl::SourcePerm::Executable, 10);
  s.fileChunk(codec::Bytes::copy(std::string("0123")));
  s.fileChunk(codec::Bytes::copy(std::string("456789")));
  s.endFile();
  s.entryName(codec::Bytes::copy(std::string("chunks")));
  vorl::traverseSourceTree(chunkedFile(vorl::SourcePerm::Data, {"ab", "cde", "f"}), s);
  s.entryName(codec::Bytes::copy(std::string("link")));
  s.symLink(codec::Bytes::copy(std::string("../elsewhere")));
  s.entryName(codec::Bytes::copy(std::string("sub")));
  vorl::traverseSourceTree(dirOf({{"empty", dataFile("")}, {"x", dataFile("x")}}), s);
  s.endDir();
}

vorl::SourceTree built(const std::function<void(vorl::SourceTreeSink&)>& walk) {
  vorl::SourceTreeBuilder b;
  walk(b);
  return b.result();
}

TEST(StagedReceive, EverySplitOfTheInputGivesTheTreeItsDigestAndTheRest) {
  std::string tree = vorl::encodeSourceTree(walkMixed), next = "next message";
  std::string input = tree + next;
  vorl::SourceTree expected = built(walkMixed);
  vorl::Sha2_256 digest = vorl::sourceIdOf(walkMixed).digest;
  struct Bounds {
    const char* name;
    UploadBounds b;
  } bounds[] = {
      {"default", {}},
      {"one item, one byte, one-byte receives", {1, 1, 1}},
      {"small", {3, 5, 2}},
      {"receives of 7", {7, 1 << 20, 4096}},
  };
  for (const Bounds& bb : bounds) {
    // The part before the cut is the leftover of the message before; the rest is received, in
    // receives of at most `readBytes` (one byte: every split of it).
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      ScriptedRecv recv{{input.substr(cut)}};
      vorl::SourceTreeBuilder sink;
      auto [d, rest] = receiveSourceTree(recv.fn(), codec::Bytes::copy(input.substr(0, cut)), sink, bb.b);
      ASSERT_EQ(sink.result(), expected) << bb.name << " cut " << cut;
      ASSERT_EQ(d, digest) << bb.name << " cut " << cut;
      ASSERT_EQ(rest.toString() + recv.unread(), next) << bb.name << " cut " << cut;
    }
  }
}

// Counts events and refuses the one numbered `failAt` (from 1), or with `failAt` -1 the end of
// the top directory; records any event that comes after the receive has returned.
struct Refusing final : vorl::SourceTreeSink {
  int failAt;
  int depth = 0;
  std::atomic<int> events{0};
  std::atomic<bool> returned{false};
  std::atomic<int> late{0};
  explicit Refusing(int n) : failAt(n) {}
  void event() {
    if (returned) ++late;
    if (++events == failAt) throw std::runtime_error("refused event " + std::to_string(failAt));
  }
  void beginDir(std::int64_t) override {
    ++depth;
    event();
  }
  void entryName(const codec::Bytes&) override { event(); }
  void endDir() override {
    event();
    if (--depth == 0 && failAt == -1) throw std::runtime_error("refused the end");
  }
  void beginFile(vorl::SourcePerm, std::optional<std::int64_t>) override { event(); }
  void fileChunk(const codec::Bytes&) override { event(); }
  void endFile() override { event(); }
  void symLink(const codec::Bytes&) override { event(); }
};

// What the receive raised: the exception's type and text.
std::string outcomeOf(const std::function<void()>& f) {
  try {
    f();
    return "returned";
  } catch (const vorl::PacketIOError& e) {
    return std::string("PacketIOError: ") + e.what();
  } catch (const std::system_error& e) {
    return std::string("system_error: ") + e.code().message();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(StagedReceive, AFailureInAnyStageEndsTheTransferWithTheEarliestError) {
  std::string tree = vorl::encodeSourceTree(walkMixed);
  // 0xc9: tag 9, which no tree has.
  std::string badTag = "\xc9" + tree.substr(1);
  struct Case {
    const char* name;
    std::string input;
    int failAt;  // the sink's refused event; 0 for none, -1 for the last
    bool recvFails;
    std::string outcome;
  } cases[] = {
      {"the sink refuses an event", tree, 3, false, "error: refused event 3"},
      {"the sink refuses the last event", tree, -1, false, "error: refused the end"},
      {"the sink refuses an event before a cut", tree.substr(0, tree.size() - 3), 2, false, "error: refused event 2"},
      {"the sink refuses an event before garbage", tree.substr(0, 30) + std::string(40, '\xff'), 1, false,
       "error: refused event 1"},
      {"the stream ends early", tree.substr(0, tree.size() - 1), 0, false, "PacketIOError: connection closed"},
      {"the decoder refuses the input", badTag, 0, false, "PacketIOError: " + vorl::sourceTreeTagMessage(9)},
      {"the receive fails", tree.substr(0, 20), 0, true, "system_error: " + std::generic_category().message(ECONNRESET)},
  };
  for (const Case& c : cases) {
    for (UploadBounds b : {UploadBounds{}, UploadBounds{1, 1, 1}}) {
      Refusing sink(c.failAt);
      ScriptedRecv recv{{c.input}};
      vorl::RecvFn fn = recv.fn();
      if (c.recvFails) {
        fn = [inner = fn](std::size_t n) {
          codec::Bytes got = inner(n);
          if (got.empty()) throw std::system_error(ECONNRESET, std::generic_category(), "recv");
          return got;
        };
      }
      EXPECT_EQ(outcomeOf([&] { receiveSourceTree(fn, codec::Bytes(), sink, b); }), c.outcome)
          << c.name << " read " << b.readBytes;
      sink.returned = true;
      EXPECT_EQ(sink.late.load(), 0) << c.name;
      if (c.failAt > 0) {
        EXPECT_EQ(sink.events.load(), c.failAt) << c.name << ": events after the refused one";
      }
    }
  }
}

// Blocks in the first piece of contents until released.
struct Stuck final : vorl::SourceTreeSink {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<std::int64_t> pieces{0};
  void beginDir(std::int64_t) override {}
  void entryName(const codec::Bytes&) override {}
  void endDir() override {}
  void beginFile(vorl::SourcePerm, std::optional<std::int64_t>) override {}
  void fileChunk(const codec::Bytes&) override {
    ++pieces;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return released; });
  }
  void endFile() override {}
  void symLink(const codec::Bytes&) override {}
  void release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
};

struct StopRequest {};

// Whether the thread is blocked in a futex wait (a mutex or condition variable).
bool sleepsInFutex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  in >> nr;
  return nr == SYS_futex;
}

TEST(StagedReceive, AStopReachesAReceiveWaitingOnAFullQueue) {
  // A file announced far longer than anything sent: the receive ends only by the stop.
  std::string header = vorl::encodeSourceTree([](vorl::SourceTreeSink& s) {
    s.beginFile(vorl::SourcePerm::Data, 0);
    s.endFile();
  });
  header.pop_back();  // the empty byte string; in its place the header of a long one
  header += std::string("\x5a\x01\x00\x00\x00", 5);  // 16 MiB
  UploadBounds b{4096, 64 * 1024, 16};
  constexpr std::int64_t kPiece = 1000;
  const std::int64_t kFull = (static_cast<std::int64_t>(b.queueItems) + 1) * kPiece;
  std::atomic<std::int64_t> handedOut{0};
  std::mutex mu;
  std::condition_variable cv;
  vorl::RecvFn endless = [&](std::size_t max) {
    std::size_t n = std::min<std::size_t>(max, kPiece);
    std::int64_t total = handedOut += static_cast<std::int64_t>(n);
    // One piece stuck in the sink, a full queue, and one more waiting for room: wake the test.
    if (total > kFull) cv.notify_all();
    return codec::Bytes::copy(std::string(n, 'c'));
  };
  Stuck sink;
  std::promise<codec::ThreadId> id;
  std::string outcome;
  std::atomic<pid_t> receiverTid{0};
  std::thread receiver([&] {
    receiverTid = static_cast<pid_t>(::syscall(SYS_gettid));
    id.set_value(codec::myThreadId());
    try {
      receiveSourceTree(endless, codec::Bytes::copy(header), sink, b);
      outcome = "returned";
    } catch (const StopRequest&) {
      outcome = "stopped";
    } catch (const std::exception& e) {
      outcome = e.what();
    }
  });
  codec::ThreadId t = id.get_future().get();
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return handedOut.load() > kFull; });
  }
  // The stop is sent once the receive sleeps in a wait (its only waits here are on the queues),
  // so that a queue that took more than its bound shows as more pieces handed out.
  while (!sleepsInFutex(receiverTid.load())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  codec::throwTo(t, std::make_exception_ptr(StopRequest{}));
  sink.release();
  receiver.join();
  EXPECT_EQ(outcome, "stopped");
  // The receive held back once the queue was full.
  EXPECT_LE(handedOut.load(), kFull + kPiece);
}

}  // namespace
}  // namespace zarn::daemon
