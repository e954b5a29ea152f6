// Bridges between source tree visitors and tree sinks.
#include "src/Data/VORL/SourceTreeHylo.hpp"

#include <stdexcept>
#include <variant>
#include <vector>

#include "codec/CompiledImpl.hpp"
#include "src/Data/VORL/SourceTreeCodec.hpp"
#include "src/Data/VORL/SourceTreeDisk.hpp"
#include "src/Data/VORL/SourceTreeWrite.hpp"

namespace zarn::vorl {

using codec::Box;
using codec::DefaultHylo1Of;
using codec::DefaultHyloOf;
using codec::FreeHylo;
using codec::Fn;
using codec::mkFreeHylo;
using codec::pure;
using codec::Step;
using codec::Unit;
using namespace source_tree_rep;

namespace {

using Sink = std::shared_ptr<SourceTreeSink>;
using Cont = Fn<Step<Box>(Box)>;

// The continuation of a layer with nothing to add: the box goes on unchanged, so a value made by a
// leaf reaches whoever reads it through any number of such layers.
Cont passOn() {
  return [](Box b) { return pure(std::move(b)); };
}

// Wraps an action as a step with an empty box as its result. The action runs when the step is
// performed, not when it is made, so building a visitor out of these sends nothing to the sink.
Step<Box> effect(Fn<void()> f) {
  return [f = std::move(f)] {
    f();
    return Box();
  };
}

// Every layer of a sink visitor, built once per sink: the callbacks refer to this record, which
// the visitor's outermost continuation keeps alive (so sub-visitors are used only while the
// visitor they came from lives, as every driver does).
struct SinkVisitors {
  // Owns the sink for as long as this record lives; the callbacks hold only a raw pointer to it.
  Sink sink;
  SourceTree_DefaultHylo<Box> tree;
  FreeHylo<DefaultHylo1Of<DirNode>, Box> dir;
  FreeHylo<DefaultHylo1Of<FileOrLink>, Box> fileOrLink;
  FreeHylo<DefaultHylo1Of<FileNode>, Box> file;
  FreeHylo<DefaultHylo1Of<LinkNode>, Box> link;
  FreeHylo<DefaultHyloOf<ShortBytes>, Box> name;
  FreeHylo<DefaultHyloOf<SourceTree>, Box> entry;
  FreeHylo<DefaultHylo1Of<PermField>, Box> perm;
  // The permission's numeric value is the index, so the two values have to be 0 and 1.
  FreeHylo<DefaultHylo1Of<ContentsField>, Box> contents[2];  // by SourcePerm

  // The callbacks keep this object's address, so it must stay where it was built: no copying or
  // moving after construction.
  explicit SinkVisitors(Sink s);
};

// Fills the layers from the leaves outwards. Callbacks fetch sub-visitors through `self` when they
// are called, not here, so `dir` can refer to `entry`, which is assigned last. That late lookup is
// also what closes the circle from directory to entry to tree and back to directory. A shared
// pointer in place of `self` would make the record own itself and never be freed.
SinkVisitors::SinkVisitors(Sink s) : sink(std::move(s)) {
  SourceTreeSink* out = sink.get();
  SinkVisitors* self = this;

  codec::SimpleHylo<ShortBytes, Box> nameLeaf{
      [out](ShortBytes n) { return effect([out, n] { out->entryName(n.toBytes()); }); }};
  name = mkFreeHylo<DefaultHyloOf<ShortBytes>, Box>(std::move(nameLeaf), passOn());
  // The sink keeps its own state, so the box passed along between entries carries nothing and each
  // callback ignores it.
  codec::Map_Hylo<ShortBytes, SourceTree, Box> map{
      [out](std::int64_t n) { return effect([out, n] { out->beginDir(n); }); },
      [self](Box) { return self->name; },
      [self](Box) { return self->entry; },
      [out](Box) { return effect([out] { out->endDir(); }); }};
  // The field, selector, constructor and alternative layers go around the map one by one,
  // innermost first. Their order has to match the nest of types in DirNode.
  auto dirField = mkFreeHylo<DefaultHyloOf<SourceEntries>, Box>(std::move(map), passOn());
  auto dirSelector = mkFreeHylo<DefaultHylo1Of<K1<SourceEntries>>, Box>(std::move(dirField), passOn());
  dir = mkFreeHylo<DefaultHylo1Of<DirNode>, Box>(
      mkFreeHylo<DefaultHylo1Of<M1<MetaS, K1<SourceEntries>>>, Box>(std::move(dirSelector), passOn()), passOn());

  // The permission goes on as the pair's state, to be sent with the start of the contents.
  codec::SimpleHylo<SourcePerm, Box> permLeaf{[](SourcePerm p) { return pure(Box(p)); }};
  auto permField = mkFreeHylo<DefaultHyloOf<SourcePerm>, Box>(std::move(permLeaf), passOn());
  auto permSelector = mkFreeHylo<DefaultHylo1Of<K1<SourcePerm>>, Box>(std::move(permField), passOn());
  perm = mkFreeHylo<DefaultHylo1Of<PermField>, Box>(std::move(permSelector), passOn());
  // When contents begin, the callback is told only the length. The permission is therefore fixed
  // beforehand in one contents visitor for each value, and the pair below chooses between the two.
  for (SourcePerm p : {SourcePerm::Executable, SourcePerm::Data}) {
    codec::LBS_Hylo<Box> lbs{
        [out, p](std::optional<std::int64_t> n) { return effect([out, p, n] { out->beginFile(p, n); }); },
        [out](Box st, Bytes piece) -> Step<Box> {
          // The state is moved out of the step when it runs, so one such step is good for one run.
          return [out, st = std::move(st), piece]() mutable {
            // Sinks get no empty pieces from here: a file whose only chunk is empty arrives as
            // beginFile followed directly by endFile.
            if (!piece.empty()) out->fileChunk(piece);
            return std::move(st);
          };
        },
        [out](Box) { return effect([out] { out->endFile(); }); }};
    auto field = mkFreeHylo<DefaultHyloOf<LazyBytes>, Box>(std::move(lbs), passOn());
    auto selector = mkFreeHylo<DefaultHylo1Of<K1<LazyBytes>>, Box>(std::move(field), passOn());
    contents[static_cast<int>(p)] = mkFreeHylo<DefaultHylo1Of<ContentsField>, Box>(std::move(selector), passOn());
  }
  // The left side's result becomes the right side's state: for an executable file the leaf boxes
  // SourcePerm::Executable, the layers of `perm` pass it on untouched, and the right side reads it
  // back to pick the contents visitor. A permission layer that returned another box would break
  // the `get` here.
  codec::Pair_Hylo<PermField, ContentsField, Box> pair{
      pure(Box()), [self](Box) { return self->perm; },
      [self](Box p) { return self->contents[static_cast<int>(p.get<SourcePerm>())]; }};
  file = mkFreeHylo<DefaultHylo1Of<FileNode>, Box>(
      mkFreeHylo<DefaultHylo1Of<codec::Prod<PermField, ContentsField>>, Box>(std::move(pair), passOn()), passOn());

  codec::SimpleHylo<ShortBytes, Box> targetLeaf{
      [out](ShortBytes t) { return effect([out, t] { out->symLink(t.toBytes()); }); }};
  auto linkField = mkFreeHylo<DefaultHyloOf<ShortBytes>, Box>(std::move(targetLeaf), passOn());
  auto linkSelector = mkFreeHylo<DefaultHylo1Of<K1<ShortBytes>>, Box>(std::move(linkField), passOn());
  link = mkFreeHylo<DefaultHylo1Of<LinkNode>, Box>(
      mkFreeHylo<DefaultHylo1Of<M1<MetaS, K1<ShortBytes>>>, Box>(std::move(linkSelector), passOn()), passOn());

  codec::Union_Hylo<FileNode, LinkNode, Box> inner{pure(Box()), [self](Box) { return self->file; },
                                                   pure(Box()), [self](Box) { return self->link; }};
  fileOrLink = mkFreeHylo<DefaultHylo1Of<FileOrLink>, Box>(std::move(inner), passOn());
  codec::Union_Hylo<DirNode, FileOrLink, Box> outer{pure(Box()), [self](Box) { return self->dir; },
                                                    pure(Box()), [self](Box) { return self->fileOrLink; }};
  auto datatype = mkFreeHylo<DefaultHylo1Of<Alternatives>, Box>(std::move(outer), passOn());
  tree = mkFreeHylo<DefaultHylo1Of<TreeRep>, Box>(std::move(datatype), passOn());
  // Has to come after `tree` is assigned, since it is made from the value `tree` has at this
  // point.
  entry = FreeHylo<DefaultHyloOf<SourceTree>, Box>{codec::Lazy<SourceTree_DefaultHylo<Box>>::ready(tree), passOn()};
}

}  // namespace

SourceTree_DefaultHylo<SourceTree> buildSourceTreeHylo() { return codec::buildHylo<SourceTree>(); }

// Takes over the layers of the boxed tree visitor but puts its own last continuation in place of
// the tree's. Nothing is lost by that, as the replaced one only passes its box on.
SourceTree_DefaultHylo<Unit> sinkVisitor(std::shared_ptr<SourceTreeSink> sink) {
  auto layers = std::make_shared<SinkVisitors>(std::move(sink));
  return SourceTree_DefaultHylo<Unit>{layers->tree.layer, [layers](Box) { return pure(Unit{}); }};
}

// ---------------------------------------------------------------------------------------------

struct SourceTreeVisitorDriver::State {
  // A directory whose end has not come yet. `state` is the map visitor's running state: it goes
  // into the key callback of an entry and comes back from `valueCont` once that entry's tree is
  // finished.
  struct Dir {
    codec::Map_Hylo<ShortBytes, SourceTree, Box> map;
    Box state;
    // Set by entryName and called by finish; empty until the first entry is named.
    Cont valueCont;
    // Outermost first, the order in which the layers are opened; finish runs them from the back.
    std::vector<Cont> conts;
  };
  struct File {
    codec::LBS_Hylo<Box> contents;
    Box state;
    std::vector<Cont> conts;
  };
  // The path from the root to the current node, innermost last. A file can only be the last
  // element: while it is open `next` is empty, so no other node can begin.
  std::vector<std::variant<Dir, File>> open;
  // Filled by the constructor for the root and by entryName for each entry, and emptied when the
  // node begins. A second root, or two nodes after one name, thus finds it empty.
  std::optional<SourceTree_DefaultHylo<Box>> next;  // the visitor of the node that comes next
  std::optional<Box> result;

  // Hands the visitor out once. Clearing `next` explicitly matters because a moved-from optional
  // still counts as holding a value.
  SourceTree_DefaultHylo<Box> takeNext() {
    if (!next) throw std::logic_error("SourceTreeVisitorDriver: a node where none is expected");
    SourceTree_DefaultHylo<Box> v = std::move(*next);
    next.reset();
    return v;
  }

  // A finished node: its continuations innermost first, then on to its directory's entry.
  void finish(Box r, const std::vector<Cont>& conts) {
    // For a link the list is tree, datatype, right side, alternative, constructor, selector,
    // field; walked backwards, the field's continuation runs first and the tree's last, each
    // getting the box the one before returned.
    for (auto it = conts.rbegin(); it != conts.rend(); ++it) r = (*it)(std::move(r))();
    // An empty stack means this node was the root. Callers must therefore have popped their own
    // node already, or the result would be handed to the node that has just ended.
    if (open.empty()) {
      result = std::move(r);
      return;
    }
    Dir* d = std::get_if<Dir>(&open.back());
    if (d == nullptr) throw std::logic_error("SourceTreeVisitorDriver: a node inside a file");
    // The entry's value continuation turns the finished sub-tree into the map state from which the
    // next key, or the end of the directory, goes on.
    d->state = d->valueCont(std::move(r))();
  }
};

SourceTreeVisitorDriver::SourceTreeVisitorDriver(SourceTree_DefaultHylo<Box> visitor)
    : state_(std::make_unique<State>()) {
  state_->next = std::move(visitor);
}

SourceTreeVisitorDriver::~SourceTreeVisitorDriver() = default;

namespace {

using OuterChoice = codec::Union_Hylo<DirNode, FileOrLink, Box>;
using InnerChoice = codec::Union_Hylo<FileNode, LinkNode, Box>;

// Opens a node's visitor down to its outer choice, keeping the continuations on the way.
OuterChoice openOuter(const SourceTree_DefaultHylo<Box>& v, std::vector<Cont>& conts) {
  // The continuations are copied out, as they are needed long after `v`, a local of the caller, is
  // gone.
  conts.push_back(v.continuation);
  const auto& datatype = v.layer.get();
  conts.push_back(datatype.continuation);
  return datatype.layer.get();
}

// The right side of the outer choice, down to the inner choice (file or link).
InnerChoice openInner(const SourceTree_DefaultHylo<Box>& v, std::vector<Cont>& conts) {
  OuterChoice outer = openOuter(v, conts);
  // Performs the begin step of the right side and gives its state to the right callback; the
  // callbacks of the left side are not touched.
  auto rest = outer.right(outer.rightBegin());
  conts.push_back(rest.continuation);
  return rest.layer.get();
}

// An alternative of one field: its step, constructor, selector and field layers, down to the
// field's own visitor.
template <class AltStep>
auto openSingleField(const AltStep& alt, std::vector<Cont>& conts) {
  conts.push_back(alt.continuation);
  const auto& ctor = alt.layer.get();
  conts.push_back(ctor.continuation);
  const auto& selector = ctor.layer.get();
  conts.push_back(selector.continuation);
  const auto& field = selector.layer.get();
  conts.push_back(field.continuation);
  // Returned by value, since `alt` is a temporary in the callers and its layers die with it.
  return field.layer.get();
}

}  // namespace

void SourceTreeVisitorDriver::beginDir(std::int64_t count) {
  std::vector<Cont> conts;
  auto v = state_->takeNext();
  OuterChoice choice = openOuter(v, conts);
  auto map = openSingleField(choice.left(choice.leftBegin()), conts);
  State::Dir d{std::move(map), Box(), Cont(), std::move(conts)};
  // The begin step runs at once and supplies the state for the first key. `count` is only passed
  // on, not compared with the entries that follow.
  d.state = d.map.begin(count)();
  state_->open.emplace_back(std::move(d));
}

void SourceTreeVisitorDriver::entryName(const Bytes& name) {
  State::Dir* d = state_->open.empty() ? nullptr : std::get_if<State::Dir>(&state_->open.back());
  // A filled `next` here means that the previous name is still waiting for its tree.
  if (d == nullptr || state_->next) throw std::logic_error("SourceTreeVisitorDriver: entry name out of place");
  // The key is visited to its end, leaf and then continuation, before the value visitor is asked
  // for, because that one starts from the key's result.
  auto key = d->map.key(std::move(d->state));
  Box r = key.layer.get().callback(ShortBytes(name.view()))();
  Box t = key.continuation(std::move(r))();
  auto value = d->map.value(std::move(t));
  d->valueCont = value.continuation;
  // The entry's visitor is fetched from its lazy layer only now, so a visitor that contains itself
  // unfolds one level for each level of the tree.
  state_->next = value.layer.get();
}

void SourceTreeVisitorDriver::endDir() {
  State::Dir* d = state_->open.empty() ? nullptr : std::get_if<State::Dir>(&state_->open.back());
  if (d == nullptr || state_->next) throw std::logic_error("SourceTreeVisitorDriver: end of directory out of place");
  Box r = d->map.end(std::move(d->state))();
  // Moved out first because pop_back destroys the directory `d` points to; the pop in turn has to
  // precede finish, which looks for the parent on top of the stack.
  std::vector<Cont> conts = std::move(d->conts);
  state_->open.pop_back();
  state_->finish(std::move(r), conts);
}

void SourceTreeVisitorDriver::beginFile(SourcePerm perm, std::optional<std::int64_t> length) {
  std::vector<Cont> conts;
  auto v = state_->takeNext();
  InnerChoice inner = openInner(v, conts);
  auto alt = inner.left(inner.leftBegin());
  conts.push_back(alt.continuation);
  const auto& ctor = alt.layer.get();
  conts.push_back(ctor.continuation);
  const auto& pair = ctor.layer.get();
  // The permission: its leaf and three continuations complete before the contents begin.
  auto first = pair.left(pair.begin());
  const auto& permSelector = first.layer.get();
  const auto& permField = permSelector.layer.get();
  Box p = permField.layer.get().callback(perm)();
  p = permField.continuation(std::move(p))();
  p = permSelector.continuation(std::move(p))();
  Box t = first.continuation(std::move(p))();
  auto second = pair.right(std::move(t));
  conts.push_back(second.continuation);
  const auto& selector = second.layer.get();
  conts.push_back(selector.continuation);
  const auto& field = selector.layer.get();
  conts.push_back(field.continuation);
  // Eight continuations are kept here: tree, datatype, right side, alternative, constructor, then
  // the contents' step, selector and field. The permission's three are not among them, having run
  // above.
  State::File f{field.layer.get(), Box(), std::move(conts)};
  f.state = f.contents.begin(length)();
  state_->open.emplace_back(std::move(f));
}

void SourceTreeVisitorDriver::fileChunk(const Bytes& piece) {
  State::File* f = state_->open.empty() ? nullptr : std::get_if<State::File>(&state_->open.back());
  if (f == nullptr) throw std::logic_error("SourceTreeVisitorDriver: contents outside a file");
  // Each piece is performed as it arrives, and the state it returns feeds the next one; pieces are
  // not collected.
  f->state = f->contents.chunk(std::move(f->state), piece)();
}

void SourceTreeVisitorDriver::endFile() {
  State::File* f = state_->open.empty() ? nullptr : std::get_if<State::File>(&state_->open.back());
  if (f == nullptr) throw std::logic_error("SourceTreeVisitorDriver: end of a file never begun");
  Box r = f->contents.end(std::move(f->state))();
  std::vector<Cont> conts = std::move(f->conts);
  state_->open.pop_back();
  state_->finish(std::move(r), conts);
}

// A link has no events of its own after this one, so it is opened, visited and finished in one go
// without ever being on the stack.
void SourceTreeVisitorDriver::symLink(const Bytes& target) {
  std::vector<Cont> conts;
  auto v = state_->takeNext();
  InnerChoice inner = openInner(v, conts);
  auto leaf = openSingleField(inner.right(inner.rightBegin()), conts);
  Box r = leaf.callback(ShortBytes(target.view()))();
  state_->finish(std::move(r), conts);
}

Box SourceTreeVisitorDriver::result() {
  if (!state_->result || !state_->open.empty())
    throw std::logic_error("SourceTreeVisitorDriver: walk not complete");
  // A copy is returned and the stored result stays, so it can be asked for again.
  return *state_->result;
}

// ---------------------------------------------------------------------------------------------

SourceTree_DefaultHylo<Unit> writeSourceTree(std::string_view root) {
  return sinkVisitor(std::make_shared<SourceTreeWriter>(std::string(root)));
}

// Differs from writeSourceTree only in the root, which is converted from text by textPathBytes
// instead of being used byte for byte.
SourceTree_DefaultHylo<Unit> writeSourceTreeAt(std::string_view root) {
  return sinkVisitor(std::make_shared<SourceTreeWriter>(textPathBytes(root)));
}

SourceTree_DefaultHylo<Unit> sourceTreeEncoderFor(Fn<Step<Unit>(Bytes)> consumer) {
  // The first call makes the consumer's step and the second performs it, before the encoder goes
  // on to its next piece.
  return sinkVisitor(std::make_shared<SourceTreeEncoder>([consumer](const Bytes& b) { consumer(b)(); }));
}

}  // namespace zarn::vorl

ZARN_COMPILED_CODEC_PERFORM(zarn::vorl::SourceTree)
ZARN_COMPILED_CODEC_HOIST(zarn::vorl::SourceTree)
ZARN_COMPILED_CODEC_BUILD(zarn::vorl::SourceTree)
