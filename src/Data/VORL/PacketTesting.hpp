// Fixtures of the conversation tests: a connected socket pair, scripted reads, the package every
// fake client asks for, small source trees, and what a piece of code writes to standard output.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/Data/VORL/Packet.hpp"
#include "src/Data/VORL/PacketRecv.hpp"

namespace zarn::vorl::testing {

struct SocketPair {
  int fds[2];
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
};

// Hands out the scripted chunks one per read, then "closed" (no bytes) for ever; records the
// count asked for by every read.
struct ScriptedRecv {
  std::deque<codec::Bytes> chunks;
  std::vector<std::size_t> asked;
  RecvFn fn() {
    return [this](std::size_t n) {
      asked.push_back(n);
      if (chunks.empty()) return codec::Bytes();
      codec::Bytes b = chunks.front();
      chunks.pop_front();
      return b;
    };
  }
};

// Standard output written while `body` runs.
template <class F>
std::string stdoutOf(F&& body) {
  ::testing::internal::CaptureStdout();
  try {
    body();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

inline SourceTree fileTree(const std::string& contents) {
  return SourceTree(SourceFile{SourcePerm::Data, codec::LazyBytes::fromChunk(codec::Bytes::copy(contents))});
}

inline PackageID<SystemName> package() {
  return PackageID<SystemName>{SystemName::Linux_X86_64, PlanID{sha256Of(std::string_view("plan"))}, "foo"};
}

inline std::function<void()> shutdownOf(int fd) {
  return [fd] { ::shutdown(fd, SHUT_RDWR); };
}

}  // namespace zarn::vorl::testing
