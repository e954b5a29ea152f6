// Writing a source tree to disk while it is walked (typically while it is decoded off the
// wire): directories, files with fixed modes and times 0, symbolic links.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/Data/VORL/SourceTreeDirs.hpp"
#include "src/Data/VORL/SourceTreeDisk.hpp"
#include "src/Data/VORL/SourceTreeSink.hpp"

namespace zarn::vorl {

// A tree sink that lays the tree out under a root path. The root itself becomes the tree's top
// node (a directory, a file or a link) and must not exist. Building the writer performs no I/O.
//
// Every node is created relative to its parent directory's descriptor, exclusively and without
// following a symbolic link (mkdirat; openat with O_CREAT | O_EXCL | O_NOFOLLOW; symlinkat), so
// no link in the tree, planted earlier by the same tree or already on disk, can redirect a write
// outside the root. Only the deepest kHeldDirectories directories keep a descriptor open, so a
// tree of any depth is written with a fixed number of descriptors; a directory whose descriptor
// was let go is opened again as ".." of its child when the walk comes back up, and the write
// fails ("directory changed while writing") unless it is the very directory that was created.
// An entry name that is empty, "." or "..", or holds "/" or a zero byte is refused before
// anything is created for it; so is a link target holding a zero byte.
// Directories are created 0755 and end 0555; files are created 0555 (`Executable`) or 0444
// (`Data`), both less the process's creation mask; every directory and file ends with access and
// modification time 0.
//
// Failures throw SourceIOError naming the operation and the path. Nothing is undone: finished
// entries stay sealed, directories on the way to the failure stay writable, and every
// descriptor is closed when the writer is destroyed. A second tree after the first, or events
// out of order, throw std::logic_error.
class SourceTreeWriter final : public SourceTreeSink {
public:
  explicit SourceTreeWriter(std::string root);

  void beginDir(std::int64_t count) override;
  void entryName(const Bytes& name) override;
  void endDir() override;
  void beginFile(SourcePerm perm, std::optional<std::int64_t> length) override;
  void fileChunk(const Bytes& piece) override;
  void endFile() override;
  void symLink(const Bytes& target) override;

  // True once the whole tree has been written.
  bool finished() const { return finished_; }

private:
  struct Target {
    int dirFd;      // the directory to create the node in
    Fd rootParent;  // for the root only: its parent, open while the root is created
    std::string name;
  };
  Target nextTarget();
  void flush();
  void writeAll(const std::uint8_t* data, std::size_t n);

  std::string root_;
  bool started_ = false;
  bool finished_ = false;
  DirectoryChain dirs_;
  std::string pending_;  // name of the entry whose tree comes next
  bool hasPending_ = false;
  Fd file_;
  FileUse fileUse_;
  std::string filePath_;
  std::vector<std::uint8_t> buf_;
};

// The writer for a root given as raw bytes (the visitor form is writeSourceTree in
// SourceTreeHylo.hpp).
inline SourceTreeWriter sourceTreeWriter(std::string_view root) {
  return SourceTreeWriter(std::string(root));
}

// The writer for a root given as UTF-8 text (see textPathBytes).
inline SourceTreeWriter sourceTreeWriterAt(std::string_view root) {
  return SourceTreeWriter(textPathBytes(root));
}

}  // namespace zarn::vorl
