#include "codec/GetTRun.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zarn::codec {

namespace {
std::string displayText(const std::string& path, const std::string& message) {
  std::string out = "FileParseError ";
  showsStringLiteral(out, path);
  out += ' ';
  showsStringLiteral(out, message);
  return out;
}

}  // namespace

FileParseError::FileParseError(std::string path, std::string message)
    : std::runtime_error(displayText(path, message)),
      path_(std::move(path)),
      message_(std::move(message)) {}

void FileParseError::showsPrec(std::string& out, int prec) const {
  if (prec >= 11) out += '(';
  out += what();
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
  std::vector<std::uint8_t> buf(kChunkSize);
  ssize_t n;
  do {
    n = ::read(fd_, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw std::system_error(errno, std::generic_category(), path_);
  if (n == 0) {
    ::close(fd_);
    fd_ = -1;
    return std::nullopt;
  }
  buf.resize(static_cast<std::size_t>(n));
  return Bytes::adopt(std::move(buf));
}

}  // namespace zarn::codec
