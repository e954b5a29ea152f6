// A peer that trickles a message, one byte per write: what the receive holds stays within a
// small factor of the message's own bytes, however the message was cut.
#include <malloc.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "codec/Posix.hpp"
#include "src/Data/VORL/PacketCodec.hpp"
#include "src/Data/VORL/PacketRecv.hpp"
#include "src/Data/VORL/VORLTesting.hpp"
#include "src/Data/VORL/PlanCodec.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define ZARN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARN_ASAN 1
#endif
#endif
#ifdef ZARN_ASAN
// The sanitizer's runtime keeps its own heap; g++ ships no header for its allocator interface.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace zarn::vorl {
namespace {

using codec::Bytes;

// Heap bytes in use by the whole process.
std::size_t liveHeapBytes() {
#ifdef ZARN_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Sends `message` one byte per write from a thread of its own, each byte only once the receiver
// has read the one before, so that every read brings one byte; receives it with `decoder` and
// gives the most heap the receive held beyond what was in use before it (sampled before every
// read, when the decoder holds all it has kept so far).
template <class P>
std::size_t peakHeldWhileTrickled(const std::string& message, const P& decoder) {
  testing::SocketPair data, acks;
  std::thread peer([&] {
    std::uint8_t ack;
    for (std::size_t i = 0; i < message.size(); ++i) {
      if (i > 0 && codec::readSome(acks.fds[1], &ack, 1) != 1) return;
      codec::sendAll(data.fds[1], reinterpret_cast<const std::uint8_t*>(message.data() + i), 1);
    }
  });
  std::size_t base = liveHeapBytes();
  std::size_t peak = base;
  RecvFn socket = socketRecv(data.fds[0]);
  RecvFn sampling = [&](std::size_t n) {
    std::size_t now = liveHeapBytes();
    if (now > peak) peak = now;
    Bytes b = socket(n);
    std::uint8_t ack = 1;
    codec::sendAll(acks.fds[0], &ack, 1);
    return b;
  };
  auto [value, rest] = recvPacket(sampling, decoder, Bytes());
  peer.join();
  EXPECT_TRUE(rest.empty());
  return peak - base;
}

constexpr std::size_t kMessageBytes = 50000;
// What a partly received message may hold beyond its own bytes: a small factor of them.
constexpr std::size_t kAllowedFactor = 8;

TEST(TrickledPeer, AServerPacketHoldsLittleMoreThanItsBytes) {
  ServerPacket done{CompletedInstall{std::string(kMessageBytes, 'x')}};
  std::string bytes;
  for (const Bytes& c : encodeServerPacket(done).chunks()) bytes += c.view();
  std::size_t held = peakHeldWhileTrickled(bytes, decodeServerPacket());
  EXPECT_LE(held, kAllowedFactor * bytes.size()) << "held " << held << " for " << bytes.size();
}

TEST(TrickledPeer, APlanReplyHoldsLittleMoreThanItsBytes) {
  Plan plan = mkPlan(SourceBuild{}, MetaDict{{{"notes", PlanMeta(MetaString{std::string(kMessageBytes, 'y')})}}});
  std::string bytes = planBytes(plan).toString();
  std::size_t held = peakHeldWhileTrickled(bytes, planValueDecoder());
  EXPECT_LE(held, kAllowedFactor * bytes.size()) << "held " << held << " for " << bytes.size();
}

}  // namespace
}  // namespace zarn::vorl
