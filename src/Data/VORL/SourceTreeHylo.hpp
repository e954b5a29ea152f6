// Source tree visitors of the visitor framework, and the bridges between them and tree sinks.
//
// The visitor of a tree, `SourceTree_DefaultHylo<B>`, is the framework's generic visitor of
// SourceTree's representation:
//   datatype layer
//     choice: SourceDir (constructor, selector, field: the entries map, names as short byte
//             strings, sub-trees with this same visitor)
//           | choice: SourceFile (constructor, pair of selector+field layers: the permission
//                     leaf, then the contents as a lazy byte string)
//                   | SymLink (constructor, selector, field: the target leaf)
// Every producer of trees drives exactly this nest of layers: the traversal of a value
// (`sourceTreeHyloStep`), the disk reader and the decoder (through `SourceTreeVisitorDriver`);
// every consumer written as a sink is offered as such a visitor by `sinkVisitor`.
#pragma once

#include <memory>
#include <string_view>
#include <type_traits>

#include "codec/Hylo.hpp"
#include "codec/HyloBytes.hpp"
#include "codec/HyloLeaf.hpp"
#include "codec/HyloMap.hpp"
#include "src/Data/VORL/SourceTree.hpp"
#include "src/Data/VORL/SourceTreeDisk.hpp"
#include "src/Data/VORL/SourceTreeSink.hpp"

namespace zarn::vorl {

// The nodes of SourceTree's representation (ORDER: fixed by the alternative and field order).
namespace source_tree_rep {
using codec::K1;
using codec::M1;
using codec::MetaC;
using codec::MetaD;
using codec::MetaS;
using DirNode = M1<MetaC, M1<MetaS, K1<SourceEntries>>>;
using PermField = M1<MetaS, K1<SourcePerm>>;
using ContentsField = M1<MetaS, K1<LazyBytes>>;
using FileNode = M1<MetaC, codec::Prod<PermField, ContentsField>>;
using LinkNode = M1<MetaC, M1<MetaS, K1<ShortBytes>>>;
using FileOrLink = codec::Sum<FileNode, LinkNode>;
using Alternatives = codec::Sum<DirNode, FileOrLink>;
using TreeRep = M1<MetaD, Alternatives>;
static_assert(std::is_same_v<codec::Rep<SourceTree>, TreeRep>, "SourceTree's layout changed");
}  // namespace source_tree_rep

// The implementations of the layers and of the two types.
using sourceTreeRepHylo = codec::HasHylo1<source_tree_rep::TreeRep>;
using sourceDirRepHylo = codec::HasHylo1<source_tree_rep::DirNode>;
using sourceDirEntriesHylo = codec::HasHylo<SourceEntries>;
using sourceFileOrLinkHylo = codec::HasHylo1<source_tree_rep::FileOrLink>;
using sourceFileRepHylo = codec::HasHylo1<source_tree_rep::FileNode>;
using symLinkRepHylo = codec::HasHylo1<source_tree_rep::LinkNode>;
using hasHyloSourceTree = codec::HasHylo<SourceTree>;
using hasHyloSourcePerm = codec::HasHylo<SourcePerm>;

template <class B>
using SourceTree_DefaultHylo = codec::DefaultHylo<SourceTree, B>;
template <class B>
using SourcePerm_Hylo = codec::SimpleHylo<SourcePerm, B>;

// The traversal of a tree value with any visitor: entries in ascending name order, contents
// with no announced length and one chunk per chunk of the lazy byte string. The step refers to
// `tree`, which must outlive it.
template <class B>
codec::Step<B> sourceTreeHyloStep(SourceTree_DefaultHylo<B> visitor, const SourceTree& tree) {
  return codec::runHylo(std::move(visitor), tree);
}

// The rebuilding visitor (`buildHylo` of SourceTree): its result is the tree its callbacks
// describe; entries end up in name order, a name delivered twice keeps its last tree.
SourceTree_DefaultHylo<SourceTree> buildSourceTreeHylo();

// `hoistHylo` for tree visitors.
template <class B>
SourceTree_DefaultHylo<B> hoistSourceTreeStep(const codec::ContextChange& change,
                                              const SourceTree_DefaultHylo<B>& visitor) {
  return codec::hoistHylo<SourceTree>(change, visitor);
}

// A visitor whose callbacks hand the walk to `sink` as events (the permission goes out with the
// start of the contents); its result is nothing. Making it calls nothing.
SourceTree_DefaultHylo<codec::Unit> sinkVisitor(std::shared_ptr<SourceTreeSink> sink);

// A sink that drives a visitor: each event performs the visitor's callbacks for it, in the
// order and nesting of the visitor's layers; the visitor's result is available at the end.
class SourceTreeVisitorDriver final : public SourceTreeSink {
public:
  explicit SourceTreeVisitorDriver(SourceTree_DefaultHylo<codec::Box> visitor);
  ~SourceTreeVisitorDriver() override;

  void beginDir(std::int64_t count) override;
  void entryName(const Bytes& name) override;
  void endDir() override;
  void beginFile(SourcePerm perm, std::optional<std::int64_t> length) override;
  void fileChunk(const Bytes& piece) override;
  void endFile() override;
  void symLink(const Bytes& target) override;

  // The visitor's result; throws std::logic_error before the walk is complete.
  codec::Box result();

private:
  struct State;
  std::unique_ptr<State> state_;
};

// `visitor` with its result carried in a Box, and the result taken out again: the driver
// works on boxed results.
template <class B>
SourceTree_DefaultHylo<codec::Box> boxedSourceTreeVisitor(const SourceTree_DefaultHylo<B>& visitor) {
  if constexpr (std::is_same_v<B, codec::Box>) {
    return visitor;
  } else {
    return codec::bindHylo<SourceTree>(visitor, [](B b) { return codec::pure(codec::Box(std::move(b))); });
  }
}
template <class B>
B unboxSourceTreeResult(codec::Box b) {
  if constexpr (std::is_same_v<B, codec::Box>) {
    return b;
  } else {
    return b.template take<B>();
  }
}

// Runs `walk` (a callable taking a SourceTreeSink&) with a driver of `visitor`; gives the
// visitor's result.
template <class B, class Walk>
B driveSourceTreeVisitor(const SourceTree_DefaultHylo<B>& visitor, Walk&& walk) {
  SourceTreeVisitorDriver driver(boxedSourceTreeVisitor(visitor));
  walk(static_cast<SourceTreeSink&>(driver));
  return unboxSourceTreeResult<B>(driver.result());
}

// ---------------------------------------------------------------------------------------------
// The readers, writers and encoder as visitors.

// The step that reads the object at `path` into `visitor` (see readSourceTree in
// SourceTreeRead.hpp) and gives the visitor's result.
template <class B>
codec::Step<B> readSourceTree(std::string path, SourceTree_DefaultHylo<B> visitor);
// The same for a path given as UTF-8 text (see textPathBytes).
template <class B>
codec::Step<B> readSourceTreeText(std::string_view path, SourceTree_DefaultHylo<B> visitor) {
  return readSourceTree(textPathBytes(path), std::move(visitor));
}

// The visitor that lays the tree it is driven over out under `root` (SourceTreeWriter).
SourceTree_DefaultHylo<codec::Unit> writeSourceTree(std::string_view root);
// The same for a root given as UTF-8 text.
SourceTree_DefaultHylo<codec::Unit> writeSourceTreeAt(std::string_view root);

// The visitor that hands the encoding of the tree it is driven over to `consumer`, piece by
// piece (SourceTreeEncoder); the consumer's steps are performed in order.
SourceTree_DefaultHylo<codec::Unit> sourceTreeEncoderFor(codec::Fn<codec::Step<codec::Unit>(Bytes)> consumer);

}  // namespace zarn::vorl

#include "src/Data/VORL/SourceTreeRead.hpp"

namespace zarn::vorl {

template <class B>
codec::Step<B> readSourceTree(std::string path, SourceTree_DefaultHylo<B> visitor) {
  return [path = std::move(path), visitor = std::move(visitor)]() -> B {
    return driveSourceTreeVisitor(visitor, [&](SourceTreeSink& s) { readSourceTree(std::string_view(path), s); });
  };
}

}  // namespace zarn::vorl
