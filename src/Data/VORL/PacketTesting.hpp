// Fixtures of the conversation tests: a connected socket pair, the package every fake client
// asks for, and small source trees.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "src/Data/VORL/Packet.hpp"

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
