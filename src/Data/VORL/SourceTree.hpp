// Source trees: immutable snapshots of directories, files and symbolic links, and the event
// interface through which every producer (disk reader, decoder, in-memory traversal) and every
// consumer (encoder, disk writer, value builder) of a tree meets.
//
// ORDER: the alternative order of `SourceTree` (directory, file, link) fixes the CBOR tags 6, 7
// and 8 of the encoding, and so every `SourceID`. `SourcePerm`'s order is its variant index
// (the encoding writes it as a boolean: true for `Executable`). Never reorder.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/Bytes.hpp"

namespace zarn::vorl {

using codec::Bytes;

// ORDER: see the file comment.
enum class SourcePerm : std::uint8_t {
  Executable = 0,  // the owner-execute bit was set when the node was read
  Data = 1,        // it was clear
};

struct SourceTree;

// Directory entries by name, in unsigned-byte order of the names (a prefix sorts first); this
// is `Bytes`' own order.
using SourceEntries = std::map<Bytes, SourceTree>;

// File contents held in memory: a sequence of chunks, joined in order.
using SourceContents = std::vector<Bytes>;

struct SourceDir {
  SourceEntries entries;
};

struct SourceFile {
  SourcePerm perm = SourcePerm::Data;
  SourceContents contents;
};

struct SymLink {
  Bytes target;  // exactly as the file system returned it; never interpreted
};

// ORDER: see the file comment.
struct SourceTree {
  std::variant<SourceDir, SourceFile, SymLink> node;

  SourceTree() : node(SourceDir{}) {}
  SourceTree(SourceDir d) : node(std::move(d)) {}
  SourceTree(SourceFile f) : node(std::move(f)) {}
  SourceTree(SymLink l) : node(std::move(l)) {}

  // Equal trees: same alternatives, names, permissions and targets, and contents with the same
  // bytes (however they are divided into chunks).
  friend bool operator==(const SourceTree& a, const SourceTree& b);
};

// The bytes of `contents`, joined.
std::string joinContents(const SourceContents& contents);

// ---------------------------------------------------------------------------------------------
// The event interface of a tree walk.
//
// A producer calls, for one tree, depth first:
//   directory:  beginDir(count), then `count` times { entryName(name), <the entry's tree> },
//               then endDir();
//   file:       beginFile(perm, length), fileChunk(piece) per non-empty piece, endFile();
//   link:       symLink(target).
// `length`, when present, is the total number of bytes the pieces will hold (a tree read from
// disk); it is absent for a tree held in memory, and that decides the form of the contents in
// the encoding. Pieces are never empty. A consumer may throw from any event to end the walk;
// the producer then stops at once and lets the exception through.
class SourceTreeSink {
public:
  virtual ~SourceTreeSink() = default;
  virtual void beginDir(std::int64_t count) = 0;
  virtual void entryName(const Bytes& name) = 0;
  virtual void endDir() = 0;
  virtual void beginFile(SourcePerm perm, std::optional<std::int64_t> length) = 0;
  virtual void fileChunk(const Bytes& piece) = 0;
  virtual void endFile() = 0;
  virtual void symLink(const Bytes& target) = 0;
};

// Walks a tree held in memory: entries in ascending byte order of their names, contents with
// no announced length and one piece per stored chunk (empty chunks are skipped).
void traverseSourceTree(const SourceTree& tree, SourceTreeSink& sink);

// Rebuilds a tree from the events of one walk. Entries may arrive in any order; a name
// delivered twice keeps the tree delivered last.
class SourceTreeBuilder final : public SourceTreeSink {
public:
  void beginDir(std::int64_t count) override;
  void entryName(const Bytes& name) override;
  void endDir() override;
  void beginFile(SourcePerm perm, std::optional<std::int64_t> length) override;
  void fileChunk(const Bytes& piece) override;
  void endFile() override;
  void symLink(const Bytes& target) override;

  // The finished tree; throws std::logic_error when the walk is not complete.
  SourceTree result() const;

private:
  struct Frame {
    SourceEntries entries;
    Bytes pending;  // name of the entry whose tree comes next
  };
  void finish(SourceTree t);

  std::vector<Frame> dirs_;
  std::optional<SourceFile> file_;
  std::optional<SourceTree> done_;
};

// The tree that `walk` (a callable taking a SourceTreeSink&) describes.
template <class Walk>
SourceTree buildSourceTree(Walk&& walk) {
  SourceTreeBuilder b;
  walk(static_cast<SourceTreeSink&>(b));
  return b.result();
}

// A name that may stand for one path component: not empty, not "." or "..", and without the
// bytes "/" and NUL.
bool isValidEntryName(std::string_view name);

}  // namespace zarn::vorl
