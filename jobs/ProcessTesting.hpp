// Test support for code that starts processes and threads: what this process holds right now,
// and temporary directories.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "codec/Posix.hpp"

namespace zarn::jobs::testing {

// A fresh directory under /tmp, removed with everything in it when dropped.
class TempDir {
public:
  TempDir() {
    char tmpl[] = "/tmp/zarn-store-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // Tests leave frozen (read-only) directories behind, which only a privileged user can empty
    // as they are: each directory gets its owner's rights back first, before it is entered.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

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

// Waits until no more than `n` threads are left, for at most ten seconds. Detached threads of
// finished jobs end a moment after their outcome is published, and even a joined thread can
// still be listed for a moment: the join returns as the thread clears its id, before the kernel
// has taken it out of the process. False when threads are still left after that, so that a
// thread that never ends fails the test instead of hanging it.
[[nodiscard]] inline bool awaitThreadCount(std::size_t n) {
  for (int i = 0; i < 10000 && threadCount() > n; ++i) ::usleep(1000);
  return threadCount() <= n;
}

// True when this process has no child at all, running or a zombie.
inline bool noChildren() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// The folder's helper child program (ProcessChild_prog.cpp).
// The path is built once, by appending, and handed out by reference: g++ 12 misreads the move of
// a freshly built path into another string as reading past the string's inline buffer.
inline const std::string& childProgram() {
  static const std::string path = [] {
    std::string p = ZARN_BINARY_DIR;
    p += "/jobs/ProcessChild";
    return p;
  }();
  return path;
}

// Everything the descriptor yields until its end.
inline std::string readAll(int fd) {
  std::string s;
  std::uint8_t buf[4096];
  while (std::size_t n = codec::readSome(fd, buf, sizeof buf)) s.append(reinterpret_cast<char*>(buf), n);
  return s;
}

// Reads until `text` has arrived (the child is ready).
inline void awaitText(int fd, const std::string& text) {
  std::string got;
  while (got.size() < text.size()) {
    std::uint8_t c;
    ASSERT_EQ(codec::readSome(fd, &c, 1), 1u) << "child ended before writing " << text;
    got += static_cast<char>(c);
  }
  ASSERT_EQ(got, text);
}

}  // namespace zarn::jobs::testing
