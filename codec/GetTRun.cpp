#include "codec/GetTRun.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "codec/Posix.hpp"

namespace zarn::codec {

namespace {
std::string displayText(const std::string& path, const std::string& message) {
  std::string out = "FileParseError ";
  showsStringLiteral(out, path);
  out += ' ';
  showsStringLiteral(out, message);
  return out;
}

// Decodes one code point of UTF-8 at s[i]; a byte that starts no well-formed sequence stands
// for itself.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len <= 1 || i + len > s.size()) {
    ++i;
    return b;
  }
  char32_t cp = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    cp = (cp << 6) | (cb & 0x3F);
  }
  i += len;
  return cp;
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

void showsStringLiteral(std::string& out, std::string_view s) {
  static const char* const kControlNames[32] = {
      "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",   "b",  "t",  "n",
      "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
      "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  out += '"';
  bool decimalPending = false;  // the last escape was a decimal one
  bool soPending = false;       // the last escape was \SO
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = nextCodePoint(s, i);
    if ((decimalPending && c >= '0' && c <= '9') || (soPending && c == 'H')) out += "\\&";
    decimalPending = soPending = false;
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else if (c < 32) {
      out += '\\';
      out += kControlNames[c];
      soPending = c == 14;
    } else if (c == 127) {
      out += "\\DEL";
    } else {
      out += '\\';
      out += std::to_string(static_cast<std::uint32_t>(c));
      decimalPending = true;
    }
  }
  out += '"';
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
