// Test support for code that starts processes and threads: what this process holds right now.
#pragma once

#include <dirent.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace zarn::jobs::testing {

// The number of entries in a directory of /proc/self.
inline std::size_t countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::size_t n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}
// Open descriptors, not counting the one that lists them.
inline std::size_t openDescriptors() { return countEntries("/proc/self/fd") - 1; }
inline std::size_t threadCount() { return countEntries("/proc/self/task"); }

// True when this process has no child at all, running or a zombie.
inline bool noChildren() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace zarn::jobs::testing
