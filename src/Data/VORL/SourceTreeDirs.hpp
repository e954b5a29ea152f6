// The chain of directories that a tree walk is inside, from the tree's top directory down to the
// one being worked in. Every entry is reached relative to a descriptor of its directory, never
// by a path, so no directory of the tree swapped for a link can lead the walk elsewhere; and only
// the deepest few directories keep a descriptor open, so the number of descriptors a walk holds
// does not grow with the depth of the tree.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/Data/VORL/SourceTreeDisk.hpp"

namespace zarn::vorl {

// How many directories of a chain keep their descriptor open at most.
inline constexpr std::size_t kHeldDirectories = 16;

class DirectoryChain {
public:
  // `top` is the path of the top directory as the caller gave it; it only appears in messages.
  explicit DirectoryChain(std::string top, std::size_t held = kHeldDirectories);

  bool empty() const { return levels_.empty(); }
  // The number of directories entered and not yet left.
  std::size_t depth() const { return levels_.size(); }
  // The descriptor of the deepest directory (the chain must not be empty).
  int fd() const { return levels_.back().fd.get(); }

  // The path of the deepest directory: the top path, then "/" and the name of every directory
  // below it. For messages only.
  std::string path() const;
  // The path of the entry `name` of the deepest directory; the top path when the chain is empty.
  std::string pathOf(std::string_view name) const;

  // Enters the directory open at `fd`, the entry `name` of the deepest directory (the top when
  // the chain is empty; its name is then unused). When more descriptors than the bound would
  // be open, the shallowest one is closed, its directory remembered by device and inode.
  void push(Fd fd, std::string name);

  // Leaves the deepest directory and hands its descriptor, still open, to the caller. When the
  // directory above it has no descriptor open any more, it is opened again as ".." of the one
  // being left and refused, with SourceIOError(operation, its path, `changed`), unless it is the
  // very directory that was entered (same device and inode): a directory moved away from its
  // parent is never followed to its new place.
  Fd pop(const char* operation, const char* changed);

private:
  struct Level {
    Fd fd;  // open while the level is held
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::string pathTo(std::size_t level) const;

  std::string top_;
  std::size_t held_;
  std::vector<Level> levels_;
  std::size_t firstHeld_ = 0;  // levels_[firstHeld_ ..] have their descriptor open
};

}  // namespace zarn::vorl
