#include "codec/GetTRun.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "codec/Posix.hpp"

namespace zarn::codec {

namespace detail {
namespace {
// The lowest frame address this thread's decoders may reach: the stack's end plus a reserve for
// the frames that a failing step and its callers still need. Learnt once per thread.
struct StackFloor {
  std::uintptr_t floor = 0;
  bool known = false;
};
thread_local StackFloor tFloor;
}  // namespace

bool stackNearlyFull() {
  if (!tFloor.known) {
    tFloor.known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) {
        // Between two nested items a decoder's steps and continuations may take a good deal
        // of stack (far more in an instrumented build): a quarter of it is kept back.
        std::size_t reserve = std::clamp<std::size_t>(size / 4, std::size_t{1} << 20, std::size_t{16} << 20);
        tFloor.floor = reinterpret_cast<std::uintptr_t>(addr) + reserve;
      }
      pthread_attr_destroy(&attr);
    }
  }
  // The frame address is the real stack even where a sanitizer moves locals elsewhere.
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < tFloor.floor;
}
}  // namespace detail

FileParseError::FileParseError(std::string path, std::string message)
    : path_(std::move(path)), message_(std::move(message)) {}

void FileParseError::showsPrec(std::string& out, int prec) const {
  if (prec >= 11) out += '(';
  out += "FileParseError ";
  showsStringLiteral(out, path_);
  out += ' ';
  showsStringLiteral(out, message_);
  if (prec >= 11) out += ')';
}


FileChunks::FileChunks(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
}

FileChunks::~FileChunks() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Bytes> FileChunks::next() {
  if (fd_ < 0) return std::nullopt;
  std::uint8_t* at = nullptr;
  Bytes buf = Bytes::forOverwrite(kChunkSize, at);
  std::size_t n = readSome(fd_, at, kChunkSize, path_.c_str());
  if (n == 0) {
    ::close(fd_);
    fd_ = -1;
    return std::nullopt;
  }
  return buf.take(n);
}

}  // namespace zarn::codec
