/*
 * Prepares the directories a package build needs and cleans up after builds. The recursive walk
 * hands entries to a visitor, children first, and makeReadOnly is a visitor that freezes what it
 * is given. A failed build's root is renamed and stamped, and the kept roots are then trimmed
 * oldest first, using the stamp as the failure time; the startup sweep ends in the same trimming.
 * System failures surface as std::system_error, except in the two noexcept functions, which
 * swallow them. Clock readings are split into day and picosecond of day, and differences are taken
 * in 128-bit integers.
 */
#include "src/Realize/ServerDirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <ctime>
#include <system_error>
#include <vector>

#include "codec/GetTHashed.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Realize/RealizationSteps.hpp"
#include "src/Realize/ServerProgress.hpp"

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
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      // Saved before closedir, which may overwrite errno.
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
  // A first guess at the size; a longer list is answered with ERANGE and the loop grows the
  // buffer.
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
  // The list is a run of names, each ended by a zero byte. The view stops at that byte, and the
  // extra 1 steps over it to the next name.
  for (std::size_t at = 0; at < names.size();) {
    std::string_view name(names.data() + at);
    at += name.size() + 1;
    if (name.substr(0, kSecurity.size()) != kSecurity) continue;
    // ENODATA means the attribute went away after the listing, which is the wanted result.
    if (::lremovexattr(path.c_str(), std::string(name).c_str()) != 0 && errno != ENODATA)
      fail(errno, path + ": " + std::string(name));
  }
}

}  // namespace

// The listing is complete and its handle closed before the first child is walked, so depth costs
// no open directories. A child that vanishes between the listing and its own lstat fails the walk.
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
  // Group and other bits pass through: 06711 loses both ID bits and owner write and ends as 0511
  // if this process may execute the file. A 0200 file gains owner read and becomes 0400.
  mode_t mode = (st.st_mode & 07777 & ~static_cast<mode_t>(S_IWUSR | S_IXUSR | S_ISUID | S_ISGID)) | S_IRUSR;
  if (x) mode |= S_IXUSR;
  if (::chmod(path.c_str(), mode) != 0) fail(errno, path);
  // The first element is the access time, left alone; the second sets the modification time to
  // zero.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, path);
}

// For "a//b" the cut after the last slash gives "a//", trimmed to "a". For "//x" nothing but
// slashes is left, so "//" is returned whole.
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
  // The common case, a directory already there (every package of a system shares one), takes
  // one look instead of one creation and one look per ancestor.
  if (struct stat there; ::stat(dir.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) return;
  // Every prefix that ends before a "/", outermost first, then the whole directory part.
  std::vector<std::string> prefixes;
  // Starting at 1 skips a leading "/", and the test of the previous character takes a run of
  // slashes once: "/a//b" gives "/a", and the whole "/a//b" is added after the loop.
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
    // stat follows links, so a link to a directory is accepted as an ancestor. Another process
    // creating the same directory first also lands here and is no failure.
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail(EEXIST, p);
  }
}

namespace {

constexpr std::size_t kUniqueLength = 6;  // what mkstemp and mkdtemp put in place of "XXXXXX"

// Whether `name` is `prefix` followed by a unique part as mkstemp makes it.
bool isUniqueName(const std::string& name, const std::string& prefix) {
  // The length is compared first, which keeps the iterator below within the name. It also
  // separates the two kinds of root: a failed root's name starts with the plain root prefix too,
  // but is too long for it.
  if (name.size() != prefix.size() + kUniqueLength || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

std::string rootPrefix() { return std::string(kBuildDirPrefix) + "-"; }
std::string failedPrefix() { return rootPrefix() + "failed-"; }

// What a tree holds on its file system, links not followed; what cannot be read counts nothing.
thread_local std::uint64_t treeBytes = 0;
std::uint64_t bytesOfTree(const std::string& path) {
  treeBytes = 0;
  ::nftw(path.c_str(), [](const char*, const struct stat* st, int flag, FTW*) {
    if (flag != FTW_NS && flag != FTW_DNR) treeBytes += static_cast<std::uint64_t>(st->st_blocks) * 512;
    return 0;
  }, 16, FTW_PHYS | FTW_MOUNT);
  return treeBytes;
}

std::mutex boundingMu;

}  // namespace

std::uint64_t failedRootsBound(const std::string& tempDir) {
  constexpr std::uint64_t kMax = std::uint64_t{1} << 30;
  struct statvfs fs;
  if (::statvfs(tempDir.c_str(), &fs) != 0) return kMax;
  std::uint64_t size = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
  // A 2 GiB file system allows 512 MiB; from 4 GiB upwards the 1 GiB limit applies.
  return std::min(kMax, size / 4);
}

void boundFailedRoots(const std::string& tempDir, std::uint64_t maxBytes) {
  std::lock_guard<std::mutex> l(boundingMu);
  struct Root {
    std::int64_t failedAt;
    std::string path;
    std::uint64_t bytes;
  };
  std::vector<Root> roots;
  std::uint64_t total = 0;
  for (const std::string& name : listDirectory(tempDir)) {
    if (!isUniqueName(name, failedPrefix())) continue;
    std::string path = tempDir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Whole nanoseconds, so that failures within the same second still sort by age.
    roots.push_back(Root{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, path,
                         bytesOfTree(path)});
    total += roots.back().bytes;
  }
  std::sort(roots.begin(), roots.end(),
            [](const Root& a, const Root& b) { return a.failedAt != b.failedAt ? a.failedAt < b.failedAt : a.path < b.path; });
  for (const Root& r : roots) {
    if (total <= maxBytes) break;
    // The total drops by the size measured earlier, not by a new measurement. An exception from
    // the removal ends the bounding with the remaining roots in place.
    removeForcibly(r.path);
    total -= r.bytes;
  }
}

void keepFailedRoot(const std::string& tempDir, const std::string& root) noexcept {
  try {
    // Without a slash, rfind gives npos and the added 1 wraps to 0, so the whole string is the
    // name.
    std::string name = root.substr(root.rfind('/') + 1);
    if (!isUniqueName(name, rootPrefix())) return;
    std::string kept = tempDir + "/" + failedPrefix() + name.substr(rootPrefix().size());
    if (::rename(root.c_str(), kept.c_str()) != 0) return;
    // Bounding orders roots by modification time, so the stamp must come before it. Otherwise a
    // root whose directory last changed long ago would be removed too early.
    const struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ::utimensat(AT_FDCWD, kept.c_str(), now, AT_SYMLINK_NOFOLLOW);
    boundFailedRoots(tempDir, failedRootsBound(tempDir));
  } catch (...) {
  }
}

void sweepLeftovers(const std::string& tempDir) noexcept {
  try {
    for (const std::string& name : listDirectory(tempDir)) {
      std::string path = tempDir + "/" + name;
      struct stat st;
      // Entries of other users are passed over, since a temporary directory may be shared.
      if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
      if (S_ISREG(st.st_mode) && isUniqueName(name, kJailFilePrefix)) ::unlink(path.c_str());
      if (S_ISDIR(st.st_mode) && isUniqueName(name, rootPrefix())) {
        // Caught per entry, so one root that resists removal does not stop the sweep of the rest.
        try {
          removeForcibly(path);
        } catch (...) {
        }
      }
    }
    boundFailedRoots(tempDir, failedRootsBound(tempDir));
  } catch (...) {
  }
}

codec::GetT<std::pair<vorl::PlanID, vorl::Plan>> storedPlanDecoder() {
  using Out = std::pair<vorl::PlanID, vorl::Plan>;
  // The hashing runner pairs the digest with the decoded plan; the mapping only wraps that digest
  // as a PlanID.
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
  // Division truncates towards zero, so times before 1970 need a correction: -1 s gives day 0 and
  // rest -1, turned into day -1 and 86399 s. The nanoseconds are not carried over and must be
  // below one second for the result to stay within its day.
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
  // A day is 8.64 * 10^16 ps, so 64 bits would overflow after about 106 days.
  const Wide perDay = static_cast<Wide>(kSecondsPerDay) * kPicosecondsPerSecond;
  Wide d = (static_cast<Wide>(now.day) - start.day) * perDay +
           (static_cast<Wide>(now.picosecondOfDay) - start.picosecondOfDay);
  Wide q = d / kPicosecondsPerSecond;
  Wide r = d % kPicosecondsPerSecond;
  // Floors the quotient: for -0.25 s, q is 0 and r is -0.25 * 10^12 at first, then -1 and 0.75 *
  // 10^12, which add up to -0.25.
  if (r < 0) {
    r += kPicosecondsPerSecond;
    --q;
  }
  return static_cast<double>(q) + static_cast<double>(r) * 1e-12;
}

// Follows the wall clock, so the result can be negative or jump when the system time is changed.
double elapsedSince(const Clock& start) { return secondsBetween(start, readClock()); }

}  // namespace zarn::realize
