// The chain of directories of a tree walk.
#include "src/Data/VORL/SourceTreeDirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace zarn::vorl {

// At least one descriptor is held, because fd() and pop() both use that of the deepest directory.
DirectoryChain::DirectoryChain(std::string top, std::size_t held)
    : top_(std::move(top)), held_(held < 1 ? 1 : held) {}

std::string DirectoryChain::pathTo(std::size_t level) const {
  std::string p = top_;
  // Starts at 1 because level 0 is the top directory, which top_ already names.
  for (std::size_t i = 1; i <= level && i < levels_.size(); ++i) {
    p += '/';
    p += levels_[i].name;
  }
  return p;
}

std::string DirectoryChain::path() const { return levels_.empty() ? top_ : pathTo(levels_.size() - 1); }

std::string DirectoryChain::pathOf(std::string_view name) const {
  if (levels_.empty()) return top_;
  std::string p = path();
  p += '/';
  p += name;
  return p;
}

void DirectoryChain::push(Fd fd, std::string name) {
  levels_.push_back(Level{std::move(fd), std::move(name)});
  // One push adds one descriptor, so closing one is enough. With a bound of 2, the third push
  // closes level 0 and firstHeld_ becomes 1.
  if (levels_.size() - firstHeld_ <= held_) return;
  // The shallowest open level lets its descriptor go; what it was is kept, so that opening it
  // again later can be checked.
  Level& l = levels_[firstHeld_];
  struct stat st;
  if (::fstat(l.fd.get(), &st) != 0) throw SourceIOError("getFileStatus", pathTo(firstHeld_), errno);
  l.dev = st.st_dev;
  l.ino = st.st_ino;
  l.fd.reset();
  ++firstHeld_;
}

Fd DirectoryChain::pop(const char* operation, const char* changed) {
  const std::size_t n = levels_.size();
  // True when the directory being left is the last one held and has a parent. The parent must be
  // opened before the descriptor is given away, since ".." is resolved from it. A failure throws
  // before the chain is altered.
  if (n >= 2 && firstHeld_ == n - 1) {
    const std::size_t up = n - 2;
    int fd;
    do fd = ::openat(levels_.back().fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw SourceIOError(operation, pathTo(up), errno);
    Fd parent(fd);
    struct stat st;
    if (::fstat(parent.get(), &st) != 0) throw SourceIOError(operation, pathTo(up), errno);
    // Compares with the identity that push() recorded when it closed this level.
    if (st.st_dev != levels_[up].dev || st.st_ino != levels_[up].ino)
      throw SourceIOError(operation, pathTo(up), changed);
    levels_[up].fd = std::move(parent);
    firstHeld_ = up;
  }
  Fd out = std::move(levels_.back().fd);
  levels_.pop_back();
  if (firstHeld_ > levels_.size()) firstHeld_ = levels_.size();
  return out;
}

}  // namespace zarn::vorl
