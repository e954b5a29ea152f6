#include "src/Realize/StoreIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <system_error>

#include "src/Realize/StoreErrors.hpp"

namespace zarn::realize {

codec::Bytes readSome(int fd, std::size_t max) { return codec::readChunk(fd, max); }

void makeDirectories(const std::string& path) {
  if (path.empty()) return;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0777) == 0 || errno == EEXIST) continue;
    throwErrno(prefix);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throwErrno(path);
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    throwErrno(path);
  }
}

Fd createTempFile(const std::string& dir, std::string& path) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng(std::random_device{}() ^
                                   static_cast<std::uint64_t>(::getpid()) << 32);
  for (int attempt = 0;; ++attempt) {
    path = dir + "/" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(rng() % 1000000007) + ".tmp";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return Fd(fd);
    if (errno != EEXIST || attempt > 100) throwErrno(path);
  }
}

void checkEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/') throw InvalidEntryName(name);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('/', start);
    std::string seg = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") throw InvalidEntryName(name);
    if (seg.find('\0') != std::string::npos) throw InvalidEntryName(name);
    if (end == std::string::npos) return;
    start = end + 1;
  }
}

}  // namespace zarn::realize
