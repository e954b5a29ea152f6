#include "exe/zarn-jail/JailWrapper.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/quota.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#define ZARN_JAIL_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARN_JAIL_LEAK_CHECKED 1
#endif
#endif
#ifdef ZARN_JAIL_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

#include "codec/Exception.hpp"
#include "codec/GetTRun.hpp"
#include "codec/Posix.hpp"
#include "src/Data/VORL/Plan.hpp"

namespace zarn::jail {

using codec::MessageException;

namespace {

[[noreturn]] void refuse(const std::string& what) { throw MessageException(what); }

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The resolved form of an existing path (links followed), or nothing when it cannot be resolved.
std::string resolved(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out(r);
  std::free(r);
  return out;
}

void checkPathText(const std::string& path, const char* what) {
  if (!isNormalAbsolutePath(path)) refuse(std::string(what) + " is not a normal absolute path: " + path);
}

std::vector<std::string> argList(const realize::JailInfo& info) {
  return info.jailArgs.list;
}

// The positive decimal number `n` (at most 2^40), or a refusal naming `what`.
long positiveNumber(const std::string& n, const char* what) {
  char* end = nullptr;
  errno = 0;
  long v = n.empty() || n[0] < '0' || n[0] > '9' ? 0 : std::strtol(n.c_str(), &end, 10);
  if (v <= 0 || v > (1L << 40) || errno != 0 || *end != '\0')
    refuse(std::string(what) + " is not a positive number: " + n);
  return v;
}

// Creates `path` and its missing parents as directories (mode 0755). Mostly the parents exist:
// the path alone is tried first; where a parent is missing, the way goes up to the deepest one
// there and then down, making each. Any other failure on the way is reported as the first prefix
// that cannot be made.
void makeDirectories(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return;
  // The end of the deepest prefix that is there (0: none found).
  std::size_t there = 0;
  if (errno == ENOENT) {
    for (std::size_t end = path.rfind('/'); end != std::string::npos && end > 0; end = path.rfind('/', end - 1)) {
      if (::mkdir(path.substr(0, end).c_str(), 0755) == 0 || errno == EEXIST) {
        there = end;
        break;
      }
      if (errno != ENOENT) break;
    }
  }
  if (there > 0) {
    for (std::size_t end = path.find('/', there + 1);; end = path.find('/', end + 1)) {
      if (::mkdir(path.substr(0, end).c_str(), 0755) != 0 && errno != EEXIST) break;
      if (end == std::string::npos) return;
    }
  }
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
      refuse("cannot create directory " + prefix + ": " + std::strerror(errno));
  }
}

}  // namespace

bool isNormalAbsolutePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.find('\0') != std::string::npos) return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool isWithin(const std::string& path, const std::string& prefix) {
  if (prefix == "/") return true;
  return path == prefix ||
         (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
          path[prefix.size()] == '/');
}

JailOptions parseJailArgs(const std::vector<std::string>& args) {
  static const std::string kRootOption = "--package-root=";
  static const std::string kProcessesOption = "--max-processes=";
  static const std::string kDiskOption = "--max-disk=";
  JailOptions opts;
  for (const auto& a : args) {
    if (a.compare(0, kRootOption.size(), kRootOption) == 0) {
      opts.packageRoot = a.substr(kRootOption.size());
      checkPathText(opts.packageRoot, "the package root");
      if (opts.packageRoot == "/") refuse("the package root cannot be /");
    } else if (a.compare(0, kProcessesOption.size(), kProcessesOption) == 0) {
      opts.maxProcesses = positiveNumber(a.substr(kProcessesOption.size()), "the bound of processes");
    } else if (a.compare(0, kDiskOption.size(), kDiskOption) == 0) {
      opts.maxDiskMiB = positiveNumber(a.substr(kDiskOption.size()), "the bound of disk use");
    } else if (!a.empty() && a[0] == '/') {
      checkPathText(a, "an allowed path");
      opts.allowedPaths.push_back(a);
    } else {
      refuse("unknown jail argument: " + a);
    }
  }
  return opts;
}

namespace {

// The package that `path` names directly below `root` ("<root>/<system>/<digest>.<name>", in
// the form the package's own path text takes), or nothing.
std::optional<vorl::PackageID<vorl::SystemName>> installedPackage(const std::string& path,
                                                                  const std::string& root) {
  if (path.size() <= root.size() + 1 || !isWithin(path, root)) return std::nullopt;
  std::string_view rel(path);
  rel.remove_prefix(root.size() + 1);
  auto id = vorl::packageIdFromPath(rel);
  if (!id || id->name.empty() || id->name.find('/') != std::string::npos ||
      vorl::packageIdToPath(*id) != rel)
    return std::nullopt;
  return id;
}

// The allowed paths and their resolved forms, each resolved once, when a listed path first lies
// within it: the extra paths mostly share their prefixes.
class AllowedPaths {
public:
  explicit AllowedPaths(const std::vector<std::string>& prefixes) : prefixes_(prefixes), resolved_(prefixes.size()) {}

  // Whether one of the prefixes allows the path, checked by its text and after resolving links.
  bool allow(const std::string& path, const std::string& real) {
    for (std::size_t i = 0; i < prefixes_.size(); ++i) {
      if (!isWithin(path, prefixes_[i])) continue;
      // A path that is the prefix itself resolves as it does.
      if (!resolved_[i]) resolved_[i] = path == prefixes_[i] ? real : resolved(prefixes_[i]);
      if (!resolved_[i]->empty() && isWithin(real, *resolved_[i])) return true;
    }
    return false;
  }

private:
  const std::vector<std::string>& prefixes_;
  std::vector<std::optional<std::string>> resolved_;
};

}  // namespace

std::vector<std::string> systemDirectories(const std::string& packageRoot) {
  std::vector<std::string> dirs;
  for (auto s : {vorl::SystemName::AnySystem, vorl::SystemName::Linux_X86_64, vorl::SystemName::Linux_ARM64})
    dirs.push_back(packageRoot + "/" + std::string(vorl::systemNameText(s)));
  return dirs;
}

namespace {

// The bubblewrap command line that runs `command` on the root that mountRoot makes.
std::vector<std::string> commandLine(const realize::JailInfo& info, const std::string& packageRoot,
                                     const std::vector<std::string>& command, const HostSupport& host) {
  // Inside its user namespace the command is an ordinary user without capabilities, also when
  // the daemon runs as root, and it cannot make a user namespace of its own to regain any.
  std::vector<std::string> cmd = {kBubblewrap, "--unshare-all", "--unshare-user", "--disable-userns",
                                  "--uid", std::to_string(kJailUid), "--gid", std::to_string(kJailGid),
                                  "--cap-drop", "ALL", "--die-with-parent", "--new-session", "--clearenv"};
  for (const auto& [name, value] : info.jailEnv) cmd.insert(cmd.end(), {"--setenv", name, value});
  // The jail's root is made before bubblewrap starts, in the wrapper's own mount namespace on
  // the package root (see mountRoot): bubblewrap takes it with one mount, whatever the size of
  // the closure, as it reads the whole mount table again for each mount it makes.
  cmd.insert(cmd.end(), {"--dev-bind", packageRoot, "/"});
  if (host.freshProc)
    cmd.insert(cmd.end(), {"--proc", "/proc", "--remount-ro", "/proc"});
  else
    cmd.insert(cmd.end(), {"--ro-bind", "/proc", "/proc"});
  cmd.insert(cmd.end(), {"--chdir", info.jailLimits.limitsBuildDir, "--"});
  cmd.insert(cmd.end(), command.begin(), command.end());
  return cmd;
}

// The resolved paths of the package root's directories of the systems, found once for all the
// packages in them.
class SystemDirectories {
public:
  // `realRoot`: the resolved package root.
  explicit SystemDirectories(const std::string& realRoot) : realRoot_(realRoot) {}

  // The resolved form of the installed package `path` ("<root>/<system>/<name>"), or nothing
  // when it cannot be resolved; `directory` tells whether it is a directory (a link followed).
  std::string resolvedPackage(const std::string& path, bool& directory) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    // A package that is a link itself is resolved as a whole.
    if (S_ISLNK(st.st_mode)) {
      std::string real = resolved(path);
      directory = !real.empty() && ::stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      return real;
    }
    directory = S_ISDIR(st.st_mode);
    auto it = resolved_.find(dir);
    if (it == resolved_.end()) {
      // A directory of a system that is no link resolves below the resolved root.
      struct stat d {};
      const bool plain = !realRoot_.empty() && ::lstat(dir.c_str(), &d) == 0 && S_ISDIR(d.st_mode);
      it = resolved_.emplace(dir, plain ? realRoot_ + dir.substr(dir.rfind('/')) : resolved(dir)).first;
    }
    return it->second.empty() ? std::string() : it->second + path.substr(slash);
  }

private:
  const std::string& realRoot_;
  std::map<std::string, std::string> resolved_;
};

}  // namespace

JailLayout jailLayout(const realize::JailInfo& info, const std::string& descriptionPath,
                      const std::vector<std::string>& command, const HostSupport& host) {
  if (info.jailFileName.empty() || info.jailFileName != baseName(descriptionPath))
    refuse("the description names the file '" + info.jailFileName + "', not " + descriptionPath);
  if (command.empty()) refuse("no command to run");
  const JailOptions opts = parseJailArgs(argList(info));

  const std::string& build = info.jailLimits.limitsBuildDir;
  checkPathText(build, "the build directory");
  if (isWithin(build, opts.packageRoot) || isWithin(opts.packageRoot, build))
    refuse("the build directory and the package root overlap: " + build);
  const std::string realRoot = resolved(opts.packageRoot);

  JailLayout layout;
  for (const auto& [name, value] : info.jailEnv) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos)
      refuse("invalid variable name in the description: " + name);
    if (value.find('\0') != std::string::npos) refuse("variable " + name + " holds a NUL byte");
  }
  SystemDirectories systems(realRoot);
  AllowedPaths allowed(opts.allowedPaths);
  std::optional<vorl::PackageID<vorl::SystemName>> last;
  bool dependencies = true;
  for (const auto& path : info.jailPaths.list) {
    checkPathText(path, "a listed path");
    if (dependencies) {
      auto id = installedPackage(path, opts.packageRoot);
      if (id && (!last || *last < *id)) {
        bool directory = false;
        const std::string real = systems.resolvedPackage(path, directory);
        if (real.empty()) refuse("a listed path does not exist: " + path);
        if (realRoot.empty() || !isWithin(real, realRoot)) refuse("path not allowed in the jail: " + path);
        layout.closure.push_back(path);
        layout.closureDirectories.push_back(directory);
        last = std::move(id);
        continue;
      }
      dependencies = false;
    }
    const std::string real = resolved(path);
    if (real.empty()) refuse("a listed path does not exist: " + path);
    if (!allowed.allow(path, real)) refuse("path not allowed in the jail: " + path);
    // An extra path in or around the build directory, the package root or the jail's own
    // /proc, /dev and /tmp would hide them or be hidden.
    if (isWithin(path, build) || isWithin(build, path) || isWithin(path, opts.packageRoot) ||
        isWithin(opts.packageRoot, path) || isWithin(path, "/proc") || path == "/dev" || path == "/tmp")
      refuse("path not allowed in the jail: " + path);
    layout.extras.push_back(path);
  }
  layout.command = commandLine(info, opts.packageRoot, command, host);
  return layout;
}

std::vector<std::string> bubblewrapCommand(const realize::JailInfo& info,
                                           const std::string& descriptionPath,
                                           const std::vector<std::string>& command,
                                           const HostSupport& host) {
  return jailLayout(info, descriptionPath, command, host).command;
}
realize::JailInfo readDescription(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) refuse("cannot read " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) refuse(path + " is not a regular file");
  if (st.st_size > kMaxDescriptionBytes) refuse(path + " is too large for a description");
  try {
    return codec::runGetTFile(path, realize::decodeJailInfo());
  } catch (const codec::Exception& e) {
    refuse(std::string("cannot decode ") + path + ": " + e.what());
  } catch (const std::exception& e) {
    refuse(std::string("cannot read ") + path + ": " + e.what());
  }
}

namespace {

// --- Set-up of one run --------------------------------------------------------------------------

// Failures after the fork, in the process that becomes bubblewrap.
[[noreturn]] void childFails(const std::string& what) {
  std::fprintf(stderr, "zarn-jail: %s\n", what.c_str());
  std::fflush(stderr);
  ::_exit(kRefusedStatus);
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes all of `text` to the existing file `path`; false (errno set) on failure.
bool writeExisting(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// The text of a small file of the kernel's (up to a NUL byte, at most 1 MiB), or nothing where it
// cannot be read.
std::string readSmallFile(const std::string& path) {
  std::string out;
  codec::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  constexpr std::size_t kMaxBytes = std::size_t{1} << 20;
  char buf[4096];
  while (out.size() < kMaxBytes) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (const std::size_t nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  return out;
}

// Whether `word` is one of the words of `list`, split at any of `separators` (empty words
// between two separators are no words).
bool hasWord(std::string_view list, std::string_view word, std::string_view separators) {
  std::size_t at = list.find_first_not_of(separators);
  while (at != std::string_view::npos) {
    const std::size_t end = std::min(list.find_first_of(separators, at), list.size());
    if (list.substr(at, end - at) == word) return true;
    at = list.find_first_not_of(separators, end);
  }
  return false;
}

}  // namespace

// A cgroup's list of controllers, as cgroup.subtree_control gives it, is a line of names split
// at spaces and ended by a newline: the last name is found as well as the others.
bool listsController(std::string_view list, std::string_view name) { return hasWord(list, name, " \t\n"); }

namespace {

// Where this process is in the cgroup hierarchies, as /proc/self/cgroup lists it: in the v1
// hierarchy of the pids controller, and in the v2 hierarchy when there is one.
struct OwnCgroups {
  std::string v1Path, v2Path;
  bool v2 = false;
};

OwnCgroups ownCgroups() {
  OwnCgroups own;
  const std::string text = readSmallFile("/proc/self/cgroup");
  for (std::size_t start = 0, end = 0; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    auto a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (hasWord(controllers, "pids", ",")) own.v1Path = path;
    if (line.compare(0, a, "0") == 0 && controllers.empty()) own.v2Path = path, own.v2 = true;
  }
  return own;
}

// The directory of this process's cgroup in a hierarchy where the pids controller can bound a
// child cgroup, or nothing: cgroup v1 with a pids hierarchy, or cgroup v2 with pids enabled
// for the children of this process's cgroup. Found through the mount table.
std::string pidsCgroupDirectory(const OwnCgroups& own) {
  const std::string &v1Path = own.v1Path, &v2Path = own.v2Path;
  const bool v2 = own.v2;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, dev, root, point, word;
    fields >> id >> parent >> dev >> root >> point;
    while (fields >> word && word != "-") {}
    std::string type, source, super;
    fields >> type >> source >> super;
    const std::string& path = type == "cgroup" ? v1Path : v2Path;
    if (type == "cgroup" ? (v1Path.empty() || !hasWord(super, "pids", ","))
                         : (type != "cgroup2" || !v2))
      continue;
    if (!isNormalAbsolutePath(root) || !isNormalAbsolutePath(path) || !isWithin(path, root)) continue;
    std::string dir = point + (root == "/" ? path : path.substr(root.size()));
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (type == "cgroup2" && !listsController(readSmallFile(dir + "/cgroup.subtree_control"), "pids"))
      continue;
    return dir;
  }
  return {};
}

// A directory at a usual place of a cgroup hierarchy, and the hierarchy's version.
struct UsualPlace {
  std::string dir;
  bool v2 = false;
};

// The directory at this process's path in the hierarchy at its usual place (/sys/fs/cgroup/pids
// for cgroup v1, /sys/fs/cgroup or /sys/fs/cgroup/unified for v2), or nothing: found without the
// mount table, which the kernel writes out whole for every read. A place is taken where it holds
// a cgroup file system of the version (and, for v2, the directory there enables pids for its
// children). The directory is this process's own cgroup only where the hierarchy is mounted whole
// there: PidsCgroup checks that once the build's first process has joined a cgroup made in it.
// (Whether a v1 hierarchy there is the pids controller's shows when the child cgroup has, or
// lacks, its bound.)
UsualPlace pidsCgroupAtUsualPlace(const OwnCgroups& own) {
  constexpr long kCgroupMagic = 0x27e0eb, kCgroup2Magic = 0x63677270;
  struct Place {
    const char* mount;
    long magic;
    const std::string& path;
    bool wanted;
  } places[] = {{"/sys/fs/cgroup/pids", kCgroupMagic, own.v1Path, !own.v1Path.empty()},
                {"/sys/fs/cgroup", kCgroup2Magic, own.v2Path, own.v2},
                {"/sys/fs/cgroup/unified", kCgroup2Magic, own.v2Path, own.v2}};
  for (const Place& place : places) {
    if (!place.wanted || !isNormalAbsolutePath(place.path)) continue;
    const std::string dir = place.mount + (place.path == "/" ? std::string() : place.path);
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) != 0 || static_cast<long>(fs.f_type) != place.magic) continue;
    if (place.magic == kCgroup2Magic && !listsController(readSmallFile(dir + "/cgroup.subtree_control"), "pids"))
      continue;
    return {dir, place.magic == kCgroup2Magic};
  }
  return {};
}

}  // namespace

std::string pidsCgroupFromMountTable() { return pidsCgroupDirectory(ownCgroups()); }
std::string pidsCgroupFromUsualPlace() { return pidsCgroupAtUsualPlace(ownCgroups()).dir; }

namespace {

// A pids cgroup of this run's own, bounded to `max` tasks, removed when the run ends.
class PidsCgroup {
public:
  // The cgroup goes below this process's own, at the usual place of the hierarchy when that
  // serves, and else where the mount table finds it. Whether the directory at the usual place is
  // this process's cgroup shows once a process has joined the cgroup made in it (joinedBelowOwn):
  // asking its list of processes beforehand would cost a read of the whole list, which the kernel
  // makes and sorts for every read, of every process in this process's cgroup.
  explicit PidsCgroup(long max) : max_(max), own_(ownCgroups()) {
    const UsualPlace usual = pidsCgroupAtUsualPlace(own_);
    if (!usual.dir.empty() && make(usual.dir)) {
      checkJoin_ = true;
      v2_ = usual.v2;
      return;
    }
    makeWhereTheMountTableFindsIt();
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;
  ~PidsCgroup() { remove(); }

  bool active() const { return !dir_.empty(); }
  // Moves the calling process into the cgroup.
  bool join() const { return writeExisting(dir_ + "/cgroup.procs", "0"); }
  // Whether the calling process, once it has joined, is in the cgroup made directly below this
  // process's own, as its list of cgroups shows it: always where the mount table found the
  // place, and where the usual place holds the hierarchy whole.
  bool joinedBelowOwn() const {
    if (!checkJoin_) return true;
    const OwnCgroups joined = ownCgroups();
    const std::string& own = v2_ ? own_.v2Path : own_.v1Path;
    return (v2_ ? joined.v2Path : joined.v1Path) == (own == "/" ? std::string() : own) + "/" + leaf_;
  }
  // Set by a process that joined the cgroup and found it elsewhere (it then ends at once); read
  // once that process has ended.
  void markJoinedElsewhere() { joinedElsewhere_.store(true); }
  bool joinedElsewhere() const { return joinedElsewhere_.load(); }
  // The cgroup made again where the mount table finds this process's own, for a usual place that
  // held another.
  void makeWhereTheMountTableFindsIt() {
    remove();
    checkJoin_ = false;
    joinedElsewhere_.store(false);
    const std::string base = pidsCgroupDirectory(own_);
    if (!base.empty()) make(base);
  }
  // Whether a fork has been refused for the bound.
  bool reachedBound() const {
    // Lines of a key and its count.
    const std::string events = readSmallFile(dir_ + "/pids.events");
    constexpr std::string_view kSpace = " \t\n";
    std::size_t at = events.find_first_not_of(kSpace);
    while (at != std::string::npos) {
      const std::size_t keyEnd = std::min(events.find_first_of(kSpace, at), events.size());
      const std::string_view key(events.data() + at, keyEnd - at);
      const std::size_t countAt = events.find_first_not_of(kSpace, keyEnd);
      if (countAt == std::string::npos) break;
      char* end = nullptr;
      const long count = std::strtol(events.c_str() + countAt, &end, 10);
      if (end == events.c_str() + countAt) break;
      if (key == "max" && count > 0) return true;
      at = events.find_first_not_of(kSpace, static_cast<std::size_t>(end - events.c_str()));
    }
    return false;
  }
  // The cgroup empties once the last process of the build has fully exited, which the kernel
  // may finish a little after the wrapper reaped it (a large mount namespace takes a while to
  // go); it goes then. Tried again after pauses that start short and grow to 10 ms, for about
  // 5 s in all.
  void remove() {
    if (dir_.empty()) return;
    long waited = 0;
    for (long pause = 50; ::rmdir(dir_.c_str()) != 0 && errno == EBUSY && waited < 5'000'000;
         pause = std::min(pause * 2, 10'000L)) {
      ::usleep(static_cast<useconds_t>(pause));
      waited += pause;
    }
    dir_.clear();
  }

private:
  // A child cgroup of `base` bounded to `max_` tasks; false, with nothing left, where it cannot be.
  bool make(const std::string& base) {
    std::string leaf = "zarn-jail-" + std::to_string(::getpid()), dir = base + "/" + leaf;
    if (::mkdir(dir.c_str(), 0755) != 0) return false;
    if (!writeExisting(dir + "/pids.max", std::to_string(max_))) {
      ::rmdir(dir.c_str());
      return false;
    }
    dir_ = std::move(dir);
    leaf_ = std::move(leaf);
    return true;
  }

  long max_;
  OwnCgroups own_;
  std::string dir_, leaf_;
  // Whether the cgroup lies at the usual place, not yet seen to be below this process's own, and
  // that place's version.
  bool checkJoin_ = false, v2_ = false;
  std::atomic<bool> joinedElsewhere_{false};
};

// A bound on the disk space that the build directory may take, where its file system keeps
// project quotas: the directory gets a project of its own, inherited by everything made in it,
// and the project a hard limit. A write past it fails with "Disk quota exceeded" in the build,
// while the file system keeps the rest of its space. The limit is lifted when the run ends; the
// files keep the project, so a project is only taken while nothing is charged to it.
class DiskBound {
public:
  DiskBound(const std::string& build, long maxMiB) {
    codec::Fd dir(::open(build.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return;
    struct if_dqinfo quotaInfo {};
    if (quotactl(dir.get(), Q_GETINFO, 0, &quotaInfo) != 0) return;
    std::uint64_t bytes = static_cast<std::uint64_t>(maxMiB) << 20;
    if (maxMiB <= 0) {
      // Without a configured bound the build may take the free space but a twentieth of the
      // file system, which stays for the daemon and the other builds.
      struct statvfs vfs {};
      if (::fstatvfs(dir.get(), &vfs) != 0) return;
      std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      std::uint64_t reserve = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize / 20;
      bytes = free > reserve ? free - reserve : vfs.f_frsize;
    }
    // A project of this run's own: one with nothing charged to it, among a range keyed by the pid.
    for (std::uint32_t i = 0; i < 64; ++i) {
      std::uint32_t id = kFirstProject + ((static_cast<std::uint32_t>(::getpid()) * 64 + i) & 0xffffffu);
      struct dqblk q {};
      if (quotactl(dir.get(), Q_GETQUOTA, id, &q) != 0) return;
      if (q.dqb_curspace != 0 || q.dqb_curinodes != 0 || q.dqb_bhardlimit != 0) continue;
      q = {};
      q.dqb_bhardlimit = q.dqb_bsoftlimit = (bytes + QIF_DQBLKSIZE - 1) / QIF_DQBLKSIZE;
      q.dqb_valid = QIF_BLIMITS;
      if (quotactl(dir.get(), Q_SETQUOTA, id, &q) != 0) return;
      struct fsxattr attr {};
      if (::ioctl(dir.get(), FS_IOC_FSGETXATTR, &attr) == 0) {
        attr.fsx_projid = id;
        attr.fsx_xflags |= FS_XFLAG_PROJINHERIT;
        if (::ioctl(dir.get(), FS_IOC_FSSETXATTR, &attr) == 0) {
          dir_ = std::move(dir);
          project_ = id;
          return;
        }
      }
      lift(dir.get(), id);
      return;
    }
  }
  DiskBound(const DiskBound&) = delete;
  DiskBound& operator=(const DiskBound&) = delete;
  ~DiskBound() {
    if (dir_) lift(dir_.get(), project_);
  }

private:
  static constexpr std::uint32_t kFirstProject = 0x5a000000u;

  static int quotactl(int fd, int cmd, std::uint32_t id, void* addr) {
    return static_cast<int>(::syscall(SYS_quotactl_fd, fd, QCMD(cmd, PRJQUOTA), id, addr));
  }
  static void lift(int fd, std::uint32_t id) {
    struct dqblk q {};
    q.dqb_valid = QIF_BLIMITS;
    quotactl(fd, Q_SETQUOTA, id, &q);
  }

  codec::Fd dir_;
  std::uint32_t project_ = 0;
};

// This process gets a user and a mount namespace of its own, its user and group mapped to
// themselves: the mounts below are its own and never reach the host, and the build's user
// namespace nests inside one that this run alone counts processes in.
void enterOwnNamespaces() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) childFails(errnoText("cannot create namespaces"));
  if (!writeExisting("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n"))
    childFails(errnoText("cannot write /proc/self/uid_map"));
  // Without the privilege over groups outside, a group map needs setgroups refused first.
  const std::string gidMap = std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
  if (!writeExisting("/proc/self/gid_map", gidMap) &&
      (!writeExisting("/proc/self/setgroups", "deny") || !writeExisting("/proc/self/gid_map", gidMap)))
    childFails(errnoText("cannot write /proc/self/gid_map"));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    childFails(errnoText("cannot make the mounts private"));
}

// Sets the flags `set` on the mount at `target` (and on every mount below it when `recursive`)
// and clears `clear`, leaving its other flags as they are (a user namespace may not drop those
// that the host's mount has): one system call, without reading the mount table.
void setMountFlags(const std::string& target, std::uint64_t set, std::uint64_t clear, bool recursive) {
  struct mount_attr attr {};
  attr.attr_set = set;
  attr.attr_clr = clear;
  if (::mount_setattr(AT_FDCWD, target.c_str(), recursive ? AT_RECURSIVE : 0, &attr, sizeof attr) != 0)
    childFails(errnoText("cannot set the flags of " + target));
}

void bindMount(const std::string& source, const std::string& target, unsigned long extra = 0) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | extra, nullptr) != 0)
    childFails(errnoText("cannot mount " + source));
}

// Makes `target` a mount point: a directory where `directory`, an empty file otherwise. The
// parent directories are made only where the first try finds them missing.
void makeMountPoint(const std::string& target, bool directory) {
  if (directory) {
    if (::mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) makeDirectories(target);
    return;
  }
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && errno == ENOENT) {
    makeDirectories(target.substr(0, target.rfind('/')));
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  }
  if (fd < 0) childFails(errnoText("cannot create " + target));
  ::close(fd);
}

// Makes `target` a mount point like `source`: a directory, or an empty file.
void makeMountPointLike(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) childFails(errnoText("cannot examine " + source));
  makeMountPoint(target, S_ISDIR(st.st_mode));
}

// Mounts a tmpfs on `target`, made first unless `there` tells that it is a directory already.
void mountTmpfs(const std::string& target, unsigned long flags, const char* mode, bool there = false) {
  if (!there) makeDirectories(target);
  if (::mount("zarn-jail", target.c_str(), "tmpfs", flags, mode) != 0)
    childFails(errnoText("cannot mount a tmpfs on " + target));
}

constexpr std::uint64_t kReadOnly = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;

// The jail's whole root, made with one or two system calls per mount whatever their number, on
// the package root in this process's mount namespace (nothing there is needed once the
// closure's packages are mounted), so that bubblewrap takes it with one mount:
//   - a tmpfs, read-only once filled;
//   - the extra paths read-only, with everything mounted below them;
//   - the build directory writable, at its own path;
//   - at the package root the view of it: the build directory's copy of the package root
//     read-only, its directories of the systems writable (the components land there), and
//     every package of the closure read-only at its own path;
//   - its own /tmp, and its own /dev with the host's device nodes read-only (the command may
//     use them but not change them: their owner may be the command's own user on the host), a
//     new devpts instance, /dev/shm and the usual links;
//   - a mount point for /proc, which bubblewrap mounts.
void mountRoot(const std::string& build, const std::string& packageRoot, const std::vector<std::string>& closure,
               const std::vector<bool>& closureDirectories, const std::vector<std::string>& extras) {
  struct stat st {};
  if (::stat(packageRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    childFails("the package root is not a directory: " + packageRoot);
  const std::string& root = packageRoot;
  // The view is made first but moved onto the root last: it stays below the build directory,
  // out of the way of the root's tmpfs.
  const std::string view = build + packageRoot;
  for (const auto& dir : systemDirectories(packageRoot)) makeDirectories(build + dir);
  bindMount(view, view);
  for (const auto& dir : systemDirectories(packageRoot)) bindMount(build + dir, build + dir);
  for (std::size_t i = 0; i < closure.size(); ++i) {
    const std::string& path = closure[i];
    makeMountPoint(build + path, closureDirectories[i]);
    bindMount(path, build + path);
  }
  setMountFlags(view, kReadOnly, 0, true);
  for (const auto& dir : systemDirectories(packageRoot))
    setMountFlags(build + dir, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, MOUNT_ATTR_RDONLY, false);

  mountTmpfs(root, MS_NOSUID | MS_NODEV, "mode=0755", true);
  mountTmpfs(root + "/tmp", MS_NOSUID | MS_NODEV, "mode=1777");
  mountTmpfs(root + "/dev", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755");
  for (const char* node : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty"}) {
    if (::stat(node, &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    makeMountPoint(root + node, false);
    bindMount(node, root + node);
    setMountFlags(root + node, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC, 0, false);
  }
  if (::mkdir((root + "/dev/shm").c_str(), 01777) != 0 || ::chmod((root + "/dev/shm").c_str(), 01777) != 0)
    childFails(errnoText("cannot create " + root + "/dev/shm"));
  makeDirectories(root + "/dev/pts");
  if (::mount("devpts", (root + "/dev/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=620") != 0)
    childFails(errnoText("cannot mount devpts"));
  for (const auto& [link, target] : std::initializer_list<std::pair<const char*, const char*>>{
           {"/dev/ptmx", "pts/ptmx"}, {"/dev/fd", "/proc/self/fd"}, {"/dev/stdin", "/proc/self/fd/0"},
           {"/dev/stdout", "/proc/self/fd/1"}, {"/dev/stderr", "/proc/self/fd/2"}, {"/dev/core", "/proc/kcore"}})
    if (::symlink(target, (root + link).c_str()) != 0) childFails(errnoText("cannot create " + root + link));
  makeDirectories(root + "/proc");

  for (const auto& path : extras) {
    makeMountPointLike(path, root + path);
    bindMount(path, root + path, MS_REC);
    setMountFlags(root + path, kReadOnly, 0, true);
  }
  makeDirectories(root + build);
  bindMount(build, root + build);
  setMountFlags(root + build, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, 0, false);
  makeDirectories(root + packageRoot);
  if (::mount(view.c_str(), (root + packageRoot).c_str(), nullptr, MS_MOVE, nullptr) != 0)
    childFails(errnoText("cannot move the view of the package root"));
  setMountFlags(root, kReadOnly, 0, false);
}

// Makes this mount namespace hold only what bubblewrap needs to start, then the jail's root:
// bubblewrap copies the whole mount table of the namespace it starts in, reads it again for the
// mounts it makes and takes it down when the build ends, so each mount inherited from the host
// costs at every step. Once mountRoot has made the jail's root on the package root, this process
// moves onto a new tmpfs (mounted over the build directory, which nothing here needs any more)
// that holds:
//   - the host's directories of programs and libraries, which hold bubblewrap, its loader and
//     its libraries (a link at the top, as on a merged /usr, is copied as a link);
//   - the host's /etc, for the loader's cache of library paths;
//   - the host's /proc with everything mounted below it, which bubblewrap reads and binds;
//   - an empty /tmp, where bubblewrap makes its own tmpfs;
//   - the jail's root, moved to the package root's path.
// The tmpfs becomes this namespace's root and the host's tree is let go of. Nothing of it
// reaches the build: bubblewrap makes the build's root of the jail's root alone, as before.
void enterLaunchRoot(const std::string& build, const std::string& packageRoot) {
  const std::string& top = build;
  mountTmpfs(top, MS_NOSUID | MS_NODEV, "mode=0755", true);
  const std::string programs = std::string(kBubblewrap).substr(0, std::string_view(kBubblewrap).find('/', 1));
  const std::string dirs[] = {programs,       std::string("/lib"), std::string("/lib32"), std::string("/lib64"),
                              std::string("/libx32"), std::string("/etc"), std::string("/proc")};
  for (const std::string& dir : dirs) {
    // The tmpfs holds only what this loop made: an entry is made once, for its first name.
    if (std::find(std::begin(dirs), &dir, dir) != &dir) continue;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(dir.c_str(), target, sizeof target - 1);
      if (n < 0) childFails(errnoText("cannot read the link " + dir));
      target[n] = '\0';
      if (::symlink(target, (top + dir).c_str()) != 0) childFails(errnoText("cannot create " + top + dir));
    } else if (S_ISDIR(st.st_mode)) {
      if (::mkdir((top + dir).c_str(), 0755) != 0) childFails(errnoText("cannot create " + top + dir));
      bindMount(dir, top + dir, MS_REC);
    }
  }
  if (::mkdir((top + "/tmp").c_str(), 01777) != 0) childFails(errnoText("cannot create " + top + "/tmp"));
  makeDirectories(top + packageRoot);
  if (::mount(packageRoot.c_str(), (top + packageRoot).c_str(), nullptr, MS_MOVE, nullptr) != 0)
    childFails(errnoText("cannot move the jail's root"));
  // The new root is stacked under the old one, which then goes with everything below it.
  if (::chdir(top.c_str()) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 ||
      ::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0)
    childFails(errnoText("cannot change to the launch root"));
}

// The directory `dir` (an absolute path) below the directory `base`, opened without following a
// link on the way; an invalid descriptor when that fails.
codec::Fd openDirectoryBelow(const std::string& base, const std::string& dir) {
  codec::Fd at(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!at || dir.size() <= 1) return at;
  // Mostly one call that follows no link on the whole way; where it fails (the way is not as
  // made, or the kernel refuses the call) the way is taken one step at a time.
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  if (const long fd = ::syscall(SYS_openat2, at.get(), dir.c_str() + 1, &how, sizeof how); fd >= 0)
    return codec::Fd(static_cast<int>(fd));
  std::size_t start = 1;
  while (at && start < dir.size()) {
    std::size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    const std::string part = dir.substr(start, end - start);
    at = codec::Fd(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    start = end + 1;
  }
  return at;
}

// Removes the mount points that mountRoot made in the build directory for the closure's
// packages, once the build's mount namespace is gone: the empty directories and empty files at
// the packages' paths below the build directory, which nothing but the wrapper made (while the
// build ran they were covered by the packages' read-only mounts). So the build directory is
// left holding what the command wrote and nothing per package of the closure. The command may
// have renamed the directories on the way or put links there: they are opened without
// following links, and what is not found as made is left for the daemon's removal of the
// whole directory.
void removeMountPoints(const std::string& build, const std::vector<std::string>& closure) {
  std::map<std::string, codec::Fd> dirs;
  for (const auto& path : closure) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) continue;
    const std::string dir = path.substr(0, slash), name = path.substr(slash + 1);
    auto it = dirs.find(dir);
    if (it == dirs.end()) it = dirs.emplace(dir, openDirectoryBelow(build, dir)).first;
    if (!it->second) continue;
    const int fd = it->second.get();
    // Most packages are directories: an empty directory there goes at once (a link or a file
    // there is not removed so), anything else is looked at first.
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0) continue;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_size == 0) ::unlinkat(fd, name.c_str(), 0);
  }
}

// Starts a child that runs `run(arg)` in this process's memory, on a stack of its own, with the
// clone flags `flags` besides; this process waits until the child has started another program
// or begun to end. Nothing of this process is copied for the child, neither when it starts nor
// on the first write to each page afterwards, and the child's exec or end drops no copy.
// Returns its pid, or -1 (errno set).
pid_t startInPlace(int (*run)(void*), void* arg, int flags, std::size_t stackBytes) {
  constexpr std::size_t kGuardBytes = std::size_t{4} << 10;
  void* stack = ::mmap(nullptr, stackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // An overflow of the stack faults on its lowest page instead of writing past it.
  ::mprotect(stack, kGuardBytes, PROT_NONE);
  const pid_t child = ::clone(run, static_cast<char*>(stack) + stackBytes, CLONE_VM | CLONE_VFORK | flags, arg);
  const int saved = errno;
  // The child runs on the stack no more.
  ::munmap(stack, stackBytes);
  errno = saved;
  return child;
}

// Whether a new proc can be mounted for a new pid namespace here: tried, as bubblewrap will do
// it, by a throw-away process that is the first of a pid namespace of its own. It makes the
// mount without attaching it anywhere (the kernel checks the same things then), so it needs no
// mount namespace of its own. It leaves its answer in this process's memory, which it shares;
// this process goes on as it begins to end, so that nobody waits while the kernel takes its
// namespace down. It is the supervising wrapper's child, which reaps it.
bool freshProcAllowed() {
  bool made = false;
  const pid_t pid = startInPlace(
      [](void* answer) -> int {
        const int fs = ::fsopen("proc", FSOPEN_CLOEXEC);
        bool ok = fs >= 0 && ::fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0 &&
                  ::fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC) >= 0;
        // A kernel without the new mount calls is asked with a mount of its own namespace.
        if (fs < 0 && errno == ENOSYS)
          ok = ::unshare(CLONE_NEWNS) == 0 &&
               ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
        *static_cast<bool*>(answer) = ok;
        // It ends as it returns. (A call that does not return, on a stack the address
        // sanitizer does not know, draws its warning.)
        return 0;
      },
      &made, CLONE_NEWPID | CLONE_PARENT | SIGCHLD, std::size_t{64} << 10);
  return pid > 0 && made;
}

// The child of startChild: sets the jail up and becomes bubblewrap.
[[noreturn]] void runChild(const realize::JailInfo& info, JailLayout& layout,
                           const std::vector<std::string>& command, const JailOptions& opts,
                           PidsCgroup& cgroup, pid_t parent, const sigset_t& oldMask) {
  try {
    if (cgroup.active() && !cgroup.join()) childFails(errnoText("cannot join the process cgroup"));
    // A cgroup that is not below the wrapper's own is left before anything else is done: the
    // wrapper makes it again where the mount table finds its own and starts another child.
    if (cgroup.active() && !cgroup.joinedBelowOwn()) {
      cgroup.markJoinedElsewhere();
      ::_exit(kRefusedStatus);
    }
    enterOwnNamespaces();
    HostSupport host;
    host.freshProc = freshProcAllowed();
    mountRoot(info.jailLimits.limitsBuildDir, opts.packageRoot, layout.closure, layout.closureDirectories,
              layout.extras);
    enterLaunchRoot(info.jailLimits.limitsBuildDir, opts.packageRoot);
    if (!host.freshProc) layout.command = commandLine(info, opts.packageRoot, command, host);

    // Everything is allocated before the limits, which would refuse this process's own
    // mappings; bubblewrap and the command start under them.
    std::vector<char*> av;
    av.reserve(layout.command.size() + 1);
    for (auto& s : layout.command) av.push_back(s.data());
    av.push_back(nullptr);
    struct rlimit procs {static_cast<rlim_t>(opts.maxProcesses), static_cast<rlim_t>(opts.maxProcesses)};
    if (::setrlimit(RLIMIT_NPROC, &procs) != 0) childFails(errnoText("cannot set the process limit"));
    if (std::int64_t mib = info.jailLimits.limitsMemory; mib > 0) {
      rlim_t bytes = mib > static_cast<std::int64_t>(RLIM_INFINITY >> 20)
                         ? RLIM_INFINITY
                         : static_cast<rlim_t>(mib) << 20;
      struct rlimit lim {bytes, bytes};
      if (::setrlimit(RLIMIT_AS, &lim) != 0) childFails(errnoText("cannot set the memory limit"));
    }
    // Bubblewrap dies with this wrapper, and the build's pid namespace with it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(kRefusedStatus);
    ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    ::execv(kBubblewrap, av.data());
    childFails(errnoText(std::string("cannot start ") + kBubblewrap));
  } catch (const std::exception& e) {
    childFails(e.what());
  }
}

// Starts the child that sets the jail up and becomes bubblewrap. It shares this process's memory,
// its stack below this call included, while this process waits until it has started bubblewrap
// (or ended): nothing of the wrapper is copied for it, neither when it starts nor on the first
// write to each page afterwards, and its exec drops no copy. Returns its pid, or -1 (errno set).
pid_t startChild(const realize::JailInfo& info, JailLayout& layout, const std::vector<std::string>& command,
                 const JailOptions& opts, PidsCgroup& cgroup, pid_t parent, const sigset_t& oldMask) {
#ifdef ZARN_JAIL_LEAK_CHECKED
  // What the child allocates stays in this process's memory, unfreed, once it has started
  // bubblewrap: the leak checker passes over it.
  __lsan_disable();
#endif
  const pid_t child = ::vfork();
  if (child == 0) runChild(info, layout, command, opts, cgroup, parent, oldMask);
#ifdef ZARN_JAIL_LEAK_CHECKED
  __lsan_enable();
#endif
  return child;
}

// Waits for bubblewrap, ending it on a stop signal or when the build reaches its bound of
// processes. Returns the exit status to pass on (128 and the signal for a bubblewrap that a
// signal ended), or the stop signal to die of as a negative number.
int superviseChild(pid_t child, const PidsCgroup& cgroup, long maxProcesses, const sigset_t& waitFor) {
  int stopSignal = 0;
  bool bounded = false;
  for (;;) {
    struct timespec tick {0, 100'000'000};
    int sig = ::sigtimedwait(&waitFor, nullptr, &tick);
    // Besides bubblewrap, the fresh /proc's probe ends as this process's child.
    int st = 0;
    pid_t done = 0;
    while ((done = ::waitpid(-1, &st, WNOHANG)) > 0 && done != child) {}
    if (done == child) {
      // A build that failed after a fork was refused for the bound failed for the bound.
      const bool failed = !WIFEXITED(st) || WEXITSTATUS(st) != 0;
      if (!bounded && stopSignal == 0 && failed && cgroup.active() && cgroup.reachedBound()) bounded = true;
      if (bounded) {
        std::fprintf(stderr, "zarn-jail: the build step reached its bound of %ld processes\n", maxProcesses);
        return kProcessBoundStatus;
      }
      if (stopSignal != 0) return -stopSignal;
      if (WIFEXITED(st)) return WEXITSTATUS(st);
      return 128 + WTERMSIG(st);
    }
    if (sig > 0 && sig != SIGCHLD && stopSignal == 0) {
      stopSignal = sig;
      ::kill(child, SIGKILL);
    }
    if (!bounded && stopSignal == 0 && cgroup.active() && cgroup.reachedBound()) {
      bounded = true;
      ::kill(child, SIGKILL);
    }
  }
}

}  // namespace

int jailMain(int argc, char** argv) {
  int status = kRefusedStatus;
  try {
    if (argc < 3) refuse("usage: zarn-jail DESCRIPTION PROGRAM [ARGUMENT...]");
    const std::string description = argv[1];
    std::vector<std::string> command(argv + 2, argv + argc);
    realize::JailInfo info = readDescription(description);
    // Everything the record asks for is checked before anything runs.
    JailLayout layout = jailLayout(info, description, command);
    const JailOptions opts = parseJailArgs(argList(info));

    PidsCgroup cgroup(opts.maxProcesses);
    DiskBound disk(info.jailLimits.limitsBuildDir, opts.maxDiskMiB);
    sigset_t waitFor, oldMask;
    sigemptyset(&waitFor);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&waitFor, s);
    ::sigprocmask(SIG_BLOCK, &waitFor, &oldMask);
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    pid_t child = startChild(info, layout, command, opts, cgroup, parent, oldMask);
    if (child > 0 && cgroup.joinedElsewhere()) {
      // The usual place of the cgroups held another cgroup than this process's own: the child
      // ended as it found that out, before anything else.
      ::waitpid(child, nullptr, 0);
      cgroup.makeWhereTheMountTableFindsIt();
      child = startChild(info, layout, command, opts, cgroup, parent, oldMask);
    }
    if (child < 0) refuse(std::string("cannot start the jail: ") + std::strerror(errno));
    status = superviseChild(child, cgroup, opts.maxProcesses, waitFor);
    for (;;) {
      if (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) continue;
      break;
    }
    removeMountPoints(info.jailLimits.limitsBuildDir, layout.closure);
    cgroup.remove();
    ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zarn-jail: %s\n", e.what());
    return kRefusedStatus;
  }
  if (status < 0) {
    // Dies of the signal that stopped the build, as bubblewrap would have.
    std::fflush(nullptr);
    ::signal(-status, SIG_DFL);
    ::raise(-status);
    return 128 - status;
  }
  return status;
}

}  // namespace zarn::jail
