#include "exe/zarn-jail/JailWrapper.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

#include "codec/Exception.hpp"
#include "codec/GetTRun.hpp"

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

// Creates `path` and its missing parents as directories (mode 0755).
void makeDirectories(const std::string& path) {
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
  JailOptions opts;
  for (const auto& a : args) {
    if (a.compare(0, kRootOption.size(), kRootOption) == 0) {
      opts.packageRoot = a.substr(kRootOption.size());
      checkPathText(opts.packageRoot, "the package root");
      if (opts.packageRoot == "/") refuse("the package root cannot be /");
    } else if (!a.empty() && a[0] == '/') {
      checkPathText(a, "an allowed path");
      opts.allowedPaths.push_back(a);
    } else {
      refuse("unknown jail argument: " + a);
    }
  }
  return opts;
}

std::vector<std::string> bubblewrapCommand(const realize::JailInfo& info,
                                           const std::string& descriptionPath,
                                           const std::vector<std::string>& command) {
  if (info.jailFileName.empty() || info.jailFileName != baseName(descriptionPath))
    refuse("the description names the file '" + info.jailFileName + "', not " + descriptionPath);
  if (command.empty()) refuse("no command to run");
  const JailOptions opts = parseJailArgs(argList(info));

  const std::string& build = info.jailLimits.limitsBuildDir;
  checkPathText(build, "the build directory");
  if (isWithin(build, opts.packageRoot) || isWithin(opts.packageRoot, build))
    refuse("the build directory and the package root overlap: " + build);
  const std::string realRoot = resolved(opts.packageRoot);

  std::vector<std::string> cmd = {kBubblewrap, "--unshare-all", "--die-with-parent",
                                  "--new-session", "--clearenv"};
  for (const auto& [name, value] : info.jailEnv) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos)
      refuse("invalid variable name in the description: " + name);
    if (value.find('\0') != std::string::npos) refuse("variable " + name + " holds a NUL byte");
    cmd.insert(cmd.end(), {"--setenv", name, value});
  }
  cmd.insert(cmd.end(), {"--ro-bind", "/proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
                         "--bind", build, build,
                         "--bind", build + opts.packageRoot, opts.packageRoot});
  for (const auto& path : info.jailPaths.list) {
    checkPathText(path, "a listed path");
    const std::string real = resolved(path);
    if (real.empty()) refuse("a listed path does not exist: " + path);
    bool allowed = false;
    if (isWithin(path, opts.packageRoot)) {
      allowed = !realRoot.empty() && isWithin(real, realRoot);
    } else {
      for (const auto& prefix : opts.allowedPaths) {
        const std::string realPrefix = resolved(prefix);
        if (isWithin(path, prefix) && !realPrefix.empty() && isWithin(real, realPrefix)) {
          allowed = true;
          break;
        }
      }
    }
    if (!allowed) refuse("path not allowed in the jail: " + path);
    cmd.insert(cmd.end(), {"--ro-bind", path, path});
  }
  // The jail's own root, which holds the mount points, is read-only: a write outside the
  // build directory, the package root and /tmp fails instead of landing in a scratch root.
  cmd.insert(cmd.end(), {"--remount-ro", "/", "--chdir", build, "--"});
  cmd.insert(cmd.end(), command.begin(), command.end());
  return cmd;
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

int jailMain(int argc, char** argv) {
  try {
    if (argc < 3) refuse("usage: zarn-jail DESCRIPTION PROGRAM [ARGUMENT...]");
    const std::string description = argv[1];
    std::vector<std::string> command(argv + 2, argv + argc);
    realize::JailInfo info = readDescription(description);
    std::vector<std::string> cmd = bubblewrapCommand(info, description, command);

    // The package root's copy in the build directory is the mount point's source.
    const JailOptions opts = parseJailArgs(argList(info));
    makeDirectories(info.jailLimits.limitsBuildDir + opts.packageRoot);

    // Everything is allocated before the limit, which would refuse this process's own
    // mappings; bubblewrap and the command start under it.
    std::vector<char*> av;
    av.reserve(cmd.size() + 1);
    for (auto& s : cmd) av.push_back(s.data());
    av.push_back(nullptr);
    if (std::int64_t mib = info.jailLimits.limitsMemory; mib > 0) {
      rlim_t bytes = mib > static_cast<std::int64_t>(RLIM_INFINITY >> 20)
                         ? RLIM_INFINITY
                         : static_cast<rlim_t>(mib) << 20;
      struct rlimit lim {bytes, bytes};
      if (::setrlimit(RLIMIT_AS, &lim) != 0)
        refuse(std::string("cannot set the memory limit: ") + std::strerror(errno));
    }

    ::execv(kBubblewrap, av.data());
    refuse(std::string("cannot start ") + kBubblewrap + ": " + std::strerror(errno));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zarn-jail: %s\n", e.what());
    return kRefusedStatus;
  }
}

}  // namespace zarn::jail
