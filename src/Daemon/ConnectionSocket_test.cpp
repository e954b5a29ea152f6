// The daemon's end of a client connection sends small segments at once (TCP_NODELAY), so that
// the last write of a message never waits for the client's acknowledgement of the one before.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "src/Daemon/Connection.hpp"
#include "src/Daemon/DaemonTesting.hpp"
#include "src/Daemon/Listen.hpp"

namespace zarn::daemon {
namespace {

TEST(ConnectionSocket, AnAcceptedConnectionSendsSmallSegmentsAtOnce) {
  codec::Fd listener;
  ::testing::internal::CaptureStdout();
  listener = openListenSocket("127.0.0.1", "0");
  ::testing::internal::GetCapturedStdout();
  codec::Fd client(testing::connectTo(boundPort(listener.get())));
  ASSERT_TRUE(client);
  codec::Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  int fd = accepted.get();
  std::shared_ptr<Connection> c = Connection::make(std::move(accepted));
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  EXPECT_EQ(c->fd(), fd);
}

}  // namespace
}  // namespace zarn::daemon
