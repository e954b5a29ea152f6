#include "src/Realize/ServerDirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <ctime>
#include <system_error>
#include <vector>

#include "codec/GetTHashed.hpp"
#include "src/Data/VORL/PlanCodec.hpp"

namespace zarn::realize {

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Every name of the directory but "." and "..", in the listing's order.
std::vector<std::string> listDirectory(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) fail(errno, path);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err) fail(err, path);
      return names;
    }
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
}

// Removes every "security." extended attribute of the entry (a file capability among them), not
// following a link. A file system without extended attributes has none to remove.
void dropSecurityAttributes(const std::string& path) {
  std::vector<char> names(256);
  for (;;) {
    ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<std::size_t>(n));
      break;
    }
    if (errno == ENOTSUP) return;
    if (errno != ERANGE) fail(errno, path);
    // The list grew or is longer than the buffer: ask for its size and try again.
    ssize_t want = ::llistxattr(path.c_str(), nullptr, 0);
    if (want < 0) fail(errno, path);
    names.resize(static_cast<std::size_t>(want) + 1);
  }
  static constexpr std::string_view kSecurity = "security.";
  for (std::size_t at = 0; at < names.size();) {
    std::string_view name(names.data() + at);
    at += name.size() + 1;
    if (name.substr(0, kSecurity.size()) != kSecurity) continue;
    if (::lremovexattr(path.c_str(), std::string(name).c_str()) != 0 && errno != ENODATA)
      fail(errno, path + ": " + std::string(name));
  }
}

}  // namespace

void walkDirectoryRepairPermissionsUnit(const WalkVisit<void>& visit, const std::string& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) fail(errno, root);
  if (S_ISLNK(st.st_mode)) return visit(true, root);
  if (!S_ISDIR(st.st_mode)) return visit(false, root);
  for (const std::string& name : listDirectory(root)) walkDirectoryRepairPermissionsUnit(visit, root + "/" + name);
  visit(false, root);
}

void makeReadOnly(bool isLink, const std::string& path) {
  if (isLink) return;
  // May this process execute the file, or search the directory?
  bool x = ::access(path.c_str(), X_OK) == 0;
  if (!x && errno != EACCES) fail(errno, path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) fail(errno, path);
  // An installed package never grants privileges: no set-user-ID or set-group-ID bit and no
  // file capability survive the freeze.
  dropSecurityAttributes(path);
  mode_t mode = (st.st_mode & 07777 & ~static_cast<mode_t>(S_IWUSR | S_IXUSR | S_ISUID | S_ISGID)) | S_IRUSR;
  if (x) mode |= S_IXUSR;
  if (::chmod(path.c_str(), mode) != 0) fail(errno, path);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, path);
}

std::string directoryPartOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash + 1);
  std::size_t end = dir.find_last_not_of('/');
  if (end == std::string::npos) return dir;  // only "/"s
  return dir.substr(0, end + 1);
}

void createDirectoryFor(const std::string& path) {
  std::string dir = directoryPartOf(path);
  // Every prefix that ends before a "/", outermost first, then the whole directory part.
  std::vector<std::string> prefixes;
  for (std::size_t i = 1; i < dir.size(); ++i)
    if (dir[i] == '/' && dir[i - 1] != '/') prefixes.push_back(dir.substr(0, i));
  prefixes.push_back(dir);
  for (const std::string& p : prefixes) {
    if (::mkdir(p.c_str(), 0755) == 0) {
      // The mode is fixed, whatever the creation mask.
      if (::chmod(p.c_str(), 0755) != 0) fail(errno, p);
      continue;
    }
    int err = errno;
    if (err != EEXIST) fail(err, p);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail(EEXIST, p);
  }
}

codec::GetT<std::pair<vorl::PlanID, vorl::Plan>> storedPlanDecoder() {
  using Out = std::pair<vorl::PlanID, vorl::Plan>;
  return codec::GetT<Out>(codec::fmapGetT(
      [](std::pair<codec::Sha2_256, vorl::Plan> hashed) {
        vorl::PlanID id;
        id.digest = hashed.first;
        return Out(id, std::move(hashed.second));
      },
      codec::runGetTHashed(vorl::planValueDecoder())));
}

namespace {
constexpr std::int64_t kPicosecondsPerSecond = 1000000000000;
constexpr std::int64_t kSecondsPerDay = 86400;
}  // namespace

Clock clockAt(std::int64_t seconds, std::int64_t nanoseconds) {
  std::int64_t day = seconds / kSecondsPerDay;
  std::int64_t rest = seconds % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --day;
  }
  return Clock{day, rest * kPicosecondsPerSecond + nanoseconds * 1000};
}

Clock readClock() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return clockAt(ts.tv_sec, ts.tv_nsec);
}

double secondsBetween(const Clock& start, const Clock& now) {
  using Wide = __int128;
  const Wide perDay = static_cast<Wide>(kSecondsPerDay) * kPicosecondsPerSecond;
  Wide d = (static_cast<Wide>(now.day) - start.day) * perDay +
           (static_cast<Wide>(now.picosecondOfDay) - start.picosecondOfDay);
  Wide q = d / kPicosecondsPerSecond;
  Wide r = d % kPicosecondsPerSecond;
  if (r < 0) {
    r += kPicosecondsPerSecond;
    --q;
  }
  return static_cast<double>(q) + static_cast<double>(r) * 1e-12;
}

double elapsedSince(const Clock& start) { return secondsBetween(start, readClock()); }

}  // namespace zarn::realize
