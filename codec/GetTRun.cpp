#include "codec/GetTRun.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "codec/Posix.hpp"

namespace zarn::codec {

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
  std::vector<std::uint8_t> buf(kChunkSize);
  std::size_t n = readSome(fd_, buf.data(), buf.size(), path_.c_str());
  if (n == 0) {
    ::close(fd_);
    fd_ = -1;
    return std::nullopt;
  }
  buf.resize(n);
  return Bytes::adopt(std::move(buf));
}

}  // namespace zarn::codec
