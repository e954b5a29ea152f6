// The daemon's record over a connection: the request and the bytes that follow it, the line it
// prints, and the one-way messages sent whole under the connection lock.
#include "src/Data/VORL/PacketSocket.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "src/Data/VORL/VORLTesting.hpp"

namespace zarn::vorl {
namespace {

using codec::Bytes;
using codec::testing::bytesOf;
using codec::testing::concat;
using codec::testing::hex;

using testing::ScriptedRecv;
using testing::stdoutOf;

// Cuts the bytes into chunks of one, so that a scripted receive makes the decoder stop and resume
// after every byte.
std::vector<Bytes> oneBytePerRead(const Bytes& b) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < b.size(); ++i) out.push_back(b.slice(i, 1));
  return out;
}

using Record = DaemonClient<Plan, SourceTree>;

TEST(DaemonRequest, IsReadWholeOrByteWiseAndKeepsTheBytesAfterIt) {
  Bytes request = encodeRequest(testing::package()).concat();
  Bytes after = bytesOf({0xd9, 0x03});
  for (bool byteWise : {false, true}) {
    SCOPED_TRACE(byteWise ? "one byte per read" : "one read");
    // The bytes after the request arrive in the read that ends it.
    std::vector<Bytes> chunks{concat({request, after})};
    if (byteWise) {
      // Only the last byte of the request shares its chunk with the two extra bytes. In a chunk of
      // their own they would not be needed to finish the request, and the first slot could be left
      // with nothing to check.
      chunks = oneBytePerRead(request.take(request.size() - 1));
      chunks.push_back(concat({request.drop(request.size() - 1), after}));
    }
    ScriptedRecv recv{{chunks.begin(), chunks.end()}, {}};
    Record record = socketClient<Plan, SourceTree>([](const Bytes&) {}, recv.fn());
    std::tuple<PackageID<SystemName>, Lock, Slot> got;
    std::string out = stdoutOf([&] { got = record.getRequest(); });
    EXPECT_EQ(out, "Received request for package : " + packageIdToPath(testing::package()) + "\n");
    EXPECT_EQ(std::get<0>(got), testing::package());
    // This take does not block although no reader has run: the first slot is created already full.
    EXPECT_EQ(hex(std::get<2>(got)->take()), "d903");
  }
}

// ScriptedRecv reports a closed connection once its chunks run out, so the empty input fails on
// its first read. Each failure must surface as PacketIOError from the receive, which comes before
// the request line is written.
TEST(DaemonRequest, AFailedRequestPrintsNothing) {
  const std::vector<std::vector<Bytes>> inputs = {
      {},
      {bytesOf({0x83, 0x02})},
      {bytesOf({0x83, 0x04, 0x58})},  // no such system
  };
  for (const auto& chunks : inputs) {
    ScriptedRecv recv{{chunks.begin(), chunks.end()}, {}};
    Record record = socketClient<Plan, SourceTree>([](const Bytes&) {}, recv.fn());
    // EXPECT_THROW sits inside the captured body because stdoutOf discards the output and rethrows
    // when its body throws.
    std::string out = stdoutOf([&] { EXPECT_THROW(record.getRequest(), PacketIOError); });
    EXPECT_EQ(out, "");
  }
}

TEST(DaemonMessages, AreSentWholeWithTheirBytes) {
  std::vector<Bytes> sent;
  // The receive function is a placeholder that returns no bytes, since one-way messages wait for
  // no reply.
  Record record = socketClient<Plan, SourceTree>([&](const Bytes& b) { sent.push_back(b); }, [](std::size_t) { return Bytes(); });
  auto lock = std::make_shared<ConnectionLock>();
  Progress p = mkMainProgress(std::nullopt, std::nullopt, "idle");
  struct Case {
    const char* name;
    std::function<void()> send;
    Bytes bytes;
  };
  const Case cases[] = {
      {"completed", [&] { record.sendCompleted(lock, std::nullopt); }, bytesOf({0xc9, 0xc6, 0x80})},
      {"failed", [&] { record.sendCompleted(lock, std::string("x")); }, bytesOf({0xc9, 0xc7, 0x61, 0x78})},
      {"progress", [&] { record.sendProgress(lock, p); }, concat({bytesOf({0xc8}), encodeProgress(p).concat()})},
  };
  for (const auto& c : cases) {
    sent.clear();
    c.send();
    // The chunks are joined before comparing, so the test fixes the bytes on the wire and not how
    // many send calls carry them.
    EXPECT_EQ(hex(concat(sent)), hex(c.bytes)) << c.name;
  }
}

// The first send throws out of sendServerPacket while the lock is held, and the error must reach
// the caller unchanged.
TEST(DaemonMessages, AFailedSendRaisesAndFreesTheLock) {
  int calls = 0;
  std::vector<Bytes> sent;
  Record record = socketClient<Plan, SourceTree>(
      [&](const Bytes& b) {
        // Throws before recording, so the sent list holds nothing of the first message and the
        // final comparison sees the second one alone.
        if (++calls == 1) throw std::runtime_error("connection reset");
        sent.push_back(b);
      },
      [](std::size_t) { return Bytes(); });
  auto lock = std::make_shared<ConnectionLock>();
  try {
    record.sendCompleted(lock, std::nullopt);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "connection reset");
  }
  // Uses the same lock on the same thread, which works only because unwinding released the mutex.
  // Locking a std::mutex that the thread still holds is undefined and usually hangs.
  record.sendCompleted(lock, std::nullopt);
  EXPECT_EQ(hex(concat(sent)), "c9c680");
}

TEST(DaemonMessages, ConcurrentSendersNeverInterleave) {
  // Every chunk is written on its own, so a message whose chunks mixed with another's would
  // not decode.
  std::mutex mu;
  std::vector<Bytes> wire;
  Record record = socketClient<Plan, SourceTree>(
      [&](const Bytes& b) {
        // This mutex is taken for each byte and only keeps the vector free of data races. It
        // leaves the two threads free to mix bytes within a message, so keeping messages apart
        // rests on the ConnectionLock alone.
        for (std::size_t i = 0; i < b.size(); ++i) {
          std::lock_guard<std::mutex> l(mu);
          wire.push_back(b.slice(i, 1));
        }
      },
      [](std::size_t) { return Bytes(); });
  auto lock = std::make_shared<ConnectionLock>();
  const int kEach = 40;
  auto sender = [&](const std::string& text) {
    for (int i = 0; i < kEach; ++i) record.sendProgress(lock, mkMainProgress(i, 0.5, text));
  };
  std::thread a(sender, "first sender"), b(sender, "second sender");
  a.join();
  b.join();
  // Both threads are joined by now, so the wire can be read without its mutex. ScriptedRecv hands
  // all of it out in the first read, whatever count was asked for, so with 40 messages from each
  // sender the other 79 must decode from the leftover carried round the loop.
  ScriptedRecv script{{concat(wire)}, {}};
  RecvFn recv = script.fn();
  Bytes leftover;
  int first = 0, second = 0;
  for (int i = 0; i < 2 * kEach; ++i) {
    auto [message, rest] = recvPacket(recv, decodeServerPacket(), leftover);
    leftover = rest;
    const auto& m = std::get<MainProgress>(std::get<SendProgress>(message.value).sendProgress.value);
    (m.progressText == "first sender" ? first : second)++;
  }
  EXPECT_EQ(first, kEach);
  EXPECT_EQ(second, kEach);
  // Nothing may remain after the 80th message; together with the two counts this shows that no
  // message was lost, doubled or followed by stray bytes.
  EXPECT_EQ(hex(leftover), "");
}

}  // namespace
}  // namespace zarn::vorl
