// The system's one room for descriptors and their reads and writes: an owned descriptor, a read
// of whatever has arrived, a write of everything and a send of everything on a socket. Every
// wait for a descriptor goes through the interruptible wait (codec/Interrupt.hpp), so a stop
// request reaches a thread blocked in any of them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "codec/Bytes.hpp"

namespace zarn::codec {

// An owned file descriptor: closed exactly once, on every path. `close()` reports the error
// of close(2); the destructor closes silently.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();
  // Closes now; returns 0 or the errno of close(2). The descriptor is gone either way.
  int close();

private:
  int fd_ = -1;
};

// Raises std::system_error for the current errno with `what` (a path or an operation).
[[noreturn]] void throwErrno(const std::string& what);

// Waits (interruptibly) until fd has data or has ended, then reads at most `max` bytes into buf:
// whatever has arrived. Gives the count read, 0 at the end of the stream, or -errno of a failed
// read (EINTR and EAGAIN are retried).
ssize_t readSomeOrErrno(int fd, std::uint8_t* buf, std::size_t max);
// The same; a failed read raises std::system_error with `what` as its message.
std::size_t readSome(int fd, std::uint8_t* buf, std::size_t max, const char* what = "read");

// Reads (like readSome) at most `max` bytes of fd into the calling thread's receive block and
// gives them as a slice of it; empty at the end of the stream. Reads land one after the other in
// the same block until it is full, so the pieces of a message that arrives a few bytes at a time
// share their storage instead of each holding a buffer of its own, and a decoder that keeps
// such pieces holds about their own bytes. After a read of a socket that gave all it asked for,
// the next read of it is tried at once and waits only when nothing has arrived (a pending stop
// request is still delivered first), so a fast stream costs one call per read. A failed read
// raises std::system_error with `what`.
Bytes readChunk(int fd, std::size_t max, const char* what = "read");

// Writes all of the bytes, repeating partial writes; a descriptor that would block is waited for
// (interruptibly). Gives 0, or the errno of the failed write.
int writeAllOrErrno(int fd, const std::uint8_t* data, std::size_t size);
// The same; a failed write (a broken pipe included) raises std::system_error with `what`.
void writeAll(int fd, const std::uint8_t* data, std::size_t size, const char* what = "write");

// Sends all of the bytes on a connected stream socket without raising SIGPIPE, waiting
// (interruptibly) while the socket's buffer is full. A failed send raises std::system_error
// "send".
void sendAll(int fd, const std::uint8_t* data, std::size_t size);

}  // namespace zarn::codec
