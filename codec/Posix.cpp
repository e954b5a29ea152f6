#include "codec/Posix.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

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

namespace {
// The calling thread's receive block: bytes before `used` have been handed out as slices and
// never change again; reads land after them. A fresh block is started when the rest would not
// take a useful read.
struct ReceiveBlock {
  static constexpr std::size_t kSize = 16384;
  Bytes block;
  std::uint8_t* writable = nullptr;  // the block's storage, ours to fill beyond `used`
  std::size_t used = 0;
  // The descriptor whose last read gave all that was asked: more is likely there already, so
  // its next read is tried before any wait.
  int fullFd = -1;
  // The last descriptor found not to be a socket: it is always waited for before its read.
  int otherFd = -1;
};

// Reads what is there without waiting; waits (interruptibly) only when nothing is. A stop
// request pending now is delivered as a wait would.
std::size_t readNowOrWait(ReceiveBlock& r, int fd, std::uint8_t* buf, std::size_t max, const char* what) {
  if (r.otherFd == fd) return readSome(fd, buf, max, what);
  deliverLikeWait();
  for (;;) {
    ssize_t n = ::recv(fd, buf, max, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ENOTSOCK) r.otherFd = fd;
    if (errno == EAGAIN || errno == ENOTSOCK) return readSome(fd, buf, max, what);
    throwErrno(what);
  }
}
thread_local ReceiveBlock tReceive;
}  // namespace

Bytes readChunk(int fd, std::size_t max, const char* what) {
  if (max == 0) return Bytes();
  ReceiveBlock& r = tReceive;
  std::size_t room = r.block.size() - r.used;
  if (room < max && room < ReceiveBlock::kSize / 4) {
    r.block = Bytes::forOverwrite(max > ReceiveBlock::kSize ? max : ReceiveBlock::kSize, r.writable);
    r.used = 0;
    room = r.block.size();
  }
  // No slice handed out covers the block beyond `used`.
  std::uint8_t* at = r.writable + r.used;
  std::size_t want = room < max ? room : max;
  std::size_t n = r.fullFd == fd ? readNowOrWait(r, fd, at, want, what) : readSome(fd, at, want, what);
  r.fullFd = n == want ? fd : -1;
  Bytes piece = r.block.slice(r.used, n);
  r.used += n;
  // A full block is let go, so that it lives only as long as the slices of it.
  if (r.used == r.block.size()) {
    r.block = Bytes();
    r.writable = nullptr;
    r.used = 0;
  }
  return piece;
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
