// The receive loop over scripted reads: leftovers kept, reads only when needed, a closed
// connection or a malformed message ending the receive at once.
#include "src/Data/VORL/PacketRecv.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codec/Interrupt.hpp"

#include "codec/CodecTesting.hpp"
#include "src/Data/VORL/PacketCodec.hpp"
#include "src/Data/VORL/VORLTesting.hpp"

namespace zarn::vorl {
namespace {

using codec::Bytes;
using codec::testing::bytesOf;
using codec::testing::concat;
using codec::testing::hex;

using testing::ScriptedRecv;

// Both are completion messages: c9 is the message's tag, and the next tag tells an absent text
// (c6, empty array 80) from a present one (c7, then 64 for a text of four bytes, "boom").
const Bytes kDone = bytesOf({0xc9, 0xc6, 0x80});
const Bytes kBoom = bytesOf({0xc9, 0xc7, 0x64, 0x62, 0x6f, 0x6f, 0x6d});

// std::get throws when the packet holds another constructor, so a wrongly decoded message fails
// the test instead of reading as "no text".
std::optional<std::string> completion(const ServerPacket& p) {
  return std::get<CompletedInstall>(p.value).completedInstall;
}

TEST(RecvPacket, KeepsLeftoversAndReadsOnlyWhenTheDecoderNeedsMore) {
  struct Case {
    const char* name;
    Bytes leftover;
    std::vector<Bytes> reads;
    std::size_t readsMade;
    std::string rest;
  };
  // In the last case the leftover c9 leaves the decoder waiting, one read brings c6 80 01, and the
  // decoder stops after two of those bytes, so 01 comes back as the rest. The first two cases need
  // no read, because recvPacket steps the decoder over the leftover before it calls recv.
  const Case cases[] = {
      {"whole message in leftover", kDone, {}, 0, ""},
      {"leftover with start of next", concat({kDone, bytesOf({0xc9})}), {}, 0, "c9"},
      {"two messages in one read", Bytes(), {concat({kDone, kBoom})}, 1, hex(kBoom)},
      {"one byte per read", Bytes(), {bytesOf({0xc9}), bytesOf({0xc6}), bytesOf({0x80})}, 3, ""},
      {"split between leftover and read", bytesOf({0xc9}), {bytesOf({0xc6, 0x80, 0x01})}, 1, "01"},
  };
  for (const auto& c : cases) {
    ScriptedRecv r{{c.reads.begin(), c.reads.end()}, {}};
    auto [value, rest] = recvPacket(r.fn(), decodeServerPacket(), c.leftover);
    EXPECT_EQ(completion(value), std::nullopt) << c.name;
    EXPECT_EQ(hex(rest), c.rest) << c.name;
    EXPECT_EQ(r.asked.size(), c.readsMade) << c.name;
    for (std::size_t n : r.asked) EXPECT_EQ(n, 4096u) << c.name;
  }
}

TEST(RecvPacket, SecondMessageIsDecodedFromTheLeftoverWithoutReading) {
  ScriptedRecv r{{concat({kDone, kBoom})}, {}};
  auto first = recvPacket(r.fn(), decodeServerPacket(), Bytes());
  auto second = recvPacket(r.fn(), decodeServerPacket(), first.second);
  // kBoom can only have come from first.second, since the one scripted read was used up by the
  // first receive.
  EXPECT_EQ(completion(second.first), std::optional<std::string>("boom"));
  EXPECT_TRUE(second.second.empty());
  EXPECT_EQ(r.asked.size(), 1u);
}

TEST(RecvPacket, EndsAtOnceWithAClearErrorOnClosedConnectionsAndGarbage) {
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    const char* message;
  };
  // In the last case 80 has major type 4, so the decoder fails on its first byte and the 00 after
  // it is never looked at.
  const Case cases[] = {
      {"closed before any byte", {}, "connection closed"},
      {"closed mid-message", {bytesOf({0xc9, 0xc7, 0x64, 0x62})}, "connection closed"},
      {"array instead of a tag", {bytesOf({0x80, 0x00})}, "Invalid CBOR major type (expected 6, got 4)"},
  };
  for (const auto& c : cases) {
    ScriptedRecv r{{c.reads.begin(), c.reads.end()}, {}};
    try {
      recvPacket(r.fn(), decodeServerPacket(), Bytes());
      ADD_FAILURE() << c.name;
    } catch (const PacketIOError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    // Seeing a close takes one more recv, the one that returns no bytes: the mid-message case has
    // one chunk but asks twice. A decoder failure stops the loop without that extra read.
    EXPECT_EQ(r.asked.size(), c.reads.size() + (std::string(c.message) == "connection closed" ? 1 : 0)) << c.name;
  }
}

TEST(RecvPacket, ReadFailuresPassUnchanged) {
  int calls = 0;
  // The first call returns only c9, so the decoder is left partial and the error is raised in the
  // middle of a message.
  RecvFn failing = [&](std::size_t) -> Bytes {
    if (calls++ == 0) return bytesOf({0xc9});
    throw std::runtime_error("reset");
  };
  EXPECT_THROW(
      {
        try {
          recvPacket(failing, decodeServerPacket(), Bytes());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "reset");
          // Rethrown so that EXPECT_THROW still sees the exception once its text has been checked.
          throw;
        }
      },
      std::runtime_error);
}

// A message that runs past the bound fails however it is cut, without reading beyond it.
TEST(RecvPacket, AMessagePastItsBoundFailsUnderEverySplit) {
  Bytes message = encodeServerPacket({CompletedInstall{std::string(40, 'x')}}).concat();
  // With the bound one byte short, the bytes counted before the last chunk never exceed it, so it
  // is the check after the loop, taken + pos, that refuses the message. With the bound equal to
  // the size the same sum is allowed, as the comparison is strict.
  for (std::size_t bound : {message.size() - 1, message.size()}) {
    for (std::size_t cut = 1; cut <= message.size(); ++cut) {
      ScriptedRecv script;
      for (std::size_t i = 0; i < message.size(); i += cut) script.chunks.push_back(message.slice(i, cut));
      if (bound < message.size()) {
        try {
          recvPacket(script.fn(), decodeServerPacket(), Bytes(), bound);
          ADD_FAILURE() << cut;
        } catch (const PacketIOError& e) {
          EXPECT_EQ(e.what(), messageTooLongMessage(bound));
        }
      } else {
        auto [value, rest] = recvPacket(script.fn(), decodeServerPacket(), Bytes(), bound);
        EXPECT_EQ(completion(value), std::string(40, 'x'));
      }
    }
  }
}

// A receive loop blocked on a silent peer is reached by a stop request.
TEST(SocketRecv, AStopReachesAReceiveBlockedOnASilentPeer) {
  struct Stop {};
  testing::SocketPair sp;
  std::promise<codec::ThreadId> id;
  bool stopped = false;
  std::thread t([&] {
    id.set_value(codec::myThreadId());
    try {
      // The leftover c9 is an incomplete message, so recvPacket has to call recv, and nothing is
      // ever written to the other end of the pair.
      recvPacket(socketRecv(sp.fds[0]), decodeServerPacket(), bytesOf({0xc9}));
    } catch (const Stop&) {
      stopped = true;
    }
  });
  // Waiting on the future makes sure the thread has published its id before the stop is aimed at
  // it. The flag is read only after the join, so it needs no lock.
  codec::throwTo(id.get_future().get(), std::make_exception_ptr(Stop{}));
  t.join();
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace zarn::vorl
