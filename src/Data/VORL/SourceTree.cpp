// Source tree values: equality, the in-memory walk and the value builder.
#include "src/Data/VORL/SourceTree.hpp"

#include "src/Data/VORL/SourceTreeCodec.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zarn::vorl {

// Walks the chunks in order until the cursor returns nothing. The result holds the complete
// contents in memory, however lazily the chunks were produced.
std::string joinContents(const SourceContents& contents) {
  std::string out;
  for (auto cur = contents.cursor();;) {
    auto c = cur.next();
    if (!c) break;
    out.append(c->view());
  }
  return out;
}

// The walk announces no file length, so each chunk is encoded with its own header and chunk
// boundaries enter the digest: "ab" as one chunk is 5f 42 61 62 ff, as two chunks 5f 41 61 41 62
// ff. Trees that compare equal can thus have different ids.
SourceID sourceIdOf(const SourceTree& tree) {
  return sourceIdOf([&](SourceTreeSink& s) { traverseSourceTree(tree, s); });
}

namespace {

bool sameContents(const SourceContents& ca, const SourceContents& cb) {
  const std::vector<Bytes> a = ca.chunks(), b = cb.chunks();
  // Compare chunk-wise without joining: walk both sequences with an offset in each.
  std::size_t ia = 0, ib = 0, oa = 0, ob = 0;
  // Each round steps over used-up and empty chunks, then compares the longest run both sides have
  // left, so n is at least 1 and the loop advances. For "abc","d" against "ab","cd" the runs are
  // 2, 1 and 1 bytes.
  for (;;) {
    while (ia < a.size() && oa == a[ia].size()) ++ia, oa = 0;
    while (ib < b.size() && ob == b[ib].size()) ++ib, ob = 0;
    // The contents are equal only if both sides end together; if one has bytes left, it is longer.
    if (ia == a.size() || ib == b.size()) return ia == a.size() && ib == b.size();
    std::size_t n = std::min(a[ia].size() - oa, b[ib].size() - ob);
    if (std::memcmp(a[ia].data() + oa, b[ib].data() + ob, n) != 0) return false;
    oa += n;
    ob += n;
  }
}

}  // namespace

bool operator==(const SourceTree& a, const SourceTree& b) {
  // With equal alternatives established here, the std::get calls on b below cannot throw.
  if (a.node.index() != b.node.index()) return false;
  if (auto* da = std::get_if<SourceDir>(&a.node)) {
    const auto& ea = da->entries;
    const auto& eb = std::get<SourceDir>(b.node).entries;
    // The loop below tests only the end of the first map, so the sizes must match before j may
    // advance in step with i. Both maps are sorted by name, which makes pairwise comparison
    // enough.
    if (ea.size() != eb.size()) return false;
    for (auto i = ea.begin(), j = eb.begin(); i != ea.end(); ++i, ++j)
      if (!(i->first == j->first) || !(i->second == j->second)) return false;
    return true;
  }
  if (auto* fa = std::get_if<SourceFile>(&a.node)) {
    const auto& fb = std::get<SourceFile>(b.node);
    return fa->perm == fb.perm && sameContents(fa->contents, fb.contents);
  }
  return std::get<SymLink>(a.node).target == std::get<SymLink>(b.node).target;
}

// Calls the sink in a fixed order: the entry count first, then each name directly before its
// subtree, then the end. It recurses once per directory level.
void traverseSourceTree(const SourceTree& tree, SourceTreeSink& sink) {
  if (auto* d = std::get_if<SourceDir>(&tree.node)) {
    sink.beginDir(static_cast<std::int64_t>(d->entries.size()));
    for (const auto& [name, sub] : d->entries) {
      sink.entryName(name.toBytes());
      traverseSourceTree(sub, sink);
    }
    sink.endDir();
  } else if (auto* f = std::get_if<SourceFile>(&tree.node)) {
    sink.beginFile(f->perm, std::nullopt);
    // Each chunk is fetched only when the walk reaches it.
    for (auto cur = f->contents.cursor();;) {
      auto c = cur.next();
      if (!c) break;
      // An empty piece would be encoded as a zero-length chunk, the byte 0x40, and change the
      // digest without changing the contents.
      if (!c->empty()) sink.fileChunk(*c);
    }
    sink.endFile();
  } else {
    sink.symLink(std::get<SymLink>(tree.node).target.toBytes());
  }
}

// ---------------------------------------------------------------------------------------------

void SourceTreeBuilder::finish(SourceTree t) {
  // With no directory open, the finished tree is the root, and there can be only one. Otherwise it
  // belongs to the innermost open directory, under the name that entryName left pending.
  if (dirs_.empty()) {
    if (done_) throw std::logic_error("SourceTreeBuilder: a second tree after the first");
    done_ = std::move(t);
    return;
  }
  Frame& top = dirs_.back();
  top.entries.insert_or_assign(std::move(top.pending), std::move(t));
  top.pending = ShortBytes();
}

// The announced count is ignored; the entries that arrive decide the size.
void SourceTreeBuilder::beginDir(std::int64_t) { dirs_.emplace_back(); }

void SourceTreeBuilder::entryName(const Bytes& name) {
  if (dirs_.empty()) throw std::logic_error("SourceTreeBuilder: entry name outside a directory");
  // A copy, so that a name sliced out of a large input chunk does not keep that chunk alive.
  dirs_.back().pending = ShortBytes(name.view());
}

void SourceTreeBuilder::endDir() {
  if (dirs_.empty()) throw std::logic_error("SourceTreeBuilder: end of a directory never begun");
  // The entries are moved out before pop_back destroys their frame, and the frame is gone before
  // finish runs, so that finish files this directory in its parent and not in itself.
  SourceDir d{std::move(dirs_.back().entries)};
  dirs_.pop_back();
  finish(std::move(d));
}

void SourceTreeBuilder::beginFile(SourcePerm perm, std::optional<std::int64_t>) {
  // A set permission also marks that a file is open: fileChunk, endFile and result test it.
  filePerm_ = perm;
  fileChunks_.clear();
}

void SourceTreeBuilder::fileChunk(const Bytes& piece) {
  if (!filePerm_) throw std::logic_error("SourceTreeBuilder: contents outside a file");
  if (!piece.empty()) fileChunks_.push_back(piece);
}

void SourceTreeBuilder::endFile() {
  if (!filePerm_) throw std::logic_error("SourceTreeBuilder: end of a file never begun");
  SourceFile f{*filePerm_, LazyBytes::fromChunks(std::move(fileChunks_))};
  // Closes the file before the tree is filed, so that result can succeed after a root that is a
  // single file.
  filePerm_.reset();
  fileChunks_.clear();
  finish(std::move(f));
}

void SourceTreeBuilder::symLink(const Bytes& target) { finish(SymLink{ShortBytes(target.view())}); }

// Complete means that a root was delivered and no directory or file is still open. The caller gets
// a copy and the builder keeps its tree.
SourceTree SourceTreeBuilder::result() const {
  if (!done_ || !dirs_.empty() || filePerm_) throw std::logic_error("SourceTreeBuilder: walk not complete");
  return *done_;
}

}  // namespace zarn::vorl
