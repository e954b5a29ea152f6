// Whole conversations over a socket pair: the client's dispatcher on one end, the daemon's
// socket-backed operations on the other; pipelined questions, digest mismatches and failing
// replies end promptly with a clear error on both sides.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/Data/VORL/PacketSocket.hpp"
#include "src/Data/VORL/SourceTreeCodec.hpp"

namespace zarn::vorl {
namespace {

using codec::Bytes;
using codec::Unit;

struct SocketPair {
  int fds[2];
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

SourceTree fileTree(const std::string& contents) {
  return SourceTree(SourceFile{SourcePerm::Data, codec::LazyBytes::fromChunk(Bytes::copy(contents))});
}

PackageID<SystemName> package() {
  return PackageID<SystemName>{SystemName::Linux_X86_64, PlanID{sha256Of(std::string_view("plan"))}, "foo"};
}

// The client's record: answers source questions from `store` (a missing id fails the reply),
// records progress, returns the completion text. `byteWise` sends every reply one byte per write.
struct FakeClient {
  std::map<SourceID, SourceTree> store;
  std::vector<std::string> progress;
  bool byteWise = false;

  ClientSide<Unit, Unit, std::optional<std::string>> record() {
    ClientSide<Unit, Unit, std::optional<std::string>> c;
    c.getRequest = [] { return std::tuple<PackageID<SystemName>, Unit, Unit>{package(), Unit{}, Unit{}}; };
    c.askSource = [this](const Unit&, const SourceID& id, const ReplyEncoder<SourceTree>& reply, Unit s) {
      std::function<Unit()> act = [this, id, reply]() {
        auto it = store.find(id);
        if (it == store.end()) throw std::runtime_error("missing tree");
        ReplyEncoder<SourceTree> r = reply;
        if (byteWise)
          r.send = [send = reply.send](const Bytes& b) {
            for (std::size_t i = 0; i < b.size(); ++i) send(b.slice(i, 1));
          };
        codec::performHylo(r.visitor(), it->second);
        return Unit{};
      };
      return std::pair<std::function<Unit()>, Unit>{act, s};
    };
    c.askPlan = [](const Unit&, const PlanID&, const ReplyEncoder<Plan>&, Unit s) {
      std::function<Unit()> act = []() -> Unit { throw std::runtime_error("no plans here"); };
      return std::pair<std::function<Unit()>, Unit>{act, s};
    };
    c.sendProgress = [this](const Unit&, const Progress& p) {
      std::string s;
      showsPrecProgress(s, 0, p);
      progress.push_back(s);
    };
    c.sendCompleted = [](const Unit&, const std::optional<std::string>& r) { return r; };
    return c;
  }
};

std::function<void()> shutdownOf(int fd) {
  return [fd] { ::shutdown(fd, SHUT_RDWR); };
}

// The daemon's side of one install: the request, then two pipelined source questions, then a
// progress report and the completion. Gives the trees read back (or the reader's error).
struct DaemonRun {
  std::vector<SourceTree> trees;
  std::vector<std::string> errors;
};

DaemonRun runDaemon(int fd, const std::vector<SourceID>& ask) {
  DaemonRun out;
  SendFn send = socketSend(fd);
  RecvFn recv = socketRecv(fd);
  auto [req, lock, slot] = socketGetRequest(recv);
  EXPECT_EQ(req, package());
  std::vector<std::function<SourceTree()>> readers;
  for (const SourceID& id : ask) {
    auto [reader, next] = askVerified<SourceTree>(send, recv, lock, ServerPacket{AskSource{id}}, id.digest,
                                                  sourceTreeDecoderFor(buildSourceTreeHylo()), slot);
    readers.push_back(reader);
    slot = next;
  }
  try {
    sendServerPacket(send, *lock, ServerPacket{SendProgress{mkMainProgress(1.5, 0.5, "running")}});
  } catch (const std::exception&) {
    // After a failed reply the client shuts the connection down, and this send may come later:
    // the readers below then report the closed connection.
  }
  bool failed = false;
  for (auto& r : readers) {
    try {
      out.trees.push_back(r());
    } catch (const std::exception& e) {
      out.errors.push_back(e.what());
      failed = true;
    }
  }
  try {
    sendServerPacket(send, *lock, ServerPacket{CompletedInstall{failed ? std::optional<std::string>("failed") : std::nullopt}});
  } catch (const std::exception&) {
  }
  return out;
}

TEST(Conversation, PipelinedRepliesArriveInQuestionOrderWhateverTheWriteSizes) {
  for (bool byteWise : {false, true}) {
    SocketPair sp;
    SourceTree a = fileTree("alpha"), b = fileTree("beta");
    FakeClient fc;
    fc.byteWise = byteWise;
    fc.store = {{sourceIdOf(a), a}, {sourceIdOf(b), b}};
    DaemonRun d;
    std::thread daemon([&] { d = runDaemon(sp.fds[1], {sourceIdOf(a), sourceIdOf(b)}); });
    auto result = runClient<Unit, Unit, std::optional<std::string>>(socketSend(sp.fds[0]), socketRecv(sp.fds[0]),
                                                                   shutdownOf(sp.fds[0]), fc.record());
    daemon.join();
    EXPECT_EQ(result, std::nullopt);
    ASSERT_EQ(d.trees.size(), 2u) << (d.errors.empty() ? "" : d.errors[0]);
    EXPECT_EQ(d.trees[0], a);
    EXPECT_EQ(d.trees[1], b);
    EXPECT_EQ(fc.progress, std::vector<std::string>{"MainProgress (Just 1.5) (Just 0.5) \"running\""});
  }
}

TEST(Conversation, AReplyForAnotherIdIsAHashMismatchAndPoisonsLaterReaders) {
  SocketPair sp;
  SourceTree a = fileTree("alpha"), other = fileTree("other"), b = fileTree("beta");
  FakeClient fc;
  fc.store = {{sourceIdOf(a), other}, {sourceIdOf(b), b}};
  DaemonRun d;
  std::thread daemon([&] { d = runDaemon(sp.fds[1], {sourceIdOf(a), sourceIdOf(b)}); });
  auto result = runClient<Unit, Unit, std::optional<std::string>>(socketSend(sp.fds[0]), socketRecv(sp.fds[0]),
                                                                 shutdownOf(sp.fds[0]), fc.record());
  daemon.join();
  EXPECT_EQ(result, std::optional<std::string>("failed"));
  HashMismatchError expected(sourceIdOf(a).digest, sourceIdOf(other).digest);
  ASSERT_EQ(d.errors.size(), 2u);
  EXPECT_EQ(d.errors[0], expected.what());
  EXPECT_EQ(d.errors[1], expected.what());
}

TEST(Conversation, AFailedReplyEndsBothSidesWithClearErrors) {
  SocketPair sp;
  SourceTree a = fileTree("alpha");
  FakeClient fc;  // empty store: the reply fails
  DaemonRun d;
  std::thread daemon([&] { d = runDaemon(sp.fds[1], {sourceIdOf(a)}); });
  try {
    runClient<Unit, Unit, std::optional<std::string>>(socketSend(sp.fds[0]), socketRecv(sp.fds[0]),
                                                      shutdownOf(sp.fds[0]), fc.record());
    ADD_FAILURE() << "the conversation should fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "missing tree");
  }
  daemon.join();
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_EQ(d.errors[0], "connection closed");
}

TEST(Conversation, RequestsThatEndEarlyOrAreGarbageFailBeforeAnythingIsPrinted) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  const Case cases[] = {
      {{}, "connection closed"},
      {{0x83, 0x02, 0x58}, "connection closed"},
      {{0x80}, "Expected array of size 3, got 0"},
  };
  for (const auto& c : cases) {
    SocketPair sp;
    if (!c.bytes.empty()) socketSend(sp.fds[0])(Bytes::copy(std::string(c.bytes.begin(), c.bytes.end())));
    ::shutdown(sp.fds[0], SHUT_WR);
    try {
      socketGetRequest(socketRecv(sp.fds[1]));
      ADD_FAILURE();
    } catch (const PacketIOError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Conversation, ADaemonThatSendsGarbageEndsTheClient) {
  SocketPair sp;
  FakeClient fc;
  std::thread daemon([&] {
    RecvFn recv = socketRecv(sp.fds[1]);
    socketGetRequest(recv);
    socketSend(sp.fds[1])(Bytes::copy(std::string("\x80", 1)));
  });
  try {
    runClient<Unit, Unit, std::optional<std::string>>(socketSend(sp.fds[0]), socketRecv(sp.fds[0]),
                                                      shutdownOf(sp.fds[0]), fc.record());
    ADD_FAILURE();
  } catch (const PacketIOError& e) {
    EXPECT_STREQ(e.what(), "Invalid CBOR major type (expected 6, got 4)");
  }
  daemon.join();
}

TEST(VerifiedQuestions, AFailedSendLeavesTheSlotAndADroppedReaderFailsLaterOnes) {
  SourceTree a = fileTree("alpha");
  Bytes reply = Bytes::copy(encodeSourceTree([&](SourceTreeSink& s) { traverseSourceTree(a, s); }));
  auto lock = std::make_shared<ConnectionLock>();
  auto first = LeftoverSlot::full(std::make_shared<LeftoverSlot::Chain>(), reply);
  RecvFn closed = [](std::size_t) { return Bytes(); };
  SendFn failing = [](const Bytes&) { throw std::runtime_error("send failed"); };
  SendFn ignore = [](const Bytes&) {};
  auto ask = [&](const SendFn& send, Slot slot) {
    return askVerified<SourceTree>(send, closed, lock, ServerPacket{AskSource{sourceIdOf(a)}},
                                   sourceIdOf(a).digest, sourceTreeDecoderFor(buildSourceTreeHylo()), slot);
  };
  EXPECT_THROW(ask(failing, first), std::runtime_error);
  // The same slot still serves the next question, whose reply it holds.
  auto [reader, next] = ask(ignore, first);
  EXPECT_EQ(reader(), a);
  // A reader that is dropped without running ends every later one.
  Slot afterDropped = ask(ignore, next).second;
  auto [later, last] = ask(ignore, afterDropped);
  try {
    later();
    ADD_FAILURE();
  } catch (const PacketIOError& e) {
    EXPECT_STREQ(e.what(), kReaderDroppedMessage);
  }
}

}  // namespace
}  // namespace zarn::vorl
