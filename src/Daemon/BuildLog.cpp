#include "src/Daemon/BuildLog.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "src/Realize/System.hpp"

namespace zarn::daemon {

namespace {

bool hasDotDotComponent(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// Makes every directory of `dir` that is missing; existing directories stay as they are.
void makeDirectories(const std::string& dir) {
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0777) == 0 || errno == EEXIST) {
      if (errno == EEXIST) {
        struct stat st {};
        if (::stat(prefix.c_str(), &st) != 0) codec::throwErrno(prefix);
        if (!S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), prefix);
      }
      errno = 0;
      continue;
    }
    codec::throwErrno(prefix);
  }
}

}  // namespace

std::string checkedLogPath(const vorl::PackageID<vorl::SystemName>& p) {
  std::string rendered = vorl::packageIdToPath(p);
  if (hasDotDotComponent(rendered))
    throw RefusedPackagePath("refused package path with a \"..\" component: " + realize::logPath(p));
  return realize::logPath(p);
}

codec::Fd openBuildLog(const vorl::PackageID<vorl::SystemName>& p) {
  std::string path = checkedLogPath(p);
  makeDirectories(path.substr(0, path.rfind('/')));
  codec::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) codec::throwErrno(path);
  return fd;
}

std::int64_t bcLogSize(const vorl::PackageID<vorl::SystemName>& p) {
  std::string path = checkedLogPath(p);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) codec::throwErrno(path);
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace zarn::daemon
