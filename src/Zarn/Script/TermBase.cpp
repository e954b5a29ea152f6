#include "src/Zarn/Script/TermBase.hpp"

#include <cstddef>
#include <limits>
#include <mutex>

#include "src/Zarn/Script/BuiltinsArith.hpp"
#include <unordered_map>

namespace zarn::script {

// An integer or a text atom fits a term node of 48 bytes: no kind held in place outgrows a text.
static_assert(sizeof(Atom) <= sizeof(std::string) + sizeof(std::size_t));

namespace {

// The texts holding a NUL that labels were made of, each behind a mark of its own: a NUL (so
// that the label reads as empty up to it) followed by the pointer to the interned text. Never
// destroyed, so that labels held by static objects stay readable while the process exits.
struct NulLabel {
  char nul = '\0';
  std::string_view text;
};
struct NulLabels {
  std::mutex lock;
  std::unordered_map<std::string_view, const NulLabel*> byText;
  std::unordered_map<const char*, const NulLabel*> byMark;
};
NulLabels& nulLabels() {
  static NulLabels* labels = new NulLabels;
  return *labels;
}

}  // namespace

const char* AnnotationLabel::interned(std::string_view text) {
  std::string_view kept = internedText(text);
  if (kept.find('\0') == std::string_view::npos) return kept.empty() ? "" : kept.data();
  NulLabels& labels = nulLabels();
  std::lock_guard<std::mutex> guard(labels.lock);
  auto found = labels.byText.find(kept);
  if (found != labels.byText.end()) return &found->second->nul;
  auto* mark = new NulLabel{'\0', kept};
  labels.byText.emplace(kept, mark);
  labels.byMark.emplace(&mark->nul, mark);
  return &mark->nul;
}

std::string_view AnnotationLabel::markedText(const char* text) noexcept {
  NulLabels& labels = nulLabels();
  std::lock_guard<std::mutex> guard(labels.lock);
  auto found = labels.byMark.find(text);
  return found == labels.byMark.end() ? std::string_view() : found->second->text;
}

const std::vector<std::pair<std::string, SystemName>>& systemNamesTable() {
  static const std::vector<std::pair<std::string, SystemName>> table = {
      {"linux-x86-64", SystemName::Linux_X86_64},
      {"linux-arm-64", SystemName::Linux_ARM64},
      {"all", SystemName::AnySystem},
  };
  return table;
}

std::optional<SystemName> lookupSystemName(std::string_view name) {
  for (const auto& [text, system] : systemNamesTable())
    if (text == name) return system;
  return std::nullopt;
}

Trace flattenTrace(const Annotations& annotations, const Trace& rest) {
  if (annotations.empty()) return rest;
  // Built from the back, onto `rest`.
  Trace t = rest;
  annotations.forEachFromLast([&t](const Annotation& a) {
    t = Trace::cons(TraceEntry{a.label, a.span.first, a.span.second}, std::move(t));
  });
  return t;
}

TermError mkTermError(const Annotations& annotations, const TermError& error) {
  return TermError{error.depth, flattenTrace(annotations, error.trace), error.shape};
}

const TermError& deeperError(const TermError& first, const TermError& second) {
  return second.depth > first.depth ? second : first;
}

TermNode TermNode::taggedToFill(const std::string& tag, TagArgs*& args) {
  // The tag copied in, the arguments made empty where they are held.
  auto* box = new Box<Tagged>(kindOf<Tagged>(), tag);
  args = &box->value.args;
  return TermNode(static_cast<const Shared*>(box));
}

namespace {

// The room for the block of a term's handle made by Term::placedIn inside a block of another
// object's: the shared pointer's two counts behind its table of virtual functions, then the layer.
constexpr std::size_t kHandleRoom = 2 * sizeof(void*) + sizeof(TermLayer);

// Where the handle of the next term made in a block of its own is to be made. A shared pointer
// asks its allocator for a block of its own type without saying what for, and an allocator
// holding the place would be kept in the block, a word more per value: the maker puts the place
// here just before, on its own thread, and the allocator takes it.
constinit thread_local void* nextHandleRoom = nullptr;

// Hands out the handle room of a block, once, and takes it back by calling `handleGone`, which
// lets go of the handle's hold on the block.
template <class T, void (*handleGone)(void*)>
struct RoomHandleAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = RoomHandleAllocator<U, handleGone>;
  };
  RoomHandleAllocator() = default;
  template <class U>
  RoomHandleAllocator(const RoomHandleAllocator<U, handleGone>&) noexcept {}
  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= kHandleRoom && alignof(T) <= alignof(void*), "a term's block fits the room kept for it");
    if (n != 1 || !nextHandleRoom) throw std::bad_alloc();
    return static_cast<T*>(std::exchange(nextHandleRoom, nullptr));
  }
  void deallocate(T* p, std::size_t) noexcept { handleGone(p); }
  friend bool operator==(const RoomHandleAllocator&, const RoomHandleAllocator&) noexcept { return true; }
};

// The block of a term made by annotatedTerm: the first node of its annotations, then the
// handle's room. The node holds a second count for the handle, which the handle lets go of when
// it is done with its room; the node frees the block when its last count goes.
constexpr std::size_t kAnnotatedHandleAt =
    (Annotations::nodeSize() + alignof(void*) - 1) / alignof(void*) * alignof(void*);

void annotatedHandleGone(void* handle) noexcept {
  Annotations::dropPlaced(static_cast<unsigned char*>(handle) - kAnnotatedHandleAt);
}

}  // namespace

Term annotatedTerm(const Annotation& head, const Annotations& tail, const TermNode& node) {
  auto* block = static_cast<unsigned char*>(::operator new(kAnnotatedHandleAt + kHandleRoom));
  Annotations annotations = Annotations::placedCons(block, kAnnotatedHandleAt + kHandleRoom, head, tail);
  nextHandleRoom = block + kAnnotatedHandleAt;
  return Term::placedIn(RoomHandleAllocator<TermLayer, annotatedHandleGone>{}, TermLayer{std::move(annotations), node});
}

// The block of a tagged term made by taggedTermToFill: the node's payload, then the handle's room.
// The payload holds a second count for the handle, which the handle lets go of when it is done
// with its room; the payload frees the block when its last count goes.
void TermNode::taggedHandleGone(void* handle) noexcept {
  const auto* p = reinterpret_cast<const Shared*>(static_cast<unsigned char*>(handle) - sizeof(Box<Tagged>));
  if (p->count_.release()) destroy(p);
}

Term TermNode::taggedTermToFill(Annotations annotations, const std::string& tag, TagArgs*& args) {
  static_assert(sizeof(Box<Tagged>) % alignof(void*) == 0);
  auto* block = static_cast<unsigned char*>(::operator new(sizeof(Box<Tagged>) + kHandleRoom));
  auto* box = new (block) Box<Tagged>(kindOf<Tagged>(), tag, /*placed=*/true, 0, 2);
  args = &box->value.args;
  nextHandleRoom = block + sizeof(Box<Tagged>);
  return Term::placedIn(RoomHandleAllocator<TermLayer, taggedHandleGone>{},
                        TermLayer{std::move(annotations), TermNode(static_cast<const Shared*>(box))});
}

void TermNode::destroy(const Shared* p) noexcept {
  switch (p->freeAs_) {
    case 0: delete static_cast<const Box<Function>*>(p); break;
    case 1: delete static_cast<const Box<PerSystem>*>(p); break;
    case 2: delete static_cast<const Box<Dict>*>(p); break;
    case 3: delete static_cast<const Box<Tagged>*>(p); break;
    case 4: delete static_cast<const Box<List>*>(p); break;
    case 5: delete static_cast<const Box<Atom>*>(p); break;
    case 6: delete static_cast<const Box<TThunk>*>(p); break;
    case 7: delete static_cast<const Box<Action>*>(p); break;
    case Shared::kPlaced + 0: {
      // The callable goes last, as it may hold the last handle on the block the payload is in.
      auto* box = const_cast<Box<Function>*>(static_cast<const Box<Function>*>(p));
      TermFun fn = std::move(box->value.fn.value);
      box->~Box();
      break;
    }
    case Shared::kPlaced + 3: {
      // A tagged payload at the start of the block it shares with its term's handle.
      auto* box = const_cast<Box<Tagged>*>(static_cast<const Box<Tagged>*>(p));
      box->~Box();
      detail::freeSized(box, sizeof(Box<Tagged>) + kHandleRoom);
      break;
    }
    case Shared::kPlaced + 6: {
      // The action goes last, as it may hold the last handle on the block the payload is in.
      auto* box = const_cast<Box<TThunk>*>(static_cast<const Box<TThunk>*>(p));
      TermAction action = std::move(box->value.thunk.value);
      box->~Box();
      break;
    }
    default: delete static_cast<const Box<Error>*>(p); break;
  }
}

Term ioErrorTerm(std::exception_ptr exception) {
  return errorTerm(TermError{0, {}, ErrorShape{ErrorShape::IOError{std::move(exception)}}});
}

Showing<RawString, PackageID<MetaSystemName>> mkOutShowing(const PackageID<MetaSystemName>& id) {
  return {RawString::lazy([id] { return vorl::metaPackageIdToPath(id); }), id};
}

namespace detail {
namespace {
template <class Node, class Kind>
std::shared_ptr<const Node> sharedNode(Kind n) {
  return std::make_shared<const Node>(Node{std::move(n)});
}
}  // namespace

PatternRef patternNode(PatternNode::Alt n) { return sharedNode<PatternNode>(std::move(n)); }
PatternRef patternNode(PatternNode::WithError n) { return sharedNode<PatternNode>(std::move(n)); }
PatternRef patternNode(PatternNode::NamedPattern n) { return sharedNode<PatternNode>(std::move(n)); }
PatternRef patternNode(PatternNode::MapPattern n) { return sharedNode<PatternNode>(std::move(n)); }
PatternRef patternNode(PatternNode::JoinPattern n) { return sharedNode<PatternNode>(std::move(n)); }
PatternRef patternNode(PatternNode::FailPattern n) { return sharedNode<PatternNode>(std::move(n)); }
PatternRef patternNode(PatternNode::ListPattern n) { return sharedNode<PatternNode>(std::move(n)); }
PatternRef patternNode(PatternNode::DictPattern n) { return sharedNode<PatternNode>(std::move(n)); }
PatternRef patternNode(PatternNode::PerSysPattern n) { return sharedNode<PatternNode>(std::move(n)); }
PatternRef patternNode(PatternNode::TaggedPattern n) { return sharedNode<PatternNode>(std::move(n)); }
PatternRef patternNode(PatternNode::SomeTaggedPattern n) { return sharedNode<PatternNode>(std::move(n)); }
PatternRef patternNode(PatternNode::StructPattern n) { return sharedNode<PatternNode>(std::move(n)); }
PatternRef patternNode(PatternNode::AtomPattern n) { return sharedNode<PatternNode>(std::move(n)); }
PatternRef patternNode(PatternNode::FunPattern n) { return sharedNode<PatternNode>(std::move(n)); }
PatternRef patternNode(PatternNode::EvalTerm n) { return sharedNode<PatternNode>(std::move(n)); }
PatternRef patternNode(PatternNode::ActionPattern n) { return sharedNode<PatternNode>(std::move(n)); }
PatternRef patternNode(PatternNode::AnyTerm n) { return sharedNode<PatternNode>(std::move(n)); }
StructRef structNode(StructNode::Field n) { return sharedNode<StructNode>(std::move(n)); }
StructRef structNode(StructNode::OptField n) { return sharedNode<StructNode>(std::move(n)); }
StructRef structNode(StructNode::WholePattern n) { return sharedNode<StructNode>(std::move(n)); }
StructRef structNode(StructNode::NilPattern n) { return sharedNode<StructNode>(std::move(n)); }
}  // namespace detail

TermPattern<TermFun> funPattern() {
  static const TermPattern<TermFun> p = detail::pattern<TermFun>(PatternNode::FunPattern{});
  return p;
}
TermPattern<Term> evalTerm() {
  static const TermPattern<Term> p = detail::pattern<Term>(PatternNode::EvalTerm{});
  return p;
}
TermPattern<TermAction> actionPattern() {
  static const TermPattern<TermAction> p = detail::pattern<TermAction>(PatternNode::ActionPattern{});
  return p;
}
TermPattern<Term> anyTerm() {
  static const TermPattern<Term> p = detail::pattern<Term>(PatternNode::AnyTerm{});
  return p;
}
StructPattern<Unit> nilPattern() {
  static const StructPattern<Unit> p = detail::chain<Unit>(StructNode::NilPattern{});
  return p;
}

// ---- the elements of list literals ----

bool ListLiterals::fits(const SourceSpan& span) {
  if (!named_) {
    name_ = span.first.sourceName;
    named_ = true;
  }
  return span.first.sourceName == name_ && span.second.sourceName == name_;
}

ListLiterals::Item& ListLiterals::append(Kind kind, const SourceSpan& span) {
  if ((size_ - leading_) % kChunk == 0) {
    chunks_.emplace_back();
    if (chunks_.size() > 1) {
      chunks_.back().items.reserve(kChunk);
      chunks_.back().kinds.reserve(kChunk);
    }
  }
  Chunk& c = chunks_.back();
  c.kinds.push_back(kind);
  c.items.push_back(Item{span.first.sourceLine, span.first.sourceColumn, span.second.sourceLine, span.second.sourceColumn, 0});
  ++size_;
  return c.items.back();
}

bool ListLiterals::addInt(const SourceSpan& span, std::int64_t value) {
  if (!fits(span)) return false;
  append(Kind::Int, span).value = static_cast<std::uint64_t>(value);
  return true;
}

bool ListLiterals::addText(const SourceSpan& span, std::string_view text) {
  if (text.size() > kMaxText || !fits(span)) return false;
  Item& it = append(Kind::Text, span);
  std::string& held = chunks_.back().text;
  it.value = (static_cast<std::uint64_t>(held.size()) << 32) | text.size();
  held.append(text);
  // A full chunk gives back the room its text grew into.
  if ((size_ - leading_) % kChunk == 0) held.shrink_to_fit();
  return true;
}

void ListLiterals::addOther() {
  if (size_ == leading_) {
    ++leading_;
    ++size_;
    ++others_;
    return;
  }
  append(Kind::Other, SourceSpan{}).value = others_++;
}

void ListLiterals::finish() {
  if (chunks_.empty()) return;
  Chunk& c = chunks_.back();
  c.items.shrink_to_fit();
  c.kinds.shrink_to_fit();
  c.text.shrink_to_fit();
}

Term ListElems::literal(std::size_t i) const {
  const ListLiterals& l = *literals_;
  switch (l.kind(i)) {
    case ListLiterals::Kind::Int:
      return mkTerm(Annotations::cons(Annotation{"atom", l.spanAt(i)}, Annotations{}), intNode(l.intAt(i)));
    case ListLiterals::Kind::Text:
      return atomTerm(Atom{Atom::S{std::string(l.textAt(i))}}, Annotations::cons(Annotation{"atom", l.spanAt(i)}, Annotations{}));
    default:
      return terms_[l.otherIndex(i)];
  }
}

}  // namespace zarn::script
