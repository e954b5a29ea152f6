// Bridges between source tree visitors and tree sinks.
//
// GCC 12 reports a use of an uninitialised variant index inside the framework's generic build
// of a sum when it is instantiated for SourceTree (buildSourceTreeHylo); the index is always set
// before it is read, so the warning is silenced for this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "src/Data/VORL/SourceTreeHylo.hpp"

#include <stdexcept>
#include <variant>
#include <vector>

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

Cont passOn() {
  return [](Box b) { return pure(std::move(b)); };
}

Step<Box> effect(Fn<void()> f) {
  return [f = std::move(f)] {
    f();
    return Box();
  };
}

SourceTree_DefaultHylo<Box> boxedSinkVisitor(const Sink& sink);

FreeHylo<DefaultHylo1Of<DirNode>, Box> dirVisitor(const Sink& sink) {
  using Entries = codec::Map_Hylo<ShortBytes, SourceTree, Box>;
  Entries map{
      [sink](std::int64_t n) { return effect([sink, n] { sink->beginDir(n); }); },
      [sink](Box s) {
        codec::SimpleHylo<ShortBytes, Box> name{
            [sink](ShortBytes n) { return effect([sink, n] { sink->entryName(n.toBytes()); }); }};
        (void)s;
        return mkFreeHylo<DefaultHyloOf<ShortBytes>, Box>(std::move(name), passOn());
      },
      [sink](Box) {
        using Layer = SourceTree_DefaultHylo<Box>;
        return FreeHylo<DefaultHyloOf<SourceTree>, Box>{
            codec::Lazy<Layer>::deferred([sink] { return boxedSinkVisitor(sink); }), passOn()};
      },
      [sink](Box) { return effect([sink] { sink->endDir(); }); }};
  auto field = mkFreeHylo<DefaultHyloOf<SourceEntries>, Box>(std::move(map), passOn());
  auto selector = mkFreeHylo<DefaultHylo1Of<K1<SourceEntries>>, Box>(std::move(field), passOn());
  return mkFreeHylo<DefaultHylo1Of<DirNode>, Box>(
      mkFreeHylo<DefaultHylo1Of<M1<MetaS, K1<SourceEntries>>>, Box>(std::move(selector), passOn()),
      passOn());
}

FreeHylo<DefaultHylo1Of<FileNode>, Box> fileVisitor(const Sink& sink) {
  using Pair = codec::Pair_Hylo<PermField, ContentsField, Box>;
  Pair pair{
      pure(Box()),
      [](Box) {
        // The permission goes on as the pair's state, to be sent with the start of the contents.
        codec::SimpleHylo<SourcePerm, Box> leaf{[](SourcePerm p) { return pure(Box(p)); }};
        auto field = mkFreeHylo<DefaultHyloOf<SourcePerm>, Box>(std::move(leaf), passOn());
        auto selector = mkFreeHylo<DefaultHylo1Of<K1<SourcePerm>>, Box>(std::move(field), passOn());
        return mkFreeHylo<DefaultHylo1Of<PermField>, Box>(std::move(selector), passOn());
      },
      [sink](Box perm) {
        SourcePerm p = perm.get<SourcePerm>();
        codec::LBS_Hylo<Box> contents{
            [sink, p](std::optional<std::int64_t> n) { return effect([sink, p, n] { sink->beginFile(p, n); }); },
            [sink](Box s, Bytes piece) -> Step<Box> {
              return [sink, s = std::move(s), piece]() mutable {
                if (!piece.empty()) sink->fileChunk(piece);
                return std::move(s);
              };
            },
            [sink](Box) { return effect([sink] { sink->endFile(); }); }};
        auto field = mkFreeHylo<DefaultHyloOf<LazyBytes>, Box>(std::move(contents), passOn());
        auto selector = mkFreeHylo<DefaultHylo1Of<K1<LazyBytes>>, Box>(std::move(field), passOn());
        return mkFreeHylo<DefaultHylo1Of<ContentsField>, Box>(std::move(selector), passOn());
      }};
  auto ctor = mkFreeHylo<DefaultHylo1Of<codec::Prod<PermField, ContentsField>>, Box>(std::move(pair), passOn());
  return mkFreeHylo<DefaultHylo1Of<FileNode>, Box>(std::move(ctor), passOn());
}

FreeHylo<DefaultHylo1Of<LinkNode>, Box> linkVisitor(const Sink& sink) {
  codec::SimpleHylo<ShortBytes, Box> leaf{
      [sink](ShortBytes t) { return effect([sink, t] { sink->symLink(t.toBytes()); }); }};
  auto field = mkFreeHylo<DefaultHyloOf<ShortBytes>, Box>(std::move(leaf), passOn());
  auto selector = mkFreeHylo<DefaultHylo1Of<K1<ShortBytes>>, Box>(std::move(field), passOn());
  return mkFreeHylo<DefaultHylo1Of<LinkNode>, Box>(
      mkFreeHylo<DefaultHylo1Of<M1<MetaS, K1<ShortBytes>>>, Box>(std::move(selector), passOn()),
      passOn());
}

SourceTree_DefaultHylo<Box> boxedSinkVisitor(const Sink& sink) {
  codec::Union_Hylo<FileNode, LinkNode, Box> inner{pure(Box()), [sink](Box) { return fileVisitor(sink); },
                                                   pure(Box()), [sink](Box) { return linkVisitor(sink); }};
  codec::Union_Hylo<DirNode, FileOrLink, Box> outer{
      pure(Box()), [sink](Box) { return dirVisitor(sink); }, pure(Box()), [inner](Box) {
        return mkFreeHylo<DefaultHylo1Of<FileOrLink>, Box>(inner, passOn());
      }};
  auto datatype = mkFreeHylo<DefaultHylo1Of<Alternatives>, Box>(std::move(outer), passOn());
  return mkFreeHylo<DefaultHylo1Of<TreeRep>, Box>(std::move(datatype), passOn());
}

}  // namespace

SourceTree_DefaultHylo<SourceTree> buildSourceTreeHylo() { return codec::buildHylo<SourceTree>(); }

SourceTree_DefaultHylo<Unit> sinkVisitor(std::shared_ptr<SourceTreeSink> sink) {
  auto v = boxedSinkVisitor(sink);
  // The sink is kept alive by the visitor for as long as the visitor lives.
  return SourceTree_DefaultHylo<Unit>{v.layer, [sink](Box) { return pure(Unit{}); }};
}

// ---------------------------------------------------------------------------------------------

struct SourceTreeVisitorDriver::State {
  struct Dir {
    codec::Map_Hylo<ShortBytes, SourceTree, Box> map;
    Box state;
    Cont valueCont;
    std::vector<Cont> conts;
  };
  struct File {
    codec::LBS_Hylo<Box> contents;
    Box state;
    std::vector<Cont> conts;
  };
  std::vector<std::variant<Dir, File>> open;
  std::optional<SourceTree_DefaultHylo<Box>> next;  // the visitor of the node that comes next
  std::optional<Box> result;

  SourceTree_DefaultHylo<Box> takeNext() {
    if (!next) throw std::logic_error("SourceTreeVisitorDriver: a node where none is expected");
    SourceTree_DefaultHylo<Box> v = std::move(*next);
    next.reset();
    return v;
  }

  // A finished node: its continuations innermost first, then on to its directory's entry.
  void finish(Box r, const std::vector<Cont>& conts) {
    for (auto it = conts.rbegin(); it != conts.rend(); ++it) r = (*it)(std::move(r))();
    if (open.empty()) {
      result = std::move(r);
      return;
    }
    Dir* d = std::get_if<Dir>(&open.back());
    if (d == nullptr) throw std::logic_error("SourceTreeVisitorDriver: a node inside a file");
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
  conts.push_back(v.continuation);
  const auto& datatype = v.layer.get();
  conts.push_back(datatype.continuation);
  return datatype.layer.get();
}

// The right side of the outer choice, down to the inner choice (file or link).
InnerChoice openInner(const SourceTree_DefaultHylo<Box>& v, std::vector<Cont>& conts) {
  OuterChoice outer = openOuter(v, conts);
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
  return field.layer.get();
}

}  // namespace

void SourceTreeVisitorDriver::beginDir(std::int64_t count) {
  std::vector<Cont> conts;
  auto v = state_->takeNext();
  OuterChoice choice = openOuter(v, conts);
  auto map = openSingleField(choice.left(choice.leftBegin()), conts);
  State::Dir d{std::move(map), Box(), Cont(), std::move(conts)};
  d.state = d.map.begin(count)();
  state_->open.emplace_back(std::move(d));
}

void SourceTreeVisitorDriver::entryName(const Bytes& name) {
  State::Dir* d = state_->open.empty() ? nullptr : std::get_if<State::Dir>(&state_->open.back());
  if (d == nullptr || state_->next) throw std::logic_error("SourceTreeVisitorDriver: entry name out of place");
  auto key = d->map.key(std::move(d->state));
  Box r = key.layer.get().callback(ShortBytes(name.view()))();
  Box t = key.continuation(std::move(r))();
  auto value = d->map.value(std::move(t));
  d->valueCont = value.continuation;
  state_->next = value.layer.get();
}

void SourceTreeVisitorDriver::endDir() {
  State::Dir* d = state_->open.empty() ? nullptr : std::get_if<State::Dir>(&state_->open.back());
  if (d == nullptr || state_->next) throw std::logic_error("SourceTreeVisitorDriver: end of directory out of place");
  Box r = d->map.end(std::move(d->state))();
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
  State::File f{field.layer.get(), Box(), std::move(conts)};
  f.state = f.contents.begin(length)();
  state_->open.emplace_back(std::move(f));
}

void SourceTreeVisitorDriver::fileChunk(const Bytes& piece) {
  State::File* f = state_->open.empty() ? nullptr : std::get_if<State::File>(&state_->open.back());
  if (f == nullptr) throw std::logic_error("SourceTreeVisitorDriver: contents outside a file");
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
  return *state_->result;
}

// ---------------------------------------------------------------------------------------------

SourceTree_DefaultHylo<Unit> writeSourceTree(std::string_view root) {
  return sinkVisitor(std::make_shared<SourceTreeWriter>(std::string(root)));
}

SourceTree_DefaultHylo<Unit> writeSourceTreeAt(std::string_view root) {
  return sinkVisitor(std::make_shared<SourceTreeWriter>(textPathBytes(root)));
}

SourceTree_DefaultHylo<Unit> sourceTreeEncoderFor(Fn<Step<Unit>(Bytes)> consumer) {
  return sinkVisitor(std::make_shared<SourceTreeEncoder>([consumer](const Bytes& b) { consumer(b)(); }));
}

}  // namespace zarn::vorl
