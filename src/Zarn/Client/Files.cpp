/*
 * Reads a file through a descriptor that closes itself on return or failure, appending chunks
 * until a read gives zero bytes.
 */
#include "src/Zarn/Client/Files.hpp"

#include <fcntl.h>

#include <cstdint>

#include "codec/Posix.hpp"

namespace zarn::client {

std::string readWholeFile(const std::string& path) {
  codec::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) codec::throwErrno(path);
  std::string content;
  std::uint8_t buf[16384];
  for (;;) {
    std::size_t n = codec::readSome(fd.get(), buf, sizeof buf, path.c_str());
    // A short read is not the end; only zero is.
    if (n == 0) break;
    content.append(reinterpret_cast<const char*>(buf), n);
  }
  return content;
}

}  // namespace zarn::client
