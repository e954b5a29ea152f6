#include "codec/Posix.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "codec/Interrupt.hpp"

namespace zarn::codec {

void Fd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int Fd::close() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close reports an error: never retry it.
  int r = ::close(std::exchange(fd_, -1));
  return r == 0 ? 0 : errno;
}

void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

ssize_t readSomeOrErrno(int fd, std::uint8_t* buf, std::size_t max) {
  for (;;) {
    waitFd(fd, POLLIN);
    ssize_t n = ::read(fd, buf, max);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN) return -errno;
  }
}

std::size_t readSome(int fd, std::uint8_t* buf, std::size_t max, const char* what) {
  ssize_t n = readSomeOrErrno(fd, buf, max);
  if (n < 0) {
    errno = static_cast<int>(-n);
    throwErrno(what);
  }
  return static_cast<std::size_t>(n);
}

int writeAllOrErrno(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        waitFd(fd, POLLOUT);
        continue;
      }
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

void writeAll(int fd, const std::uint8_t* data, std::size_t size, const char* what) {
  if (int err = writeAllOrErrno(fd, data, size)) {
    errno = err;
    throwErrno(what);
  }
}

void sendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // Never blocks in the call itself: a full buffer is waited for where a stop can reach.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        waitFd(fd, POLLOUT);
        continue;
      }
      throwErrno("send");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace zarn::codec
