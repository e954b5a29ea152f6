// Source trees: immutable snapshots of directories, files and symbolic links, their generic
// representation for the visitor framework, the walk of a tree value and the value builder.
//
// ORDER: the alternative order of `SourceTree` (directory, file, link) fixes the CBOR tags 6, 7
// and 8 of the encoding, and so every `SourceID`; the field order of `SourceFile` (permission,
// contents) is the order of the encoding. Never reorder.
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
#include "codec/Compiled.hpp"
#include "codec/Generic.hpp"
#include "codec/HyloLeaf.hpp"
#include "codec/LazyBytes.hpp"
#include "src/Data/VORL/HashUtils.hpp"
#include "src/Data/VORL/SourceTreeSink.hpp"

namespace zarn::vorl {

using codec::LazyBytes;
using codec::ShortBytes;

struct SourceTree;

// Directory entries by name, in unsigned-byte order of the names (a prefix sorts first); this
// is `ShortBytes`' own order.
using SourceEntries = std::map<ShortBytes, SourceTree>;

// File contents: a lazy byte string (non-empty chunks, possibly produced on demand).
using SourceContents = LazyBytes;

struct SourceDir {
  SourceEntries entries;
};

struct SourceFile {
  SourcePerm perm = SourcePerm::Data;
  SourceContents contents;
};

struct SymLink {
  ShortBytes target;  // exactly as the file system returned it; never interpreted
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

// The `SourceID` of a tree value: the digest of its encoding as the walk below delivers it.
SourceID sourceIdOf(const SourceTree& tree);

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
    ShortBytes pending;  // name of the entry whose tree comes next
  };
  void finish(SourceTree t);

  std::vector<Frame> dirs_;
  std::optional<SourcePerm> filePerm_;
  std::vector<Bytes> fileChunks_;
  std::optional<SourceTree> done_;
};

// The tree that `walk` (a callable taking a SourceTreeSink&) describes.
template <class Walk>
SourceTree buildSourceTree(Walk&& walk) {
  SourceTreeBuilder b;
  walk(static_cast<SourceTreeSink&>(b));
  return b.result();
}

}  // namespace zarn::vorl

// Generic representations: SourceDir against (SourceFile against SymLink); a file's two fields.
template <>
struct zarn::codec::Generic<zarn::vorl::SourceDir>
    : zarn::codec::Record<zarn::vorl::SourceDir, &zarn::vorl::SourceDir::entries> {};
template <>
struct zarn::codec::Generic<zarn::vorl::SourceFile>
    : zarn::codec::Record<zarn::vorl::SourceFile, &zarn::vorl::SourceFile::perm,
                          &zarn::vorl::SourceFile::contents> {};
template <>
struct zarn::codec::Generic<zarn::vorl::SymLink>
    : zarn::codec::Record<zarn::vorl::SymLink, &zarn::vorl::SymLink::target> {};
template <>
struct zarn::codec::Generic<zarn::vorl::SourceTree>
    : zarn::codec::WrappedVariant<zarn::vorl::SourceTree, &zarn::vorl::SourceTree::node> {};
// A permission is a leaf: one callback.
template <>
struct zarn::codec::HasHylo<zarn::vorl::SourcePerm> : zarn::codec::SimpleHasHylo<zarn::vorl::SourcePerm> {};
// A tree's visitor operations (its walk, hoist and rebuilding layer) are compiled once, in
// SourceTreeHylo.cpp; its decoder and encoder are its own (SourceTreeIncremental.hpp).
template <>
struct zarn::codec::HasHylo<zarn::vorl::SourceTree> : zarn::codec::CompiledHasHylo<zarn::vorl::SourceTree> {};
extern template struct zarn::codec::Compiled<zarn::vorl::SourceTree>;
