// Outgoing messages leave in few large writes: the send buffer joins small pieces in order, a
// daemon message is one write however many pieces its encoder makes, every reply of the client
// is one write (a large one a few), and TCP sockets send small segments at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "codec/Posix.hpp"
#include "src/Data/VORL/PacketClient.hpp"
#include "src/Data/VORL/PacketSocket.hpp"
#include "src/Data/VORL/VORLTesting.hpp"

namespace zarn::vorl {
namespace {

using codec::Bytes;
using codec::Unit;
using testing::fileTree;
using testing::package;
using testing::shutdownOf;
using testing::SocketPair;

// Every write handed to the send, in order.
struct Writes {
  // Guards `got`, so that writes may be recorded on one thread and examined on another.
  std::mutex mu;
  std::vector<Bytes> got;
  // The returned function holds a pointer to this object, which must therefore outlive every
  // sender using it. Each write is copied, so the record does not depend on how long the sender
  // keeps its bytes.
  SendFn recorder() {
    return [this](const Bytes& b) {
      std::lock_guard<std::mutex> l(mu);
      got.push_back(Bytes::copy(b.toString()));
    };
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::size_t> out;
    for (const Bytes& b : got) out.push_back(b.size());
    return out;
  }
  std::string joined() {
    std::lock_guard<std::mutex> l(mu);
    std::string out;
    for (const Bytes& b : got) out += b.toString();
    return out;
  }
};

Bytes filled(std::size_t n, char c) { return Bytes::copy(std::string(n, c)); }

TEST(SendBuffer, JoinsSmallPiecesAndPassesLargeOnesInOrder) {
  constexpr std::size_t K = kSendBufferBytes;
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
    std::vector<std::size_t> writes;  // after the final flush
  };
  // K - 10 and 10 add up to exactly K, which still fits, so they leave together at the flush. K -
  // 10 and 11 would make K + 1, so the first goes out before the second is buffered. In {5, K, 7}
  // the 5 is flushed first, K is sent directly without being buffered, and 7 waits for the final
  // flush.
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"empty pieces", {0, 0}, {}},
      {"small pieces become one write", {1, 2, 3, 35}, {41}},
      {"exactly full", {K - 10, 10}, {K}},
      {"one byte over starts a new write", {K - 10, 11}, {K - 10, 11}},
      {"a large piece goes out after what waits", {5, K, 7}, {5, K, 7}},
      {"a large piece alone", {3 * K}, {3 * K}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writes w;
    SendBuffer buffer(w.recorder());
    std::string want;
    // Each piece gets its own letter, so a swapped or lost piece shows in the joined text even
    // where the sizes agree.
    char fill = 'a';
    for (std::size_t n : c.pieces) {
      Bytes piece = filled(n, fill++);
      want += piece.toString();
      buffer.put(piece);
    }
    buffer.flush();
    buffer.flush();  // a second flush sends nothing
    EXPECT_EQ(w.sizes(), c.writes);
    EXPECT_EQ(w.joined(), want);
  }
}

// A report nested a few levels deep and wide enough to take many encoder pieces.
Progress busyReport() {
  Progress p = mkMainProgress(1.25, 0.5, "running");
  // Only the first of the three entries nests the report built so far, so the size grows by two
  // idle leaves a level: 20 levels give 41 leaves, not 3 to the power 20.
  for (int level = 0; level < 20; ++level) {
    BuildingDeps::Entries deps;
    for (int i = 0; i < 3; ++i) deps.emplace_back(package(), i == 0 ? p : mkMainProgress(std::nullopt, std::nullopt, "idle"));
    p = mkBuildingDeps(std::move(deps));
  }
  return p;
}

TEST(SendWhole, EveryDaemonMessageIsOneWrite) {
  const std::vector<ServerPacket> messages = {
      {AskPlan{PlanID{}}},
      {AskSource{SourceID{}}},
      {SendProgress{busyReport()}},
      {CompletedInstall{std::nullopt}},
      {CompletedInstall{std::string(300, 'x')}},
  };
  for (const ServerPacket& m : messages) {
    Writes w;
    ConnectionLock lock;
    sendServerPacket(w.recorder(), lock, m);
    // Asserted first because the count is the point of the test; the comparison below then shows
    // that joining the encoder's pieces changed no byte.
    ASSERT_EQ(w.sizes().size(), 1u);
    EXPECT_EQ(w.joined(), encodeServerPacket(m).concat().toString());
  }
}

// The daemon's side: the request, a question for the plan and one for each tree, every reply
// read and checked, then the completion.
void serveQuestions(int fd, const Plan& plan, const std::vector<SourceTree>& trees, std::vector<std::string>& errors) {
  // Runs on the daemon thread. `errors` is filled here without a lock, so the caller may read it
  // only after joining that thread.
  SendFn send = socketSend(fd);
  RecvFn recv = socketRecv(fd);
  auto [request, lock, slot] = socketGetRequest(recv);
  // Each question takes the slot returned by the one before and yields the next, so the slot has
  // to be passed along in the order of asking.
  auto [planReader, afterPlan] = askPlanValue(send, recv, lock, planIdOf(plan), slot);
  slot = afterPlan;
  // The readers are collected and run only after every question has been asked, in the same order,
  // so the client may have several replies outstanding.
  std::vector<std::function<SourceTree()>> treeReaders;
  for (const SourceTree& t : trees) {
    auto [reader, next] = askSource<SourceTree>(send, recv, lock, sourceIdOf(t), buildSourceTreeHylo(), slot);
    treeReaders.push_back(reader);
    slot = next;
  }
  // An exception leaving a thread's function would end the process, so a failed read is turned
  // into an entry in `errors`.
  try {
    if (!(planReader() == plan)) errors.push_back("plan differs");
    for (std::size_t i = 0; i < trees.size(); ++i)
      if (!(treeReaders[i]() == trees[i])) errors.push_back("tree differs");
  } catch (const std::exception& e) {
    errors.push_back(e.what());
  }
  // Outside the try block, so the client gets its completion even when a reply was wrong, and the
  // test can report the mismatch.
  sendServerPacket(send, *lock, ServerPacket{CompletedInstall{std::nullopt}});
}

TEST(SendWhole, EachClientReplyIsOneWriteOrAFewLargeOnes) {
  Plan plan = mkPlan(SourceBuild{}, MetaString{std::string(200, 'm')});
  SourceTree small = testing::dirOf({{"a", fileTree("alpha")}, {"b", fileTree("beta")}, {"c", testing::linkTo("a")}});
  // The contents alone are 1 MiB, sixteen times the 64 KiB send buffer, so this reply cannot leave
  // as one buffered write.
  SourceTree large = fileTree(std::string(std::size_t{1} << 20, 'z'));
  const std::vector<SourceTree> trees = {small, large};

  SocketPair sp;
  std::vector<std::string> errors;
  std::thread daemon([&] { serveQuestions(sp.fds[1], plan, trees, errors); });
  Writes w;
  SendFn toSocket = socketSend(sp.fds[0]);
  // This is the send given to the client, below any joining of pieces, so one recorded entry is
  // one call that reaches the socket.
  SendFn recordAndSend = [&](const Bytes& b) {
    w.recorder()(b);
    toSocket(b);
  };

  ClientSide<Unit, Unit, std::optional<std::string>> c;
  c.getRequest = [] { return std::tuple<PackageID<SystemName>, Unit, Unit>{package(), Unit{}, Unit{}}; };
  c.askPlan = [&](const Unit&, const PlanID&, const ReplyEncoder<Plan>& reply, Unit s) {
    // The reply is sent when the returned action runs, not when the question arrives. The action
    // outlives this call, so it captures the encoder and the plan by value.
    return std::pair<std::function<Unit()>, Unit>{[reply, plan] {
                                                    reply.sendValue(plan);
                                                    return Unit{};
                                                  },
                                                  s};
  };
  std::size_t asked = 0;
  c.askSource = [&](const Unit&, const SourceID&, const ReplyEncoder<SourceTree>& reply, Unit s) {
    // The tree is picked by the order of the questions and the SourceID is ignored, which works
    // because the daemon asks in the order of `trees`. Picking it here and not in the action keeps
    // the match independent of when replies run; a third question would make at() throw.
    SourceTree t = trees.at(asked++);
    return std::pair<std::function<Unit()>, Unit>{[reply, t] {
                                                    reply.sendValue(t);
                                                    return Unit{};
                                                  },
                                                  s};
  };
  c.sendProgress = [](const Unit&, const Progress&) {};
  c.sendCompleted = [](const Unit&, const std::optional<std::string>& r) { return r; };
  std::optional<std::string> result;
  // Run under stdoutOf to keep what the client prints out of the test's output; the captured text
  // is not used.
  testing::stdoutOf([&] {
    result = runClient<Unit, Unit, std::optional<std::string>>(recordAndSend, socketRecv(sp.fds[0]),
                                                               shutdownOf(sp.fds[0]), c);
  });
  daemon.join();
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(errors, std::vector<std::string>{});

  std::vector<std::size_t> sizes = w.sizes();
  std::size_t requestBytes = encodeRequest(package()).size();
  // The request, the plan, the small tree and at least one write of the large tree; the indexing
  // below relies on it.
  ASSERT_GE(sizes.size(), 4u);
  // The request, the plan and the small tree: one write each.
  EXPECT_EQ(sizes[0], requestBytes);
  EXPECT_EQ(sizes[1], testing::encoded(plan).size());
  EXPECT_EQ(sizes[2], testing::encoded(small).size());
  // The large tree: its bytes in writes of the buffer's size or more, but for its ends.
  std::size_t largeBytes = testing::encoded(large).size();
  std::size_t total = 0, smallWrites = 0;
  for (std::size_t i = 3; i < sizes.size(); ++i) {
    total += sizes[i];
    if (sizes[i] < kSendBufferBytes) ++smallWrites;
  }
  EXPECT_EQ(total, largeBytes);
  // One small write can come before the contents, when the buffered start of the encoding is
  // flushed ahead of a large piece, and one at the end, from the final flush. More would mean that
  // small pieces went out unjoined.
  EXPECT_LE(smallWrites, 2u);
}

// A connected pair of TCP sockets on the loopback address.
struct TcpPair {
  codec::Fd client, server;
  // The steps use EXPECT because the fatal ASSERT macros cannot be used in a constructor; the test
  // asserts both descriptors afterwards. The listener closes when the constructor ends, which
  // leaves the accepted connection open.
  TcpPair() {
    codec::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    socklen_t len = sizeof a;
    // The port was left at zero for bind, so the system chose a free one; this reads it back into
    // `a` for the connect.
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    client = codec::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Connecting before accepting on one thread does not deadlock, since the kernel completes the
    // connection into the listen queue.
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    server = codec::Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

int noDelayOf(int fd) {
  // Starts at -1 so that a failed query cannot pass for the 0 expected of a fresh socket.
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
  return v;
}

TEST(NoDelay, TurnsOffTheDelayOfSmallSegmentsOnTcpAndLeavesOtherSocketsAlone) {
  TcpPair tcp;
  ASSERT_TRUE(tcp.client && tcp.server);
  EXPECT_EQ(noDelayOf(tcp.client.get()), 0);
  setNoDelay(tcp.client.get());
  // Any nonzero value means the option is on, so the test does not insist on 1.
  EXPECT_NE(noDelayOf(tcp.client.get()), 0);
  // A message still goes through whole.
  ConnectionLock lock;
  // The same thread sends and then receives, so the whole report must fit in the socket buffers; a
  // much larger one would block here with nobody reading.
  sendServerPacket(socketSend(tcp.client.get()), lock, ServerPacket{SendProgress{busyReport()}});
  auto [got, rest] = recvPacket(socketRecv(tcp.server.get()), decodeServerPacket(), Bytes());
  EXPECT_EQ(std::get<SendProgress>(got.value).sendProgress, busyReport());
  EXPECT_TRUE(rest.empty());

  SocketPair local;
  setNoDelay(local.fds[0]);  // not TCP: nothing happens, nothing fails
  Bytes one = Bytes::copy(std::string("x"));
  socketSend(local.fds[0])(one);
  // Asks for up to 16 bytes and gets the one that is there: a receive does not wait to fill its
  // maximum.
  EXPECT_EQ(socketRecv(local.fds[1])(16).toString(), "x");
}

}  // namespace
}  // namespace zarn::vorl
