#include "src/Zarn/Script/TermEval.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

#include "src/Zarn/Script/BuiltinsArith.hpp"
#include "src/Zarn/Script/BuiltinsCase.hpp"
#include "src/Zarn/Script/BuiltinsCommon.hpp"
#include "src/Zarn/Script/BuiltinsCore.hpp"
#include "src/Zarn/Script/BuiltinsFormat.hpp"
#include "src/Zarn/Script/Common_Once.hpp"
#include "src/Zarn/Script/TermEvalField.hpp"
#include "src/Zarn/Script/TermMemo.hpp"
#include "src/Zarn/Script/TermMemoRead.hpp"
#include "src/Zarn/Script/TermRunner.hpp"

namespace zarn::script {

namespace {

using detail::layerThere;
using detail::memoToRun;
using detail::readyInteger;

// Closures share their environment's chain: copying an environment copies one pointer.
using EnvRef = Env;
using Tree = SyntaxTree;
using Node = Syntax;
using Do = DoNode<BuiltinDef, SyntaxTree>;
using Statement = DoStatement<BuiltinDef, SyntaxTree>;
using Param = Pattern<BuiltinDef>;

// ---- lazily computed terms and deferred values ----

// Computed on the first read and kept; every read passes the nesting guard, so that walking a
// value that contains itself (through a recursive scope) ends in the guard's failure.
//
// A layer taken from a value of a recursive scope can close a reference cycle (a value that
// contains a reference to itself); such a cell is "tied" and lets go of its layer when the
// evaluation session ends. The computation says whether its layer came from such a value.
//
// The commonest computation, reading a variable or builtin reference, is kept in the cell as its
// syntax node and environment, without a closure of its own.
class LazyCell final : public Term::Cell, public SessionResource, public std::enable_shared_from_this<LazyCell> {
public:
  using Compute = std::function<TermLayer(bool& tied)>;
  // An SVar or SBuiltin node, read in `env`.
  struct Reference {
    Tree tree;
    EnvRef env;
  };
  // The commonest computation, a reference, is kept as it is; any other as a closure.
  explicit LazyCell(Compute compute) : compute_(std::move(compute)) {}
  explicit LazyCell(Reference reference) : compute_(std::move(reference)) {}
  // What the cell holds goes through the queues, so that freeing a long chain of cells stays flat
  // on the stack.
  ~LazyCell() override {
    if (compute_.index() != 0) detail::deferredDestroy(std::move(compute_));
    if (std::optional<TermLayer> layer = slot_.take()) detail::deferredDestroy(std::move(*layer));
  }
  const TermLayer& get() const override {
    guardNesting();
    if (const TermLayer* done = done_.load(std::memory_order_acquire)) return *done;
    if (released_) throw std::logic_error("a value of an evaluation session that has ended was read");
    // The first read claims the slot for its thread and takes the computation out; a read
    // while it runs waits for it, or fails as cyclic on the computing thread itself.
    if (slot_.claim()) {
      std::variant<std::monostate, Compute, Reference> compute = std::move(compute_);
      compute_ = std::monostate{};
      try {
        bool tied = false;
        TermLayer layer = compute.index() == 1 ? std::get<1>(compute)(tied) : read(std::get<2>(compute), tied);
        if (tied) {
          tied_ = true;
          atSessionEnd(std::const_pointer_cast<LazyCell>(shared_from_this()));
        }
        slot_.fill(std::move(layer));
      } catch (...) {
        slot_.fail();
        throw;
      }
    }
    const TermLayer& layer = slot_.demand();
    done_.store(&layer, std::memory_order_release);
    return layer;
  }
  const TermLayer* ready() const noexcept override { return done_.load(std::memory_order_acquire); }
  bool tied() const { return tied_; }
  void release() override {
    done_.store(nullptr, std::memory_order_release);
    released_ = true;
    slot_.take();
  }

private:
  static TermLayer read(const Reference& reference, bool& tied);

  // read only by the thread that claims the slot
  mutable std::variant<std::monostate, Compute, Reference> compute_;
  mutable OnceSlot<TermLayer> slot_{SlotBase::Unclaimed{}};
  mutable std::atomic<const TermLayer*> done_{nullptr};
  mutable bool tied_ = false;
  bool released_ = false;
};

// The computation is kept in the memo cell as it is.
template <class F>
Term deferred(Annotations annotations, RawString label, F&& computation) {
  return memoThunkTerm(std::move(annotations), std::move(label), std::forward<F>(computation));
}

Annotations one(AnnotationLabel label, const SourceSpan& span) {
  return Annotations::cons(Annotation{label, span}, Annotations{});
}

Term emptyDict() { return plainTerm(TermNode::Dict{}); }

Term evalTree(const Tree& tree, const EnvRef& env);

// One level of a dotted binding: the base must be a dictionary; the deeper levels are deferred.
Term setPathFrom(const std::vector<std::string>& path, std::size_t at, const Term& value, const Term& base) {
  guardNesting();
  if (at == path.size()) return value;
  // The base's entries are read in place and copied once, into the new dictionary's array, with
  // the level's field put in or replaced at its place; anything but a dictionary goes through
  // the dictionary pattern, on the same forced term, for its error.
  Term forced = forceTerm(base);
  const auto* dict = forced.unMu().attachNode.getIf<TermNode::Dict>();
  if (!dict) {
    static const TermPattern<std::map<std::string, Term>> anyDict = dictPattern(anyTerm());
    MatchResult<std::map<std::string, Term>> m = matchAtOnce(anyDict, forced);
    if (m.index() == 0) return errorTerm(std::get<0>(std::move(m)));
    return setPathFrom(path, at, value, plainTerm(TermNode::Dict{DictEntries(std::get<1>(std::move(m)))}));
  }
  const DictEntries& all = dict->entries;
  const auto place = all.lower_bound(path[at]);
  const bool present = place != all.end() && place->first == path[at];
  Term sub = present ? place->second : emptyDict();
  static const RawString telescopeLabel("<!telescope val>");
  // (Captured by initialisers, as values of their own rather than const copies of the parameters,
  // so that handing the computation to its cell moves them.)
  Term level = deferred(Annotations{}, telescopeLabel, [path = path, at, value = value, sub = std::move(sub)] {
    return setPathFrom(path, at + 1, value, sub);
  });
  std::vector<DictEntries::value_type> fields;
  fields.reserve(all.size() + (present ? 0 : 1));
  fields.insert(fields.end(), all.begin(), place);
  fields.emplace_back(path[at], std::move(level));
  fields.insert(fields.end(), present ? place + 1 : place, all.end());
  return plainTerm(TermNode::Dict{DictEntries::fromSorted(std::move(fields))});
}

Term evalAt(const SourceSpan& span, const Node& node, const Tree* tree, const EnvRef& env);

// applyTerm for a value that forceTerm has forced.
Term applyForced(const Term& forced, const Term& argument);

// applyTerm of the deferred value of an application with this span, whose computation has
// yielded `yielded` (forcing the deferred value would run nothing more).
Term applyYielded(const SourceSpan& span, const Term& yielded, const Term& argument) {
  guardNesting();
  if (const Term* layer = forcedLayerInPlace(yielded))
    if (const auto* f = layer->unMu().attachNode.getIf<TermNode::Function>()) return callTermFun(f->fn.value, argument);
  // What forcing the deferred value gives: its annotations in front of the yielded term's.
  const TermLayer& l = yielded.unMu();
  return applyForced(forceTerm(mkTerm(one("evaluation of an application", span).append(l.attachVal), l.attachNode)),
                     argument);
}

// What the deferred value of the application of `f` to `x` in `env` yields, computed now.
// Where the function is an application too, its deferred value would be forced at once and
// seen by nothing else, so its value is computed here instead; a builtin is read here, as its
// lazy reference would be read at once. The argument stays unforced.
// Applied twice at once, `g a x` with `g` not an application: a function of two arguments
// (DirectFun::call2) computes without making its second stage.
std::optional<std::int64_t> settledInteger(const Tree& tree, const Env& env);
const Term* unforcedBinding(const Tree& tree, const Env& env);
inline std::optional<std::int64_t> integerThroughMemos(const Term& t);
bool tiedToSelf(const Term& t);

// The results that a function's forced calls make from two integers there already: each is the
// body's annotations around an integer's node, and a small integer's node is shared (one per
// value), so such a result depends on nothing but its node. The first result made for each of a
// few slots (by value) is kept and shared by every later call that makes one with that node,
// instead of a cell of its own per call. A slot is filled once and never replaced, so that a
// reader on any thread never sees its term go; the kept terms go with their owner. A copy starts
// empty.
class SharedResults {
public:
  SharedResults() = default;
  SharedResults(const SharedResults&) noexcept {}
  SharedResults& operator=(const SharedResults&) = delete;
  ~SharedResults() {
    Slots* s = slots_.load(std::memory_order_acquire);
    if (!s) return;
    for (auto& slot : s->terms) delete slot.load(std::memory_order_acquire);
    delete s;
  }

  // mkTerm(annotations, intNode(value)), shared with an earlier result of the same node where one
  // is kept: only a small integer's node is shared (the node is not made for one kept), any other
  // result has a term of its own. `annotations` are the same on every call.
  Term make(const Annotations& annotations, std::int64_t value) const {
    const TermNode* node = sharedIntNode(value);
    if (!node) return mkTerm(annotations, intNode(value));
    std::atomic<const Term*>& slot = slots().terms[static_cast<std::uint64_t>(value) % kSlots];
    const Term* kept = slot.load(std::memory_order_acquire);
    if (kept && &kept->unMu().attachNode.variant() == &node->variant()) return *kept;
    Term made = mkTerm(annotations, *node);
    if (!kept) {
      auto mine = std::make_unique<const Term>(made);
      const Term* expected = nullptr;
      if (slot.compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel, std::memory_order_relaxed))
        mine.release();
    }
    return made;
  }

private:
  static constexpr std::size_t kSlots = 16;
  struct Slots {
    std::atomic<const Term*> terms[kSlots] = {};
  };
  // Made on first use; the first one published wins.
  Slots& slots() const {
    if (Slots* s = slots_.load(std::memory_order_acquire)) return *s;
    auto mine = std::make_unique<Slots>();
    Slots* expected = nullptr;
    if (slots_.compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      return *mine.release();
    return *expected;
  }
  mutable std::atomic<Slots*> slots_{nullptr};
};

// What a forced call puts around its body's value: the body's annotations, the same on every
// call, and the function's shared results.
struct CallFront {
  const Annotations& annotations;
  const SharedResults& results;
};

// `t` with the front's annotations in front of its own.
[[gnu::noinline]] Term withFront(const CallFront& front, Term t) {
  const TermLayer& l = t.unMu();
  return mkTerm(front.annotations.append(l.attachVal), l.attachNode);
}

// `t` with the front's annotations in front of its own, or `t` itself without a front (the
// common call, told without one).
[[gnu::always_inline]] inline Term inFront(const CallFront* front, Term t) {
  if (!front) return t;
  return withFront(*front, std::move(t));
}

// `t` with `annotations` in front of its own, or `t` itself where there are none.
Term inFront(const Annotations& annotations, Term t) {
  if (annotations.empty()) return t;
  const TermLayer& l = t.unMu();
  return mkTerm(annotations.append(l.attachVal), l.attachNode);
}

// The annotations of the deferred values that a caller which forces a value at once did not
// have made (see applyNowForced), outermost first: forcing them would have passed each in turn.
// A few, held in place.
struct Fronts {
  static constexpr int kMost = 2;
  // An entry of a dictionary literal that a lookup has chosen for such a caller, left to be
  // computed once the lookup's frames are gone (see keyOperandNow): its tree and its scope, where
  // that is not the scope of the step that left it (which then goes on to the entry as it is).
  struct Entry {
    std::optional<Tree> tree;
    std::optional<Env> env;
  };
  Annotations lists[kMost];
  int count = 0;
  // Where a lookup leaves its entry, while applyNowForced computes.
  Entry* entry = nullptr;

  // Inlined where a caller's Fronts ends, which is mostly with no list.
  [[gnu::always_inline]] ~Fronts() {}

  bool full() const { return count == kMost; }
  void push(const Annotations& annotations) { lists[count++] = annotations; }
  void push(Annotations&& annotations) { lists[count++] = std::move(annotations); }
  // `t` with the lists in front of its own annotations, the outermost first.
  Term around(Term t) const {
    for (int i = count; i-- > 0;) t = inFront(lists[i], std::move(t));
    return t;
  }
};

// A call's plain parameter bound to its argument, read in place of the call's scope.
struct BoundParameter {
  const std::string& name;
  const Term& value;
};

// settledInteger in `env` with the parameter's scope in front of it.
[[gnu::always_inline]] inline std::optional<std::int64_t> settledIntegerWith(const Tree& tree, const BoundParameter& p,
                                                                           const Env& env) {
  const auto* var = std::get_if<Node::SVar>(&tree.unMu().attachNode.v);
  if (!var) return std::nullopt;
  if (var->name != p.name) return settledInteger(tree, env);
  if (tiedToSelf(p.value)) return std::nullopt;
  return integerThroughMemos(p.value);
}

// The function of two integers (DirectFun::ints) of a builtin's value, where that value is a
// function of two arguments that has one; null otherwise.
DirectFun::Ints integersOf(const Term& value) {
  const Term* layer = forcedLayerInPlace(value);
  const auto* fn = layer ? layer->unMu().attachNode.getIf<TermNode::Function>() : nullptr;
  const auto* direct = fn ? fn->fn.value.target<DirectFun>() : nullptr;
  return direct && direct->call2 ? direct->ints : nullptr;
}

// What sharedValueOf finds of a builtin reference's record: the record's shared value, or null
// where it has none (see sharedBuiltinValue); and, where that value's layer was there in place
// when it was looked at (`known`), the function of two integers (DirectFun::ints) of that layer,
// null where it has none, and the builtin's function of that layer (`direct`), null where it is
// none.
struct SharedValue {
  const Term* value = nullptr;
  DirectFun::Ints ints = nullptr;
  const DirectFun* direct = nullptr;
  bool known = false;
};

// What sharedValueOf keeps, with a handle on the record (so that no other record takes its place
// while it is kept).
struct KeptSharedValue {
  Boxed<BuiltinDef> def;
  SharedValue found;
};
using SharedValueSlots = KeptSlots<KeptSharedValue, 256>;
SharedValueSlots sharedValueSlots;

// What sharedValueOf finds of the record of `b`, looked at now, without its slot. Nothing runs: a
// value whose layer is not there in place is not looked into.
[[gnu::noinline]] SharedValue sharedValueLookedAt(const Node::SBuiltin& b) {
  SharedValue found;
  found.value = sharedBuiltinValue(*b.builtin);
  if (const TermLayer* layer = found.value ? found.value->ready() : nullptr;
      layer && !layer->attachNode.getIf<TermNode::TThunk>()) {
    found.known = true;
    const auto* fn = layer->attachNode.getIf<TermNode::Function>();
    const auto* direct = fn ? fn->fn.value.target<DirectFun>() : nullptr;
    found.ints = direct && direct->call2 ? direct->ints : nullptr;
    found.direct = direct;
  }
  return found;
}

// sharedValueOf where the record's slot does not hold it: looked at, and kept where the slot is
// free.
[[gnu::noinline]] SharedValue sharedValueFound(const Node::SBuiltin& b, std::size_t at) {
  const SharedValue found = sharedValueLookedAt(b);
  sharedValueSlots.offer(at, KeptSharedValue{b.builtin, found});
  return found;
}

// What sharedValueOf keeps of the record of `b`, where the record's slot holds it; null otherwise.
[[gnu::always_inline]] inline const SharedValue* keptSharedValue(const Node::SBuiltin& b) {
  const void* record = &*b.builtin;
  const KeptSharedValue* k = sharedValueSlots.find(SharedValueSlots::slotOf(record),
                                                   [&](const KeptSharedValue& k) { return &*k.def == record; });
  return k ? &k->found : nullptr;
}

// What the record of the builtin reference `b` is (see SharedValue), found once for the record,
// which references that are copies of one another share, and kept for the whole run; a record
// whose slot holds another is looked at each time.
[[gnu::always_inline]] inline SharedValue sharedValueOf(const Node::SBuiltin& b) {
  if (const SharedValue* kept = keptSharedValue(b)) return *kept;
  return sharedValueFound(b, SharedValueSlots::slotOf(&*b.builtin));
}

// The value of the builtin reference `b` read in `env`, as reading the reference reads it: in
// place where every reference shares it (sharedBuiltinValue), which then is neither copied nor
// counted; otherwise made into `held`.
const Term& builtinValue(const Node::SBuiltin& b, const Env& env, std::optional<Term>& held) {
  if (const Term* shared = sharedValueOf(b).value) return *shared;
  return held.emplace(b.builtin->value(env));
}

// builtinIntegers where what the value is is not kept: the value looked at.
[[gnu::noinline]] DirectFun::Ints builtinIntegersLookedAt(const Node::SBuiltin& b, const Env& env) {
  const SharedValue shared = sharedValueOf(b);
  if (shared.known) return shared.ints;
  if (shared.value) return integersOf(*shared.value);
  return integersOf(b.builtin->value(env));
}

// integersOf the value of the builtin reference `b` in `env` (see builtinValue), without a look
// at the value where what it is is known already. That is read where it is kept, with no call
// (every integer operand that is an application asks it).
[[gnu::always_inline]] inline DirectFun::Ints builtinIntegers(const Node::SBuiltin& b, const Env& env) {
  if (const SharedValue* kept = keptSharedValue(b); kept && kept->known) return kept->ints;
  return builtinIntegersLookedAt(b, env);
}

// The function of two integers (DirectFun::ints) of the value of the builtin reference `b` in
// `env` where forcing that value would run nothing (see layerThere); null otherwise. A value
// shared by every reference and there already is not read again (see sharedValueOf).
DirectFun::Ints builtinIntegersThere(const Node::SBuiltin& b, const Env& env) {
  const SharedValue shared = sharedValueOf(b);
  if (shared.known) return shared.ints;
  std::optional<Term> held;
  const TermLayer* l = layerThere(shared.value ? *shared.value : held.emplace(b.builtin->value(env)));
  const auto* fn = l ? l->attachNode.getIf<TermNode::Function>() : nullptr;
  const auto* direct = fn ? fn->fn.value.target<DirectFun>() : nullptr;
  return direct && direct->call2 ? direct->ints : nullptr;
}

// How deep integerNow looks into applications of applications; a deeper operand is computed
// the general way.
constexpr int kIntegerNowDepth = 8;

std::optional<std::int64_t> integerNow(const Tree& tree, const Env& env, const BoundParameter* p = nullptr,
                                       int depth = 0);

// integerNow of an operand inside an application, an integer literal's value read here without a
// call, and a variable's read at once as integerNow reads it: most integer operands that are no
// application are literals and variables.
[[gnu::always_inline]] inline std::optional<std::int64_t> operandIntegerNow(const Tree& tree, const Env& env,
                                                                          const BoundParameter* p, int depth) {
  const auto& node = tree.unMu().attachNode.v;
  if (const auto* atom = std::get_if<Node::SAtom>(&node)) {
    if (const auto* i = std::get_if<Atom::I>(&atom->atom.v)) return i->value;
    return std::nullopt;
  }
  if (std::holds_alternative<Node::SVar>(node)) return p ? settledIntegerWith(tree, *p, env) : settledInteger(tree, env);
  return integerNow(tree, env, p, depth);
}

// The integer that `g a x` gives, `g` a builtin whose function takes two integers
// (DirectFun::ints) and both operands integers (integerNow, first `a`, then `x` where `a` is
// one, as the function forces them): what that function gives, which depends on the two values
// alone. Nothing otherwise. No term of the application is made; the builtin's value is read as
// the application would read it.
std::optional<std::int64_t> appliedIntegerNow(const Node::SAp& ap, const Env& env, const BoundParameter* p, int depth) {
  const auto* inner = std::get_if<Node::SAp>(&ap.fun.unMu().attachNode.v);
  if (!inner) return std::nullopt;
  const auto* builtin = std::get_if<Node::SBuiltin>(&inner->fun.unMu().attachNode.v);
  if (!builtin) return std::nullopt;
  DirectFun::Ints ints = builtinIntegers(*builtin, env);
  if (!ints) return std::nullopt;
  const std::optional<std::int64_t> first = operandIntegerNow(inner->arg, env, p, depth);
  if (!first) return std::nullopt;
  const std::optional<std::int64_t> second = operandIntegerNow(ap.arg, env, p, depth);
  if (!second) return std::nullopt;
  return ints(*first, *second);
}

// The integer of an operand of a function of two integers that forces it next: an integer
// literal's value, what settledInteger reads of a variable (in `env` with the parameter `p`,
// where there is one, in front of it), or what appliedIntegerNow finds of an application;
// nothing for any other operand. No term of the operand is made; what runs is what forcing it
// through its memo cells would run.
std::optional<std::int64_t> integerNow(const Tree& tree, const Env& env, const BoundParameter* p, int depth) {
  const auto& node = tree.unMu().attachNode;
  if (const auto* atom = std::get_if<Node::SAtom>(&node.v)) {
    if (const auto* i = std::get_if<Atom::I>(&atom->atom.v)) return i->value;
    return std::nullopt;
  }
  if (const auto* ap = std::get_if<Node::SAp>(&node.v))
    return depth < kIntegerNowDepth ? appliedIntegerNow(*ap, env, p, depth + 1) : std::nullopt;
  return p ? settledIntegerWith(tree, *p, env) : settledInteger(tree, env);
}

// Where the builtin's function takes two integers (DirectFun::ints) and both operands are
// integers already there (a variable bound to one, or an integer literal), they are read in
// place: nothing the function sees of its operands but their values, the terms their
// evaluation would make are not made. The result, which has no annotations of its own, is made
// with the front's annotations at once (shared as SharedResults says). Any other application is
// computed as applyTerm would, and then gets the front's annotations in front of its own.
// What applyTwiceNow finds before its call, and the call left to make. It is found in a frame
// of its own, gone before the call runs: a call that forces an operand (a chain of bindings that
// each add to the one before) comes back through applyTwiceNow once per level, and so only what
// the call needs stays on the stack for each level.
struct TwiceCall {
  enum class Kind : unsigned char { Done, Call2, Function, Other };
  Kind kind = Kind::Done;
  const DirectFun* direct = nullptr;
  // Done: the result. Call2 and Function: the function's forced layer, which holds the function
  // (and `direct`), where `kept` does not point at it. Other: the function's value. No cell
  // where there is none.
  Term held{std::shared_ptr<const Term::Cell>()};
  Term av{std::shared_ptr<const Term::Cell>()};
  Term xv{std::shared_ptr<const Term::Cell>()};
  // Call2 and Function: the function's forced layer where it outlives the call (that of a
  // builtin's shared value, or of a variable's binding read in place), which then is not held;
  // null otherwise.
  const Term* kept = nullptr;

  const Term& function() const { return kept ? *kept : held; }
};

Term applyNow(const Tree& f, const Tree& x, const EnvRef& env, const CallFront* front = nullptr,
              Fronts* forcing = nullptr);
inline const Term* boundFunctionLayer(const Node::SVar& var, const Env& env, std::optional<Term>& held);
const Term* boundLayer(const Node::SVar& var, const Env& env, std::optional<Term>& held);
std::optional<Term> callOnDictLiteral(const TermFun& fn, const Tree& x, const EnvRef& env);

Term applyNowForced(const Tree& f, const Tree& x, const EnvRef& env, Fronts& fronts);

// An operand of a function of two integers (DirectFun::ints), which forces it at once, taken
// now: its integer where integerNow finds one; for any other application, what the operand's
// deferred value would compute, computed here (as applyNowForced computes it: held in
// `computed`, which has no cell before, with `fronts`) and read through its memo cells as the
// function would read it. Nothing where that is no integer.
std::optional<std::int64_t> operandNow(const Tree& tree, const Env& env, Term& computed, Fronts& fronts) {
  const auto* ap = std::get_if<Node::SAp>(&tree.unMu().attachNode.v);
  if (!ap) return operandIntegerNow(tree, env, nullptr, 0);
  // integerNow finds an integer only in the application of an application (`g a x`); a call of
  // one argument, the commonest other operand, is not looked into.
  if (std::holds_alternative<Node::SAp>(ap->fun.unMu().attachNode.v))
    if (std::optional<std::int64_t> i = integerNow(tree, env)) return i;
  computed = applyNowForced(ap->fun, ap->arg, env, fronts);
  return integerThroughMemos(computed);
}

// The operand in place of the deferred value of the application `tree` whose computation has
// yielded `computed`: what forcing that value passes first, its annotations in front of those
// of the yielded term, with the yielded term's node.
Term computedOperand(const Tree& tree, const Term& computed) {
  const auto& layer = tree.unMu();
  const auto& ap = std::get<Node::SAp>(layer.attachNode.v);
  const TermLayer& l = computed.unMu();
  return mkTerm(ap.annotations.get("evaluation of an application", layer.attachVal).append(l.attachVal), l.attachNode);
}

bool plainBinding(const DictAssoc<Tree>& entry);

// Whether the dictionary literal `dict` can be read in place, binding by binding, without making
// its value: it is not recursive, has at most `most` bindings, and each binds a plain name.
bool readableInPlace(const Node::SDict& dict, std::size_t most) {
  if (dict.recursive || dict.entries.size() > most) return false;
  for (const DictAssoc<Tree>& entry : dict.entries)
    if (!plainBinding(entry)) return false;
  return true;
}

// The tree of the first binding of `name` in `dict`, a literal readable in place: the binding
// whose value the literal's entry of that name would hold. Null where it has none.
const Tree* firstBinding(const Node::SDict& dict, std::string_view name) {
  for (const DictAssoc<Tree>& entry : dict.entries) {
    const auto& var = std::get<DictAssoc<Tree>::VarAssoc>(entry.v);
    if (DictEntries::keyEqual(var.name, name)) return &var.value;
  }
  return nullptr;
}

// The tree of the first binding of `name` in the dictionary literal `x`, where the literal is not
// recursive and its bindings are all plain (see literalField); null otherwise. One walk over the
// bindings both finds the first of that name and sees that every one is plain.
[[gnu::always_inline]] inline const Tree* literalFieldTreeHere(std::string_view name, const Tree& x) {
  const auto& dict = std::get<Node::SDict>(x.unMu().attachNode.v);
  if (dict.recursive) return nullptr;
  const Tree* found = nullptr;
  for (const DictAssoc<Tree>& entry : dict.entries) {
    const auto* var = std::get_if<DictAssoc<Tree>::VarAssoc>(&entry.v);
    if (!var || !var->path.empty()) return nullptr;
    if (!found && DictEntries::keyEqual(var->name, name)) found = &var->value;
  }
  return found;
}

// literalFieldTreeHere as a call, for the sites that are not on every case's way.
const Tree* literalFieldTree(std::string_view name, const Tree& x) { return literalFieldTreeHere(name, x); }

Term callLiteralNow(const Tree& whole, const Node::SFun& fun, const Term& argument, const EnvRef& env,
                    bool yielded = false);
Term callLiteralsNow(const Tree& whole, const Node::SFun& fun, const TagArgs& arguments, std::size_t& used,
                     const EnvRef& env, bool yielded);
bool handlerBodyLeft(const Tree& handler, const Node::SFun& fun, const Term& argument, const EnvRef& env,
                     Fronts& forcing);

// How many applications deep a tag's application is made at once (see taggedNow); a tag applied
// to more arguments is left to its deferred value.
constexpr std::size_t kTaggedNow = 8;

// The tag's value where `ap` applies a tag to arguments (`<t> a1 ... ak`: the tag's builtin at
// the head of k applications, k at most kTaggedNow); null otherwise.
const Term* appliedTag(const Node::SAp& ap) {
  const Tree* head = &ap.fun;
  for (std::size_t k = 1; k <= kTaggedNow; ++k) {
    const auto& node = head->unMu().attachNode.v;
    if (const auto* builtin = std::get_if<Node::SBuiltin>(&node)) return tagBuiltinValue(*builtin->builtin);
    const auto* inner = std::get_if<Node::SAp>(&node);
    if (!inner) return nullptr;
    head = &inner->fun;
  }
  return nullptr;
}

// The value of `ap`, the application of `tag` to arguments (see appliedTag), in `env`, where its
// deferred value would have the annotations `outer`: what forcing that deferred value would give,
// made at once, since making it forces nothing and cannot fail. The arguments' values are made
// as the applications would make them; the tagged value holds the tag's arguments and then
// these, under `outer` followed by one "evaluation of an application" per inner application,
// the outermost first, and then the tag's own annotations.
Term applicationThunkKeptAt(const SourceSpan& span, const Node::SAp& ap, const Tree& tree, const EnvRef& env);

// Where `treesKept`, the tag's arguments are trees that live for the whole run (see
// applicationThunkKeptAt).
[[gnu::noinline]] Term taggedNow(const Term& tag, Annotations outer, const Node::SAp& ap, const EnvRef& env,
                                 bool treesKept = false) {
  guardNesting();
  const Node::SAp* levels[kTaggedNow];
  const SourceSpan* spans[kTaggedNow];  // the span of each inner application
  std::size_t n = 0;
  for (const Node::SAp* level = &ap; level;) {
    levels[n++] = level;
    const auto& fun = level->fun.unMu();
    level = std::get_if<Node::SAp>(&fun.attachNode.v);
    if (level) spans[n] = &fun.attachVal;
  }
  const TermLayer& t = tag.unMu();
  const auto& tagged = *t.attachNode.getIf<TermNode::Tagged>();
  if (n > 1 || !t.attachVal.empty()) {
    Annotations inner = t.attachVal;
    for (std::size_t k = n; k-- > 1;)
      inner = Annotations::cons(Annotation{"evaluation of an application", *spans[k]}, std::move(inner));
    outer = outer.append(inner);
  }
  TagArgs* args;
  Term value = TermNode::taggedTermToFill(std::move(outer), tagged.tag, args);
  args->reserve(tagged.args.size() + n);
  for (const Term& held : tagged.args) args->push_back(held);
  for (std::size_t k = n; k-- > 0;) {
    const Tree& arg = levels[k]->arg;
    const auto& l = arg.unMu();
    const auto* argAp = treesKept ? std::get_if<Node::SAp>(&l.attachNode.v) : nullptr;
    args->push_back(argAp ? applicationThunkKeptAt(l.attachVal, *argAp, arg, env) : evalTree(arg, env));
  }
  return value;
}

// The value of `tree` in `env` where it is what an application's deferred value yields, which the
// forcing that runs the deferred value forces at once and which nothing else sees as it is: the
// value evalTree makes, but a tag's application made at once (taggedNow), as forcing its deferred
// value would make it, and a tag's reference the tag's value, which reading the reference reads.
Term yieldedValue(const Tree& tree, const EnvRef& env) {
  const auto& l = tree.unMu();
  if (const auto* ap = std::get_if<Node::SAp>(&l.attachNode.v)) {
    if (const Term* tag = appliedTag(*ap))
      return taggedNow(*tag, ap->annotations.get("evaluation of an application", l.attachVal), *ap, env);
  } else if (const auto* builtin = std::get_if<Node::SBuiltin>(&l.attachNode.v)) {
    if (const Term* tag = tagBuiltinValue(*builtin->builtin)) return *tag;
  }
  return evalTree(tree, env);
}


// The field `name` of the dictionary literal `x` in `env`, where the literal is not recursive and
// its bindings are all plain: the value of its first binding of that name, which is the entry
// the literal's value would hold, made as the literal would make it (its other entries are
// deferred values that nothing would see). Nothing for any other literal or a name it lacks.
std::optional<Term> literalField(const std::string& name, const Tree& x, const EnvRef& env) {
  const Tree* value = literalFieldTree(name, x);
  if (!value) return std::nullopt;
  return evalTree(*value, env);
}

// How a template was filled from a dictionary literal read in place (see fillFromLiteral).
enum class LiteralFill : unsigned char { NotInPlace, Text, Failed };

// The bindings of a dictionary literal read in place by fillFromLiteral, and the placeholders
// of its template, at most.
constexpr std::size_t kFilledBindings = 16;
constexpr std::size_t kFilledPlaceholders = 8;
static_assert(kFilledPlaceholders <= SplitTemplate::kMarked, "a filled template's repeated names are marked");

// The decimal digits of `value`, its display text, appended to `out`.
void appendDigits(std::string& out, std::int64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// A text made on the stack while it fits there, as a lookup's key mostly does, and in a string
// once it outgrows that room: filling it allocates nothing for a short text.
class ShortText {
 public:
  ShortText() = default;
  ShortText(const ShortText&) = delete;
  ShortText& operator=(const ShortText&) = delete;

  std::size_t size() const noexcept { return spilled_ ? long_.size() : size_; }
  std::string_view view() const noexcept { return spilled_ ? std::string_view(long_) : std::string_view(room_, size_); }
  void reserve(std::size_t n) {
    if (!spilled_ && n > kRoom) spill(n);
  }
  [[gnu::always_inline]] void append(std::string_view s) {
    if (!spilled_ && s.size() <= kRoom - size_) {
      copyShort(room_ + size_, s.data(), s.size());
      size_ += s.size();
      return;
    }
    appendLong(s);
  }
  // The `n` characters of this text from `start` appended again.
  void appendOwn(std::size_t start, std::size_t n) {
    if (!spilled_ && n <= kRoom - size_) {
      copyShort(room_ + size_, room_ + start, n);  // the ranges are apart
      size_ += n;
      return;
    }
    if (!spilled_) spill(size_ + n);
    long_.append(long_, start, n);
  }
  void appendDigits(std::int64_t value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

 private:
  static constexpr std::size_t kRoom = 48;
  // The few characters of a key's piece copied without a call (the empty statement keeps the
  // compiler from making the loop a call of memcpy).
  static void copyShort(char* to, const char* from, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
      to[i] = from[i];
      asm volatile("");
    }
  }
  [[gnu::noinline]] void appendLong(std::string_view s) {
    if (!spilled_) spill(size_ + s.size());
    long_.append(s);
  }
  void spill(std::size_t n) {
    long_.reserve(n);
    long_.assign(room_, size_);
    spilled_ = true;
  }
  char room_[kRoom];
  std::size_t size_ = 0;
  bool spilled_ = false;
  std::string long_;  // the whole text once spilled_
};

void appendDigits(ShortText& out, std::int64_t value) { out.appendDigits(value); }
void appendOwn(std::string& out, std::size_t start, std::size_t n) { out.append(out, start, n); }
void appendOwn(ShortText& out, std::size_t start, std::size_t n) { out.appendOwn(start, n); }

// The display text of the value of `tree` in `env`, as a literal's entry would hold it, appended
// to `out`; on false, `failed` holds the failure (see appendDisplayText). An application is
// computed in place of its deferred value, which the caller forces at once and nothing else
// would see; where it yields a text or an integer through its memo cells, that is appended
// without the term that forcing the deferred value would give, whose annotations only a
// failure shows.
bool appendValueText(const Tree& tree, const EnvRef& env, std::string& out, Term& failed) {
  const auto* ap = std::get_if<Node::SAp>(&tree.unMu().attachNode.v);
  Fronts fronts;
  Term v = ap ? applyNowForced(ap->fun, ap->arg, env, fronts) : evalTree(tree, env);
  if (ap) {
    if (const Term* layer = forcedLayerInPlace(v))
      if (const auto* atom = layer->unMu().attachNode.getIf<TermNode::Atom>()) {
        if (const auto* text = std::get_if<Atom::S>(&atom->atom.v)) {
          out.append(text->text);
          return true;
        }
        if (const auto* i = std::get_if<Atom::I>(&atom->atom.v)) {
          appendDigits(out, i->value);
          return true;
        }
      }
    v = computedOperand(tree, fronts.around(std::move(v)));
  }
  TermError error;
  if (appendDisplayText(v, out, error)) return true;
  failed = errorTerm(std::move(error));
  return false;
}

// appendValueText into a short text, through a string.
bool appendValueText(const Tree& tree, const EnvRef& env, ShortText& out, Term& failed) {
  std::string text;
  if (!appendValueText(tree, env, text, failed)) return false;
  out.append(text);
  return true;
}

// What fillFromLiteral reads of a dictionary literal for a template: whether the literal is read
// in place (it is not recursive, its bindings are all plain and few, and the template has few
// placeholders), and then the tree of the literal's first binding of each placeholder's name,
// null for a name it lacks (and for a placeholder whose name an earlier one has). Both depend on
// the literal's tree and the template alone.
struct LiteralBindings {
  bool inPlace = false;
  const Tree* values[kFilledPlaceholders];
};

LiteralBindings templateBindings(const SplitTemplate& t, const Tree& x) {
  LiteralBindings b;
  const auto& dict = std::get<Node::SDict>(x.unMu().attachNode.v);
  if (!readableInPlace(dict, kFilledBindings) || t.pieces.size() > kFilledPlaceholders) return b;
  b.inPlace = true;
  for (std::size_t i = 0; i < t.pieces.size(); ++i)
    b.values[i] = t.pieces[i].earlier == SplitTemplate::kFirst ? firstBinding(dict, t.pieces[i].name) : nullptr;
  return b;
}

// What format's stage for `t` yields applied to the dictionary literal `x` in `env`, found
// without making the literal's value, where the literal is read in place (see templateBindings,
// whose `b` is that of `t` and `x`): the text in `out` (Text) or the failure in `failed`
// (Failed). Each placeholder takes the display text of the literal's first binding of its name,
// as the literal's entry would hold it, in template order; a name the literal lacks fails once
// the placeholders before it are rendered, and the bindings no placeholder names are not
// evaluated. An integer is read as integerNow finds it and an application computed in place of
// its deferred value, which the stage would force at once and nothing else would see; a name
// seen before takes the text it was rendered as. NotInPlace for any other literal, with nothing
// run.
// The text is made in `out`, a string or a short text.
template <class Out>
[[gnu::noinline]] LiteralFill fillFromBindings(const SplitTemplate& t, const LiteralBindings& b, const EnvRef& env,
                                               Out& out, Term& failed) {
  if (!b.inPlace) return LiteralFill::NotInPlace;
  if (!t.closed) {
    failed = formatUnclosedTerm(t);
    return LiteralFill::Failed;
  }
  guardNesting();
  out.reserve(t.literalBytes);
  out.append(t.prefix);
  std::size_t starts[kFilledPlaceholders], ends[kFilledPlaceholders];
  for (std::size_t i = 0; i < t.pieces.size(); ++i) {
    const SplitTemplate::Piece& piece = t.pieces[i];
    starts[i] = out.size();
    if (piece.earlier != SplitTemplate::kFirst) {
      appendOwn(out, starts[piece.earlier], ends[piece.earlier] - starts[piece.earlier]);
    } else {
      const Tree* value = b.values[i];
      if (!value) {
        failed = formatMissingTerm(piece.name);
        return LiteralFill::Failed;
      }
      if (const std::optional<std::int64_t> n = integerNow(*value, env)) {
        appendDigits(out, *n);
      } else if (!appendValueText(*value, env, out, failed)) {
        return LiteralFill::Failed;
      }
    }
    ends[i] = out.size();
    out.append(piece.literal);
  }
  return LiteralFill::Text;
}

// fillFromBindings of the literal `x` for `t`.
template <class Out>
LiteralFill fillFromLiteral(const SplitTemplate& t, const Tree& x, const EnvRef& env, Out& out, Term& failed) {
  return fillFromBindings(t, templateBindings(t, x), env, out, failed);
}

// fillFromLiteral for the template of `stage`, where it is format's stage for a template.
template <class Out>
LiteralFill fillStageFromLiteral(const Term& stage, const Tree& x, const EnvRef& env, Out& out, Term& failed) {
  const TermLayer* sl = stage.ready();
  const auto* sf = sl ? sl->attachNode.getIf<TermNode::Function>() : nullptr;
  const SplitTemplate* t = sf ? formatStageTemplate(sf->fn.value) : nullptr;
  return t ? fillFromLiteral(*t, x, env, out, failed) : LiteralFill::NotInPlace;
}

// What `direct`, a builtin's function that forces its argument, yields applied to the value of
// `t` in `env`, an application computed in place of its deferred value. A text literal's value is
// the same at every evaluation, and so is the stage for a template that format yields on it: the
// literal's tree keeps the first one made there, and every later evaluation there shares it,
// instead of reading the text and finding its stage again. A slot is filled once, on any thread
// (the first one published wins), and kept for the whole run with its tree; a tree whose slot
// holds another has its stage made each time, into `held`; a kept stage is read in place.
const Term& stageOf(const DirectFun& direct, const Tree& t, const EnvRef& env, std::optional<Term>& held) {
  struct Kept {
    Tree site;
    DirectFun::Call call;
    Term stage;
  };
  static KeptSlots<Kept, 256> kept;
  const auto* atom = std::get_if<Node::SAtom>(&t.unMu().attachNode.v);
  const bool text = atom && std::holds_alternative<Atom::S>(atom->atom.v);
  const void* site = t.cell().get();
  const std::size_t at = kept.slotOf(site);
  auto same = [&](const Kept& k) { return k.site.cell().get() == site && k.call == direct.call; };
  if (text)
    if (const Kept* k = kept.find(at, same)) return k->stage;
  const auto* tap = std::get_if<Node::SAp>(&t.unMu().attachNode.v);
  const Term tv = tap ? computedOperand(t, applyNow(tap->fun, tap->arg, env, nullptr)) : evalTree(t, env);
  const Term& stage = held.emplace(direct.call(direct.state, tv));
  if (text) {
    const TermLayer* sl = stage.ready();
    const auto* sf = sl ? sl->attachNode.getIf<TermNode::Function>() : nullptr;
    if (sf && formatStageTemplate(sf->fn.value)) kept.offer(at, Kept{t, direct.call, stage});
  }
  return stage;
}

// Whether `direct` is the function of a lookup: applied to a text, it yields the accessor of the
// field of that name.
bool isLookup(const DirectFun& direct) {
  static const DirectFun::Call lookup = [] {
    const Term value = lookupBuiltin().value(Env());
    const Term* layer = forcedLayerInPlace(value);
    const auto* fn = layer ? layer->unMu().attachNode.getIf<TermNode::Function>() : nullptr;
    const auto* d = fn ? fn->fn.value.target<DirectFun>() : nullptr;
    return d ? d->call : nullptr;
  }();
  return direct.call == lookup;
}

// The template of a key `g t y` (see textNow) whose `g` has a shared value known when it was
// first looked at and whose `t` is a text literal: both are the same at every evaluation there,
// and so is the stage format yields on `t`, whose template is kept by the key's tree (with the
// stage, which holds it) for the whole run. Every later evaluation of that key fills the template
// at once, without reading g's value and finding the stage again. A key whose slot holds another
// finds them each time.
//
// Where the template is one placeholder between two texts, its binding in `y` is there, and the
// key is looked up in a dictionary literal read in place of few bindings (see literalFieldTree),
// the key's texts for integers are those of the literal's names made of the two texts around an
// integer's digits: the first binding of each such name is kept by its integer, so that a key
// whose placeholder takes an integer picks its binding by that integer, without its text, and a
// key of any other integer is one that the literal lacks.
struct IntegerKeys {
  std::optional<Tree> handlers;  // the literal looked up in; none where nothing is kept
  std::size_t n = 0;
  std::int64_t values[kFilledBindings] = {};
  const Tree* trees[kFilledBindings] = {};
};

// How integerNow reads a tree, found once: the tree's integer literals, variables and
// applications of builtins whose function of two integers is known (their values shared and
// there), in the order integerNow reads them (each application after its two operands), no
// application deeper than integerNow looks. Read in that order, a variable as integerNow reads
// one, they give what integerNow gives, without a walk of the tree (see integerNowOfSteps).
// `usable` is false for a tree of any other node, or of more nodes than the steps hold.
struct NowSteps {
  enum class Kind : std::uint8_t { Number, Name, Apply };
  struct Step {
    Kind kind;
    std::int64_t number;  // a Number's
    const Tree* tree;  // a Name's
    DirectFun::Ints ints;  // an Apply's
  };
  static constexpr std::size_t kSteps = 16;
  bool usable = false;
  std::size_t n = 0;
  Step steps[kSteps] = {};
};

// The steps of `tree`, an application's operand `level` applications deep, appended to `steps`;
// false where they do not apply (see NowSteps).
[[gnu::cold]] bool addNowSteps(const Tree& tree, int level, NowSteps& steps) {
  if (steps.n == NowSteps::kSteps) return false;
  NowSteps::Step step{};
  const auto& node = tree.unMu().attachNode;
  if (const auto* atom = std::get_if<Node::SAtom>(&node.v)) {
    const auto* i = std::get_if<Atom::I>(&atom->atom.v);
    if (!i) return false;
    step.kind = NowSteps::Kind::Number;
    step.number = i->value;
  } else if (std::holds_alternative<Node::SVar>(node.v)) {
    step.kind = NowSteps::Kind::Name;
    step.tree = &tree;
  } else {
    const auto* ap = std::get_if<Node::SAp>(&node.v);
    if (!ap || level >= kIntegerNowDepth) return false;
    const auto* inner = std::get_if<Node::SAp>(&ap->fun.unMu().attachNode.v);
    const auto* builtin = inner ? std::get_if<Node::SBuiltin>(&inner->fun.unMu().attachNode.v) : nullptr;
    if (!builtin) return false;
    const SharedValue shared = sharedValueLookedAt(*builtin);
    if (!shared.known || !shared.ints) return false;
    if (!addNowSteps(inner->arg, level + 1, steps) || !addNowSteps(ap->arg, level + 1, steps)) return false;
    if (steps.n == NowSteps::kSteps) return false;
    step.kind = NowSteps::Kind::Apply;
    step.ints = shared.ints;
  }
  steps.steps[steps.n++] = step;
  return true;
}

NowSteps nowStepsOf(const Tree& tree) {
  NowSteps steps;
  steps.usable = addNowSteps(tree, 0, steps);
  return steps;
}

// integerNow of the tree that `steps` were found for, read as they say.
std::optional<std::int64_t> integerNowOfSteps(const NowSteps& steps, const Env& env) {
  // Each operand waits for its application: no more of them at once than the tree is deep.
  std::int64_t values[kIntegerNowDepth + 2];
  std::size_t held = 0;
  for (std::size_t k = 0; k < steps.n; ++k) {
    const NowSteps::Step& step = steps.steps[k];
    switch (step.kind) {
      case NowSteps::Kind::Number:
        values[held++] = step.number;
        break;
      case NowSteps::Kind::Name: {
        const std::optional<std::int64_t> value = settledInteger(*step.tree, env);
        if (!value) return std::nullopt;
        values[held++] = *value;
        break;
      }
      case NowSteps::Kind::Apply: {
        --held;
        const std::optional<std::int64_t> r = step.ints(values[held - 1], values[held]);
        if (!r) return std::nullopt;
        values[held - 1] = *r;
        break;
      }
    }
  }
  return values[0];
}

struct KeptKeyTemplate {
  Tree site;
  Term stage;
  const SplitTemplate* t;
  // What filling the template reads of the key's literal `y`, the same at every evaluation.
  LiteralBindings bindings;
  IntegerKeys keys;
  // Where `keys` are kept, how the placeholder's binding is read as an integer.
  NowSteps steps;
};
using KeyTemplateSlots = KeptSlots<KeptKeyTemplate, 256>;
KeyTemplateSlots keyTemplateSlots;

// The integer whose display text is `text` (its digits, a minus sign first where it is below
// zero, no other sign and no leading zero); nothing for any other text.
std::optional<std::int64_t> integerOfText(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  char digits[24];
  const auto [last, ec2] = std::to_chars(digits, digits + sizeof digits, value);
  if (std::string_view(digits, static_cast<std::size_t>(last - digits)) != text) return std::nullopt;
  return value;
}

// The integer keys (see IntegerKeys) of the template `t`, with `b` what it reads of its literal,
// in the dictionary literal `x`; nothing kept where they do not apply.
IntegerKeys integerKeysOf(const SplitTemplate& t, const LiteralBindings& b, const Tree& x) {
  IntegerKeys keys;
  if (!t.closed || t.pieces.size() != 1 || !b.inPlace || !b.values[0]) return keys;
  const auto* dict = std::get_if<Node::SDict>(&x.unMu().attachNode.v);
  if (!dict || dict->recursive || dict->entries.size() > kFilledBindings) return keys;
  const std::string_view prefix = t.prefix, suffix = t.pieces[0].literal;
  for (const DictAssoc<Tree>& entry : dict->entries) {
    const auto* var = std::get_if<DictAssoc<Tree>::VarAssoc>(&entry.v);
    if (!var || !var->path.empty()) return IntegerKeys{};
    const std::string_view name = var->name;
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const std::optional<std::int64_t> value =
        integerOfText(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    if (!value || std::find(keys.values, keys.values + keys.n, *value) != keys.values + keys.n) continue;
    keys.values[keys.n] = *value;
    keys.trees[keys.n++] = &var->value;
  }
  keys.handlers.emplace(x);
  return keys;
}

// Keeps the template of the key `a` (see KeptKeyTemplate), whose `t` is `templateTree`, where
// that is a text literal and `stage` holds a template; `x` is what the key is looked up in.
[[gnu::noinline]] void keepKeyTemplate(const Tree& a, const Tree& templateTree, const Term& stage, std::size_t at,
                                       const Tree& x) {
  const auto* atom = std::get_if<Node::SAtom>(&templateTree.unMu().attachNode.v);
  if (!atom || !std::holds_alternative<Atom::S>(atom->atom.v)) return;
  const TermLayer* sl = stage.ready();
  const auto* sf = sl ? sl->attachNode.getIf<TermNode::Function>() : nullptr;
  if (const SplitTemplate* t = sf ? formatStageTemplate(sf->fn.value) : nullptr) {
    const Tree& y = std::get<Node::SAp>(a.unMu().attachNode.v).arg;
    LiteralBindings bindings = templateBindings(*t, y);
    IntegerKeys keys = integerKeysOf(*t, bindings, x);
    NowSteps steps = keys.handlers ? nowStepsOf(*bindings.values[0]) : NowSteps{};
    keyTemplateSlots.offer(at, KeptKeyTemplate{a, stage, t, bindings, std::move(keys), steps});
  }
}

// The key of `k` filled at an evaluation, where it keeps integer keys: as fillFromBindings
// fills it, but where its placeholder takes an integer, the binding that key names in the
// literal looked up in is `picked` (and `looked` is set), null where the literal lacks it (its
// text then in `out`).
[[gnu::noinline]] LiteralFill keyByInteger(const KeptKeyTemplate& k, const EnvRef& env, ShortText& out, Term& failed,
                                           const Tree*& picked, bool& looked) {
  const SplitTemplate& t = *k.t;
  const Tree& value = *k.bindings.values[0];
  guardNesting();
  if (const std::optional<std::int64_t> n = k.steps.usable ? integerNowOfSteps(k.steps, env) : integerNow(value, env)) {
    looked = true;
    for (std::size_t i = 0; i < k.keys.n; ++i)
      if (k.keys.values[i] == *n) {
        picked = k.keys.trees[i];
        return LiteralFill::Text;
      }
    out.append(t.prefix);
    out.appendDigits(*n);
    out.append(t.pieces[0].literal);
    return LiteralFill::Text;
  }
  out.reserve(t.literalBytes);
  out.append(t.prefix);
  if (!appendValueText(value, env, out, failed)) return LiteralFill::Failed;
  out.append(t.pieces[0].literal);
  return LiteralFill::Text;
}

// The text that the application `a` yields, where it is `g t y` with `g` a builtin whose function
// forces its argument and yields format's stage for a template on `t`, and `y` a dictionary
// literal read in place (see fillFromLiteral): the text in `out` (Text), or what the
// application yields in `failed` where filling fails (Failed); nothing is made of the result's
// term or of the literal's value. NotInPlace for any other application, which is then left to
// be computed the general way.
// Looked up in `x`: where a kept template picks the binding of the key in `x` by its integer
// (see keyByInteger), `looked` is set and the binding, where `x` has it, is `picked`.
LiteralFill textNow(const Tree& a, const Tree& x, const EnvRef& env, ShortText& out, Term& failed, const Tree*& picked,
                    bool& looked) {
  const auto* ap = std::get_if<Node::SAp>(&a.unMu().attachNode.v);
  const auto* inner = ap ? std::get_if<Node::SAp>(&ap->fun.unMu().attachNode.v) : nullptr;
  const auto* builtin = inner ? std::get_if<Node::SBuiltin>(&inner->fun.unMu().attachNode.v) : nullptr;
  if (!builtin || !std::holds_alternative<Node::SDict>(ap->arg.unMu().attachNode.v)) return LiteralFill::NotInPlace;
  guardNesting();
  const void* site = a.cell().get();
  const std::size_t at = KeyTemplateSlots::slotOf(site);
  if (const KeptKeyTemplate* k =
          keyTemplateSlots.find(at, [&](const KeptKeyTemplate& k) { return k.site.cell().get() == site; })) {
    if (k->keys.handlers && k->keys.handlers->cell().get() == x.cell().get())
      return keyByInteger(*k, env, out, failed, picked, looked);
    return fillFromBindings(*k->t, k->bindings, env, out, failed);
  }
  // What applyNow does with `g t y`: g's value read, its function looked at, then its first stage
  // applied to t, computed in place where it is an application. A shared value there already has
  // its function known (see sharedValueOf).
  std::optional<Term> held;
  const SharedValue shared = sharedValueOf(*builtin);
  const DirectFun* direct = shared.direct;
  if (!shared.known) {
    const Term* layer = forcedLayerInPlace(shared.value ? *shared.value : held.emplace(builtin->builtin->value(env)));
    const auto* f = layer ? layer->unMu().attachNode.getIf<TermNode::Function>() : nullptr;
    direct = f ? f->fn.value.target<DirectFun>() : nullptr;
  }
  if (!direct || direct->call2 || !direct->forcesArgument) return LiteralFill::NotInPlace;
  std::optional<Term> made;
  const Term& stage = stageOf(*direct, inner->arg, env, made);
  if (shared.known) keepKeyTemplate(a, inner->arg, stage, at, x);
  return fillStageFromLiteral(stage, ap->arg, env, out, failed);
}

// The operand `a`, an application, of a builtin function `direct` that forces it at once, taken
// into `c.av` as computedOperand of its value computed now, apart from prepareTwice so that its
// temporaries take no room in the frame a chain of calls nests. A lookup's key that yields a
// text (see textNow) is looked up in `x` as that text, without making its term, and the call is
// done (`c` holds its result, and the result is true).
[[gnu::noinline]] bool keyOperandNow(TwiceCall& c, const DirectFun& direct, const Tree& a, const Tree& x,
                                     const EnvRef& env, const CallFront* front, Fronts* forcing) {
  const auto& ap = std::get<Node::SAp>(a.unMu().attachNode.v);
  ShortText key;
  Term failed{std::shared_ptr<const Term::Cell>()};
  const Tree* picked = nullptr;
  bool looked = false;
  const LiteralFill k =
      isLookup(direct) ? textNow(a, x, env, key, failed, picked, looked) : LiteralFill::NotInPlace;
  if (k == LiteralFill::Text) {
    // What the accessor of the key does with the dictionary, but for a literal that has the
    // field, which is read off it (see literalField).
    std::optional<Term> field;
    if (looked || std::holds_alternative<Node::SDict>(x.unMu().attachNode.v))
      if (const Tree* tree = looked ? picked : literalFieldTree(key.view(), x)) {
        // For a caller that forces the value at once (see applyNowForced), a field that is an
        // application is computed in place of its deferred value, which nothing else would see:
        // it is left to that caller, with its annotations.
        const auto* fieldAp = std::get_if<Node::SAp>(&tree->unMu().attachNode.v);
        if (fieldAp && forcing && forcing->entry && !front && !forcing->full()) {
          forcing->push(fieldAp->annotations.get("evaluation of an application", tree->unMu().attachVal));
          forcing->entry->tree.emplace(*tree);  // in this step's own scope (no env of its own)
          c.kind = TwiceCall::Kind::Done;  // nothing held: what is yielded is left to the entry
          return true;
        }
        field = evalTree(*tree, env);
      }
    guardNesting();
    c.held = inFront(front, field ? *std::move(field) : fieldBuiltin(std::string(key.view()), evalTree(x, env)));
    c.kind = TwiceCall::Kind::Done;
    return true;
  }
  c.av = computedOperand(a, k == LiteralFill::Failed ? std::move(failed) : applyNow(ap.fun, ap.arg, env, nullptr));
  return false;
}

// The application of `stage` to the dictionary literal `x`, where it is format's stage for a
// template and the literal is read in place (see fillFromLiteral): the call is done (`c` holds
// its result, and the result is true). Apart from prepareTwice, as keyOperandNow.
[[gnu::noinline]] bool filledNow(TwiceCall& c, const Term& stage, const Tree& x, const EnvRef& env,
                                 const CallFront* front) {
  std::string out;
  Term failed{std::shared_ptr<const Term::Cell>()};
  const LiteralFill filled = fillStageFromLiteral(stage, x, env, out, failed);
  if (filled == LiteralFill::NotInPlace) return false;
  c.held = inFront(front, filled == LiteralFill::Text ? atomTerm(Atom{Atom::S{std::move(out)}}) : std::move(failed));
  c.kind = TwiceCall::Kind::Done;
  return true;
}

// The call of case's function (see DirectFun::selectsByTag) on `a` and the dictionary literal `x`,
// apart from prepareTwice so that its temporaries take no room in the frame a chain of calls
// nests. True where the call is done: `c` holds its result, or, for a caller that forces the
// case's value at once (`forcing`), what is yielded is left to that caller's entry. False where
// the call is left to the general way, `c.av` holding the value of `a` where it was made.
[[gnu::noinline]] bool caseOnLiteral(TwiceCall& c, const Tree& a, const Tree& x, const EnvRef& env, const CallFront* front,
                                     Fronts* forcing) {
  // The handlers are a literal, which forcing reads nothing of: the tagged value is forced
  // first, and its tag's handler read off the literal where it has one. A variable is read
  // off its binding in place: the reference's term is made only where it is applied to. An
  // application is computed now, without its deferred value, which nothing else would see.
  std::optional<Term> bound;
  const auto* var = std::get_if<Node::SVar>(&a.unMu().attachNode.v);
  const Term* tl = var ? boundLayer(*var, env, bound) : nullptr;
  if (const auto* ap = tl ? nullptr : std::get_if<Node::SAp>(&a.unMu().attachNode.v)) {
    c.av = computedOperand(a, applyNow(ap->fun, ap->arg, env, nullptr));
    tl = forcedLayerInPlace(c.av);
  } else if (!tl) {
    c.av = evalTree(a, env);
    tl = forcedLayerInPlace(c.av);
  }
  if (tl)
    if (const auto* t = tl->unMu().attachNode.getIf<TermNode::Tagged>())
      if (const Tree* handler = literalFieldTreeHere(t->tag, x)) {
        guardNesting();
        // A handler written as a function literal with a plain parameter is called on the
        // first argument without making its function value, which nothing else would see.
        const auto* fun = std::get_if<Node::SFun>(&handler->unMu().attachNode.v);
        if (fun && !t->args.empty() && std::holds_alternative<Param::PVar>(fun->param->v)) {
          // For a caller that forces the case's value at once, a body that is an application
          // is left to it (see handlerBodyLeft).
          if (t->args.size() == 1 && forcing && forcing->entry && !front && !forcing->full() &&
              handlerBodyLeft(*handler, *fun, t->args.front(), env, *forcing)) {
            c.kind = TwiceCall::Kind::Done;  // nothing held: what is yielded is left to the entry
            return true;
          }
          std::size_t used = 1;
          Term called = t->args.size() == 1 ? callLiteralNow(*handler, *fun, t->args.front(), env, true)
                                            : callLiteralsNow(*handler, *fun, t->args, used, env, true);
          c.held = inFront(front, used == t->args.size() ? std::move(called)
                                                          : caseApplyHandler(called, t->args, used));
        } else
          c.held = inFront(front, caseApplyHandler(yieldedValue(*handler, env), t->args));
        c.kind = TwiceCall::Kind::Done;
        return true;
      }
  return false;
}

Term callScriptFunction2(const std::shared_ptr<const void>& state, const Term& first, const Term& second);
Term callScriptFunction2Taking(const std::shared_ptr<const void>& state, Term&& first, Term&& second);

// The call of a script function of two arguments (`direct`, whose call2 is callScriptFunction2)
// on the operands in `c`, which were made for this call alone and move into its scope: the call
// binds them and makes its body's value, which is not computed yet. `c` holds the result. Apart
// from prepareTwice, as caseOnLiteral.
[[gnu::noinline]] void scriptCallNow(TwiceCall& c, const DirectFun& direct, const CallFront* front) {
  c.held = inFront(front, callScriptFunction2Taking(direct.state, std::move(c.av), std::move(c.xv)));
  c.kind = TwiceCall::Kind::Done;
}

[[gnu::noinline]] TwiceCall prepareTwice(const Node::SAp& inner, const Tree& x, const EnvRef& env, const CallFront* front,
                                         Fronts* forcing) {
  const Tree& g = inner.fun;
  const Tree& a = inner.arg;
  TwiceCall c;
  const auto* builtin = std::get_if<Node::SBuiltin>(&g.unMu().attachNode.v);
  // A builtin's value is read first: where its function takes two integers, the operands are
  // taken now, as the function would force them (the first, then the second where the first is
  // an integer); where both are integers, the operands' terms are not made.
  // A variable is read off its binding where that is a function (see boundFunctionLayer).
  // g's value: a builtin's read in place where it is shared (gv then holds nothing).
  std::optional<Term> gv, held;
  const Term* fv = nullptr;
  const Term* layer = nullptr;
  // Whether g's value is a function, and its DirectFun where it is one.
  bool isFunction = false;
  const DirectFun* direct = nullptr;
  if (builtin) {
    // A shared value whose layer is there is its own forced layer, and what it is was found
    // once for the reference's record (see sharedValueOf).
    const SharedValue shared = sharedValueOf(*builtin);
    if (shared.known) {
      layer = shared.value;
      direct = shared.direct;
      isFunction = direct || layer->unMu().attachNode.getIf<TermNode::Function>();
    } else {
      fv = shared.value ? shared.value : &gv.emplace(builtin->builtin->value(env));
    }
  } else {
    c.xv = evalTree(x, env);
    c.av = evalTree(a, env);
    if (const auto* var = std::get_if<Node::SVar>(&g.unMu().attachNode.v)) layer = boundFunctionLayer(*var, env, held);
    if (!layer) fv = &gv.emplace(evalTree(g, env));
  }
  // What applyTerm(gv, av) does, with a look at the function on the way.
  if (fv) {
    layer = forcedLayerInPlace(*fv);
    const TermNode::Function* f = layer ? layer->unMu().attachNode.getIf<TermNode::Function>() : nullptr;
    isFunction = f;
    direct = f ? f->fn.value.target<DirectFun>() : nullptr;
  } else if (!builtin) {
    // A variable's binding read off in place is a function (see boundFunctionLayer).
    isFunction = true;
    direct = layer->unMu().attachNode.getIf<TermNode::Function>()->fn.value.target<DirectFun>();
  }
  if (isFunction) {
    c.kind = TwiceCall::Kind::Function;
    if (direct && direct->call2) {
      if (builtin && direct->ints) {
        // The operands' computed values are held where the operands go, until they are made.
        Fronts aFronts, xFronts;
        if (const std::optional<std::int64_t> first = operandNow(a, env, c.av, aFronts))
          if (const std::optional<std::int64_t> second = operandNow(x, env, c.xv, xFronts))
            if (const std::optional<std::int64_t> sum = direct->ints(*first, *second)) {
              c.held = front ? front->results.make(front->annotations, *sum) : plainIntTerm(*sum);
              c.kind = TwiceCall::Kind::Done;
              return c;
            }
        if (c.av.cell()) c.av = computedOperand(a, aFronts.around(std::move(c.av)));
        if (c.xv.cell()) c.xv = computedOperand(x, xFronts.around(std::move(c.xv)));
      }
      if (builtin && direct->selectsByTag && std::holds_alternative<Node::SDict>(x.unMu().attachNode.v))
        if (caseOnLiteral(c, a, x, env, front, forcing)) return c;
      if (!builtin && direct->call2 == callScriptFunction2) {
        scriptCallNow(c, *direct, front);
        return c;
      }
      c.kind = TwiceCall::Kind::Call2;
      c.direct = direct;
    } else if (builtin && direct && direct->forcesArgument) {
      // The first stage forces its operand at once: an application there is computed now.
      if (std::holds_alternative<Node::SAp>(a.unMu().attachNode.v))
        if (keyOperandNow(c, *direct, a, x, env, front, forcing)) return c;
      // Where that stage is a field accessor and the second operand a literal, the field is
      // read off the literal (see literalField); the rest of the literal is not made.
      if (std::holds_alternative<Node::SDict>(x.unMu().attachNode.v)) {
        std::optional<Term> madeStage;
        const Term& stage = c.av.cell() ? madeStage.emplace(direct->call(direct->state, c.av))
                                        : stageOf(*direct, a, env, madeStage);
        const TermLayer* sl = stage.ready();
        const auto* sf = sl ? sl->attachNode.getIf<TermNode::Function>() : nullptr;
        if (const std::string* name = sf ? fieldAccessorName(sf->fn.value) : nullptr)
          if (std::optional<Term> field = literalField(*name, x, env)) {
            c.held = inFront(front, *std::move(field));
            c.kind = TwiceCall::Kind::Done;
            return c;
          }
        // Where it is format's stage for a template, the template is filled off the literal.
        if (filledNow(c, stage, x, env, front)) return c;
        // Any other stage that is a function is applied to the literal's value now, as the call
        // through the stages would apply it, without the first stage made again.
        if (sf) {
          guardNesting();
          c.held = inFront(front, callTermFun(sf->fn.value, evalTree(x, env)));
          c.kind = TwiceCall::Kind::Done;
          return c;
        }
      }
    }
    // The same cell: `f` and `direct` stay where they are. A builtin's shared value stays
    // until the program ends; a variable's binding read in place stays as long as `env`, which
    // the caller holds through the call.
    if (!gv && (builtin || !held)) c.kept = layer;
    else c.held = *layer;
  } else {
    c.kind = TwiceCall::Kind::Other;
    c.held = gv ? *std::move(gv) : fv ? *fv : *layer;
  }
  if (!c.av.cell()) c.av = evalTree(a, env);
  if (!c.xv.cell()) c.xv = evalTree(x, env);
  return c;
}

// The call through the function's stages: its first, then what that yields on the second operand.
[[gnu::noinline]] Term twiceCallStages(const SourceSpan& innerSpan, const TwiceCall& c, const CallFront* front) {
  const TermFun& fn = c.function().unMu().attachNode.getIf<TermNode::Function>()->fn.value;
  return inFront(front, applyYielded(innerSpan, callTermFun(fn, c.av), c.xv));
}

// The calls of TwiceCall but the direct one without a front, apart so that their temporaries
// take no room in the frame a chain of direct calls nests. A direct call that leaves the
// application to the stages (its result has no cell) goes through them.
[[gnu::noinline]] Term twiceCallOther(const SourceSpan& innerSpan, const TwiceCall& c, const CallFront* front) {
  if (c.kind == TwiceCall::Kind::Call2) {
    if (Term r = c.direct->call2(c.direct->state, c.av, c.xv); r.cell()) return inFront(front, std::move(r));
    return twiceCallStages(innerSpan, c, front);
  }
  if (c.kind == TwiceCall::Kind::Function) return twiceCallStages(innerSpan, c, front);
  return inFront(front, applyYielded(innerSpan, applyTerm(c.held, c.av), c.xv));
}

Term applyTwiceNow(const SourceSpan& innerSpan, const Node::SAp& inner, const Tree& x, const EnvRef& env,
                   const CallFront* front, Fronts* forcing) {
  TwiceCall c = prepareTwice(inner, x, env, front, forcing);
  if (c.kind == TwiceCall::Kind::Done) return std::move(c.held);
  if (c.kind != TwiceCall::Kind::Call2 || front) return twiceCallOther(innerSpan, c, front);
  if (Term r = c.direct->call2(c.direct->state, c.av, c.xv); r.cell()) return r;
  return twiceCallStages(innerSpan, c, nullptr);
}

// What the application of a builtin whose value is `fv` to `x` in `env` yields, computed now (see
// applyNow); a field accessor reads its chain in one walk (fieldChainNow).
Term applyBuiltinNow(const Term& fv, const Tree& x, const EnvRef& env);

// applyNow but for an application of two arguments at once, apart so that its temporaries take no
// room in the frame of one.
[[gnu::noinline]] Term applyNowOther(const Tree& f, const Tree& x, const EnvRef& env, const CallFront* front);

// With a front, its annotations go in front of those of what applyNow yields. With `forcing`, the
// caller forces what is yielded at once, and takes the annotations left to it there (see
// applyNowForced).
Term applyNow(const Tree& f, const Tree& x, const EnvRef& env, const CallFront* front, Fronts* forcing) {
  const auto& fl = f.unMu();
  if (const auto* inner = std::get_if<Node::SAp>(&fl.attachNode.v))
    if (!std::holds_alternative<Node::SAp>(inner->fun.unMu().attachNode.v)) {
      guardNesting();
      return applyTwiceNow(fl.attachVal, *inner, x, env, front, forcing);
    }
  return applyNowOther(f, x, env, front);
}

// The field that the value of a builtin reads where it is a field accessor; null otherwise.
const FieldName* accessorField(const Term& value) {
  const TermLayer* l = value.ready();
  const auto* fn = l ? l->attachNode.getIf<TermNode::Function>() : nullptr;
  return fn ? fieldAccessorField(fn->fn.value) : nullptr;
}

// fieldChainNow for the accessor `fv` of `field`, apart so that the room its walk takes is not
// taken by the application of any other builtin, which a chain of calls nests once per call.
[[gnu::noinline]] std::optional<Term> fieldChainFrom(const Term& fv, const FieldName& field, const Tree& x,
                                                     const EnvRef& env);

// A chain of field reads (`b.n1.n2 ... nk`, a field accessor applied to what the accessor before
// it gives, the first applied to the base b), `fv` the last accessor and `x` the tree of what it
// is applied to: what the applications give, computed in one walk from the base outwards without
// making the deferred values of the steps in between, which each accessor would force at once
// and nothing else would see. Each step reads its field off the dictionary the step before gives,
// in place; a step that does not find it there is given the term that forcing the step's
// deferred value would give (or, for the base's own step, the base's term) for its error, and the
// later steps read on from what it gives. A base that is a variable is read off its binding in
// place, without the reference's term, where that is a dictionary with the field. The steps are
// applications of fields' records (fieldBuiltinRecord), whose accessors, the same in every
// environment, are read off the records; the application of anything else is the base. Nothing
// where `fv` is not a field accessor.
std::optional<Term> fieldChainNow(const Term& fv, const Tree& x, const EnvRef& env) {
  const FieldName* const field = accessorField(fv);
  if (!field) return std::nullopt;
  return fieldChainFrom(fv, *field, x, env);
}

std::optional<Term> fieldChainFrom(const Term& fv, const FieldName& field, const Tree& x, const EnvRef& env) {
  guardNesting();
  FieldChainSteps mine;
  const FieldChainSteps& found =
      std::holds_alternative<Node::SAp>(x.unMu().attachNode.v) ? fieldChainSteps(x, mine) : mine;
  const std::size_t n = found.n;
  // Each step's field, accessor and tree: the last step's are the caller's.
  auto nameAt = [&](std::size_t i) -> const FieldName& { return i == 0 ? field : *found.names[i]; };
  auto accessorAt = [&](std::size_t i) -> const Term& { return i == 0 ? fv : *found.accessors[i]; };
  auto argAt = [&](std::size_t i) -> const Tree& { return i == 0 ? x : *found.args[i]; };
  // The base's value, where the walk stops at an application that is no step of the chain: an
  // application of a builtin as applyBuiltinNow computes it (a chain of its own where it is an
  // accessor), any other as applyNow does.
  std::optional<Term> base;
  if (found.end != FieldChainSteps::End::Leaf) {
    const auto& last = std::get<Node::SAp>(argAt(n - 1).unMu().attachNode.v);
    if (found.end == FieldChainSteps::End::Application)
      base.emplace(applyNow(last.fun, last.arg, env));
    else
      base.emplace(applyBuiltinNow(std::get<Node::SBuiltin>(last.fun.unMu().attachNode.v).builtin->value(env), last.arg,
                                   env));
  }
  // The value each step reads: held in `owned`, or a field inside what the base holds, or inside
  // the layer of a variable's binding (which `held` holds where the binding does not).
  std::optional<Term> owned, held;
  const Term* current = nullptr;
  std::size_t step = n;
  if (base) {
    current = &*base;
  } else {
    // The first step reads the base, which is no application.
    const std::size_t first = --step;
    const Term& accessor = accessorAt(first);
    const Tree& b = argAt(first);
    const auto* var = std::get_if<Node::SVar>(&b.unMu().attachNode.v);
    if (const Term* layer = var ? boundLayer(*var, env, held) : nullptr)
      if (const auto* dict = layer->unMu().attachNode.getIf<TermNode::Dict>()) current = nameAt(first).lookup(dict->entries);
    if (!current) {
      owned.emplace(applyTerm(accessor, evalTree(b, env)));
      current = &*owned;
    }
  }
  while (step > 0) {
    const std::size_t i = --step;
    if (const Term* layer = forcedLayerInPlace(*current))
      if (const auto* dict = layer->unMu().attachNode.getIf<TermNode::Dict>()) {
        if (const Term* field = nameAt(i).lookup(dict->entries)) {
          current = field;
          continue;
        }
      }
    const TermLayer& l = current->unMu();
    Term next = fieldBuiltin(nameAt(i), mkTerm(one("evaluation of an application", argAt(i).unMu().attachVal)
                                                   .append(l.attachVal),
                                               l.attachNode));
    owned.emplace(std::move(next));
    current = &*owned;
  }
  return *current;
}

Term applyBuiltinNow(const Term& fv, const Tree& x, const EnvRef& env) {
  if (std::optional<Term> field = fieldChainNow(fv, x, env)) return *std::move(field);
  Term xv = evalTree(x, env);
  return applyTerm(fv, xv);
}

Term applyNowOther(const Tree& f, const Tree& x, const EnvRef& env, const CallFront* front) {
  const auto& fl = f.unMu();
  if (const auto* inner = std::get_if<Node::SAp>(&fl.attachNode.v)) {
    guardNesting();
    Term xv = evalTree(x, env);
    return inFront(front, applyYielded(fl.attachVal, applyNow(inner->fun, inner->arg, env), xv));
  }
  if (const auto* builtin = std::get_if<Node::SBuiltin>(&fl.attachNode.v)) {
    std::optional<Term> held;
    return inFront(front, applyBuiltinNow(builtinValue(*builtin, env, held), x, env));
  }
  if (const auto* var = std::get_if<Node::SVar>(&fl.attachNode.v)) {
    std::optional<Term> held;
    if (std::holds_alternative<Node::SDict>(x.unMu().attachNode.v))
      if (const Term* layer = boundFunctionLayer(*var, env, held))
        if (std::optional<Term> r = callOnDictLiteral(layer->unMu().attachNode.getIf<TermNode::Function>()->fn.value, x, env))
          return inFront(front, *std::move(r));
    Term xv = evalTree(x, env);
    if (const Term* layer = boundFunctionLayer(*var, env, held)) {
      guardNesting();
      return inFront(front, callTermFun(layer->unMu().attachNode.getIf<TermNode::Function>()->fn.value, xv));
    }
    return inFront(front, applyTerm(evalTree(f, env), xv));
  }
  Term fv = evalTree(f, env);
  Term xv = evalTree(x, env);
  return inFront(front, applyTerm(fv, xv));
}

// The next operand of the application `f x` that applyNow would compute first in place, where
// that is the binding of a variable whose memo cell has not run yet (unforcedBinding): with `f`
// the application `g a` of a builtin whose function takes two integers (DirectFun::ints, which
// applyNow gives both operands as integers where it can, reading `a` first, then `x` where `a`
// is one), `a`, or `x` once `a` is an integer. `from` is the first operand still to look at
// (0 for `a`, 1 for `x`), and is moved past the operand found. Null where there is none.
[[gnu::noinline]] const Term* operandToCompute(const Tree& f, const Tree& x, const Env& env, int& from) {
  const auto* inner = std::get_if<Node::SAp>(&f.unMu().attachNode.v);
  if (!inner) return nullptr;
  const Tree& a = inner->arg;
  const auto* builtin = std::get_if<Node::SBuiltin>(&inner->fun.unMu().attachNode.v);
  if (!builtin) return nullptr;
  const auto* aVar = std::get_if<Node::SVar>(&a.unMu().attachNode.v);
  const auto* xVar = std::get_if<Node::SVar>(&x.unMu().attachNode.v);
  // A variable bound in a scope that holds its bindings itself to a value there already, the
  // common operand, is told without reading anything else: nothing is left to compute for it.
  auto settledAndReady = [&env](const Node::SVar* var) {
    const Term* bound = var ? lookupSettled(env, var->name, &var->slot) : nullptr;
    return bound && !memoToRun(*bound);
  };
  const bool aOpen = aVar && from == 0 && !settledAndReady(aVar);
  const bool xOpen = xVar && !settledAndReady(xVar);
  if (!aOpen && !xOpen) return nullptr;
  if (!builtinIntegers(*builtin, env)) return nullptr;
  const Term* bound = nullptr;
  if (from == 0) {
    from = 1;
    if (aOpen) bound = unforcedBinding(a, env);
  }
  // An application as `a` is computed in place by applyNow itself, and is left to it.
  if (!bound && from == 1 && xOpen && !std::holds_alternative<Node::SAp>(a.unMu().attachNode.v) && integerNow(a, env)) {
    from = 2;
    bound = unforcedBinding(x, env);
  }
  if (bound) guardNesting();
  return bound;
}

// Before applyNow(f, x) in a deferred value's computation: an operand that applyNow would compute
// in place first, where that is a variable's binding still to be computed, is computed here
// instead, where the frames on the stack are few and small: a chain of bindings that each apply
// such a function to the one before nests them once per level.
[[gnu::always_inline]] inline void computeOperandsFirst(const Tree& f, const Tree& x, const EnvRef& env) {
  // Only an application of a builtin to a variable, twice, can have such an operand; where the
  // second operand is a literal that is no integer (a dictionary, a list, a function), the
  // operands are never both integers, and the application is left as it is.
  const auto* inner = std::get_if<Node::SAp>(&f.unMu().attachNode.v);
  const auto& xNode = x.unMu().attachNode.v;
  if (inner && std::holds_alternative<Node::SBuiltin>(inner->fun.unMu().attachNode.v) &&
      (std::holds_alternative<Node::SVar>(inner->arg.unMu().attachNode.v) || std::holds_alternative<Node::SVar>(xNode)) &&
      (std::holds_alternative<Node::SVar>(xNode) || std::holds_alternative<Node::SAtom>(xNode) ||
       std::holds_alternative<Node::SAp>(xNode))) {
    int from = 0;
    while (const Term* bound = operandToCompute(f, x, env, from)) forcedLayerInPlace(*bound);
  }
}

// applyNow(f, x) in a deferred value's computation (with `forcing`, see applyNow), its operands
// computed first as computeOperandsFirst says.
inline Term applyDeferred(const Tree& f, const Tree& x, const EnvRef& env, Fronts* forcing = nullptr) {
  computeOperandsFirst(f, x, env);
  return applyNow(f, x, env, nullptr, forcing);
}

inline const Term* bindingInPlace(const Node::SVar& var, const Env& env);

// How deep readyIntegerOf looks into applications of applications.
constexpr int kReadyIntegerDepth = 4;

std::optional<std::int64_t> readyIntegerApplication(const Node::SAp& ap, const Env& env, int depth);

// The integer that the value of `tree` in `env` is with nothing left to run: an integer
// literal's value; that of a variable bound in a scope that holds its bindings itself, every
// scope before it such a scope too (lookupSettled), to an integer whose memo cells have all run
// (readyInteger), not tied to a recursive scope; or the node that readyIntegerApplication finds
// of an application. Nothing for any other tree. Nothing runs, and no scope is read that is not
// there yet.
std::optional<std::int64_t> readyIntegerOf(const Tree& tree, const Env& env, int depth) {
  const auto& node = tree.unMu().attachNode;
  if (const auto* atom = std::get_if<Node::SAtom>(&node.v)) {
    if (const auto* i = std::get_if<Atom::I>(&atom->atom.v)) return i->value;
    return std::nullopt;
  }
  if (const auto* var = std::get_if<Node::SVar>(&node.v)) {
    const Term* bound = lookupSettled(env, var->name, &var->slot);
    const std::int64_t* i = bound ? readyInteger(*bound) : nullptr;
    if (!i || tiedToSelf(*bound)) return std::nullopt;
    return *i;
  }
  if (const auto* ap = std::get_if<Node::SAp>(&node.v); ap && depth < kReadyIntegerDepth)
    return readyIntegerApplication(*ap, env, depth + 1);
  return std::nullopt;
}

// The integer that the application `g a x` yields, where `g` is a builtin whose value, shared by
// every reference (sharedBuiltinValue) and there already, is a function of two integers
// (DirectFun::ints), and both operands are integers with nothing left to run (readyIntegerOf):
// what that function gives on them, which is what the application's deferred value would
// compute, as the function forces both operands and reads nothing but their values. Nothing
// otherwise (the function gives no such integer on them, or the stack is too deep for it).
// Nothing runs but the function itself.
std::optional<std::int64_t> readyIntegerApplication(const Node::SAp& ap, const Env& env, int depth) {
  const auto* inner = std::get_if<Node::SAp>(&ap.fun.unMu().attachNode.v);
  if (!inner) return std::nullopt;
  const auto* builtin = std::get_if<Node::SBuiltin>(&inner->fun.unMu().attachNode.v);
  if (!builtin) return std::nullopt;
  const std::optional<std::int64_t> first = readyIntegerOf(inner->arg, env, depth);
  if (!first) return std::nullopt;
  const std::optional<std::int64_t> second = readyIntegerOf(ap.arg, env, depth);
  if (!second) return std::nullopt;
  const SharedValue shared = sharedValueOf(*builtin);
  if (!shared.ints) return std::nullopt;
  try {
    return shared.ints(*first, *second);
  } catch (const EvaluationTooDeep&) {
    return std::nullopt;  // left to the deferred value, which meets the guard where it runs
  }
}

// A deferred value whose memo cell has run already and yielded `result`.
Term computedThunk(Annotations annotations, const RawString& label, Term result) {
  Term t = deferred(std::move(annotations), label, [r = std::move(result)]() mutable { return std::move(r); });
  forcedLayerInPlace(t);
  return t;
}

// The computed deferred values of integer applications (see computedApplication) kept for the
// whole run: each depends on its annotations and its integer alone.
struct KeptComputed {
  std::int64_t value;
  Annotations annotations;
  Term term;
};
using KeptComputedSlots = KeptSlots<KeptComputed, 1024>;
KeptComputedSlots keptComputed;

// The label of an application's deferred value.
const RawString& applicationLabel() {
  static const RawString label("<thunk ap>");
  return label;
}

// The deferred value of an application with these annotations whose memo cell
// has run already and yielded the integer `value`, as readyIntegerApplication computes it for
// the node `ap`. It keeps nothing but its annotations and its result, so one made earlier with
// the same annotations and integer is the same value: the first made for each slot (picked by
// the node and the integer) is kept and shared by every later one that matches it, instead of a
// memo cell of its own per evaluation. A slot that holds another gets a value of its own.
std::size_t keptComputedSlot(const Node::SAp& ap, std::int64_t value) {
  return (KeptComputedSlots::slotOf(&ap) + static_cast<std::size_t>(value) * 0x9e3779b1u) % KeptComputedSlots::kSlots;
}

// The value that computedApplication shares for these annotations, where it keeps one; null
// otherwise.
[[gnu::always_inline]] inline const Term* sharedComputed(const Annotations& annotations, const Node::SAp& ap,
                                                          std::int64_t value) {
  const KeptComputed* k = keptComputed.find(keptComputedSlot(ap, value), [](const KeptComputed&) { return true; });
  if (k && k->value == value && (k->annotations.begin() == annotations.begin() || k->annotations == annotations))
    return &k->term;
  return nullptr;
}

Term computedApplication(Annotations annotations, const Node::SAp& ap, std::int64_t value) {
  const std::size_t at = keptComputedSlot(ap, value);
  if (const KeptComputed* k = keptComputed.find(at, [](const KeptComputed&) { return true; })) {
    if (k->value == value && (k->annotations.begin() == annotations.begin() || k->annotations == annotations))
      return k->term;
    return computedThunk(std::move(annotations), applicationLabel(), plainIntTerm(value));
  }
  Term made = computedThunk(annotations, applicationLabel(), plainIntTerm(value));
  keptComputed.offer(at, KeptComputed{value, std::move(annotations), made});
  return made;
}

Term applicationThunk(Annotations annotations, const Node::SAp& ap, const Tree* tree, const EnvRef& env,
                      bool mayBeReady = true);

// applicationThunk for the node `ap` evaluated at `span`, with the annotations its deferred value
// has there. A value computed at once that is shared already (see computedApplication) is read
// with the node's kept list, without a copy of it.
Term applicationThunkAt(const SourceSpan& span, const Node::SAp& ap, const Tree* tree, const EnvRef& env) {
  if (const std::optional<std::int64_t> value = readyIntegerApplication(ap, env, 0)) {
    if (const Annotations* kept = ap.annotations.keptAt(span))
      if (const Term* shared = sharedComputed(*kept, ap, *value)) return *shared;
    return computedApplication(ap.annotations.get("evaluation of an application", span), ap, *value);
  }
  return applicationThunk(ap.annotations.get("evaluation of an application", span), ap, tree, env, false);
}

// What forcing the deferred value of the application tree `tree` in `env` computes.
[[gnu::always_inline]] inline Term applyTreeDeferred(const Tree& tree, const EnvRef& env) {
  const auto* node = std::get_if<Node::SAp>(&tree.unMu().attachNode.v);
  return applyDeferred(node->fun, node->arg, env);
}

// The deferred value of an application node, with these annotations. Where the node's tree is
// at hand (`tree`, whose node is `ap`), the computation keeps that one handle and reads both
// sides from it; otherwise it keeps both sides. An application of an integer builtin to integers
// that are there already (readyIntegerApplication) is computed now: its memo cell holds the
// result from the start, as the computation would have made it, and nothing it would keep is
// kept (see computedApplication).
// `mayBeReady` is false where readyIntegerApplication has found nothing for the node already.
Term applicationThunk(Annotations annotations, const Node::SAp& ap, const Tree* tree, const EnvRef& env,
                      bool mayBeReady) {
  const RawString& apLabel = applicationLabel();
  if (mayBeReady)
    if (const std::optional<std::int64_t> value = readyIntegerApplication(ap, env, 0))
      return computedApplication(std::move(annotations), ap, *value);
  // The environment is captured as a value of its own (a const copy of the parameter would be
  // copied again, not moved, on the way into the cell).
  if (tree)
    return deferred(std::move(annotations), apLabel, [tree = *tree, env = env] { return applyTreeDeferred(tree, env); });
  return deferred(std::move(annotations), apLabel, [f = ap.fun, x = ap.arg, env = env] { return applyDeferred(f, x, env); });
}

// applicationThunk for the tree `tree` of `ap`, in a scope that nothing else keeps: the scope
// moves into the deferred value's cell instead of being copied there. Where `treeKept` (the tree
// is a function literal's body, kept with its site for the whole run), the cell reads the tree
// where it is, without a handle of its own.
Term applicationThunkTaking(Annotations annotations, const Node::SAp& ap, const Tree& tree, EnvRef&& env,
                            bool treeKept = false) {
  // An application to a dictionary literal (case's handlers, say) is no integer, which is told
  // without a look at its other operand.
  if (!std::holds_alternative<Node::SDict>(ap.arg.unMu().attachNode.v))
    if (const std::optional<std::int64_t> value = readyIntegerApplication(ap, env, 0))
      return computedApplication(std::move(annotations), ap, *value);
  if (treeKept)
    return deferred(std::move(annotations), applicationLabel(),
                    [tree = &tree, env = std::move(env)] { return applyTreeDeferred(*tree, env); });
  return deferred(std::move(annotations), applicationLabel(),
                  [tree = tree, env = std::move(env)] { return applyTreeDeferred(tree, env); });
}

// What evaluating the application tree `tree` (node `ap`, at `span`) gives, as evalTree gives it,
// where the tree lives for the whole run (a function literal's, kept with its site): the deferred
// value reads the tree where it is, without a handle of its own on it.
[[gnu::noinline]] Term applicationThunkKeptAt(const SourceSpan& span, const Node::SAp& ap, const Tree& tree,
                                              const EnvRef& env) {
  guardNesting();
  if (const std::optional<std::int64_t> value = readyIntegerApplication(ap, env, 0)) {
    if (const Annotations* kept = ap.annotations.keptAt(span))
      if (const Term* shared = sharedComputed(*kept, ap, *value)) return *shared;
    return computedApplication(ap.annotations.get("evaluation of an application", span), ap, *value);
  }
  return deferred(ap.annotations.get("evaluation of an application", span), applicationLabel(),
                  [tree = &tree, env = env] { return applyTreeDeferred(*tree, env); });
}

// ---- scopes of recursive dictionary literals ----

// The first eight bytes of a name read as one big-endian number, zero after the end of a shorter
// name: names in the byte order of dictionary keys have their leading words in ascending order.
std::uint64_t leadingWord(std::string_view name) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < 8; ++i) w = (w << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  return w;
}

class SelfCell;

// Reads one field of a filled SelfCell; it points at the field's entry instead of looking its
// name up on every read.
class SelfFieldCell final : public Term::Cell {
public:
  SelfFieldCell(std::shared_ptr<const SelfCell> self, const Term* field) : self_(std::move(self)), field_(field) {}
  const TermLayer& get() const override;

private:
  std::shared_ptr<const SelfCell> self_;
  const Term* field_;
};

// The value of a recursive literal, set once its fields are made, seen as the literal's own
// scope. A lookup there yields a term that reads the field from here, so that the reference
// cycle (fields -> values -> their environment -> this scope) runs through this cell and is
// broken when the evaluation session ends.
class SelfCell final : public SessionResource, public Scope::View, public std::enable_shared_from_this<SelfCell> {
public:
  void fill(Term dict) {
    dict_.emplace(std::move(dict));
    fields_ = &dict_->unMu().attachNode.getIf<TermNode::Dict>()->entries;
    entriesAtHand_ = fields_;
    // The index of a scope too large to scan: open addressing over the hashes of the names, at
    // most two thirds full, each slot the position of a field plus one (zero where empty). Names
    // that crowd one part of it (a name is placed further than kFarthest slots from where its
    // hash points) leave the scope to a search in key order instead, so that neither making the
    // index nor a lookup takes more than a few steps per name.
    sorted_ = &fields_->sorted();
    const std::vector<DictEntries::value_type>& sorted = *sorted_;
    const std::size_t n = sorted.size();
    if (n <= kScanned || n >= kUnindexed) return;
    index_.assign(std::bit_ceil(n + n / 2), 0);
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t at = nameHash(sorted[i].first) & mask;
      std::uint32_t far = 0;
      for (; index_[at] != 0; at = (at + 1) & mask)
        if (++far > kFarthest) {
          index_ = {};
          farthest_ = 0;
          return;
        }
      index_[at] = static_cast<std::uint32_t>(i + 1);
      farthest_ = std::max(farthest_, far);
    }
  }
  void release() override {
    entriesAtHand_ = nullptr;
    fields_ = nullptr;
    sorted_ = nullptr;
    dict_.reset();
    index_ = {};
    farthest_ = 0;
    asMap_.reset();
    released_ = true;
  }
  // The fields as a map, made on the first call: only listings of the names in scope and the
  // visible bindings read them so. Lookups go through findField.
  const Scope::Map& fields() const override {
    const DictEntries& entries = filled();
    std::call_once(asMapOnce_, [&] { asMap_.emplace(entries.toMap()); });
    return *asMap_;
  }
  // `field` is one of the fields or of fields(): neither is changed once made, so the entries
  // stay put.
  Term entry(const Term& field) const override {
    return Term(std::make_shared<const SelfFieldCell>(shared_from_this(), &field));
  }
  const Term& field(const Term* field) const {
    if (released_) throw std::logic_error("a value of an evaluation session that has ended was read");
    return *field;
  }
  // The field that the index (or, in a small scope, a scan) finds, where the one at the
  // reference's hint does not have the name (the entries are at hand once filled).
  const Term* findElsewhere(const std::string& name, const SlotHint* hint) const override {
    filled();
    const std::vector<DictEntries::value_type>& sorted = *sorted_;
    const DictEntries::value_type* all = sorted.data();
    std::size_t found;
    if (index_.empty()) {
      const DictEntries::value_type* it = DictEntries::findIn(sorted, name);
      if (it == all + sorted.size()) return nullptr;
      found = static_cast<std::size_t>(it - all);
    } else {
      // A name of the scope is at most farthest_ slots on from where its hash points.
      const std::size_t mask = index_.size() - 1;
      std::size_t at = nameHash(name) & mask;
      for (std::uint32_t far = 0;; ++far, at = (at + 1) & mask) {
        const std::uint32_t slot = index_[at];
        if (slot == 0 || far > farthest_) return nullptr;
        if (DictEntries::keyEqual(all[slot - 1].first, name)) {
          found = slot - 1;
          break;
        }
      }
    }
    if (hint) hint->set(found);
    return &all[found].second;
  }

private:
  const DictEntries& filled() const {
    if (released_) throw std::logic_error("a value of an evaluation session that has ended was read");
    // Demanded before the literal's fields exist: the literal needs itself.
    if (!fields_) throw CyclicEvaluation();
    return *fields_;
  }

  // Scopes up to this size are scanned; from the other bound on, they are searched in key order.
  static constexpr std::size_t kScanned = 8;
  static constexpr std::size_t kUnindexed = std::size_t{1} << 31;
  static constexpr std::uint32_t kFarthest = 64;
  // FNV-1a over the name's bytes.
  static std::size_t nameHash(std::string_view name) noexcept {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }

  std::optional<Term> dict_;
  const DictEntries* fields_ = nullptr;
  const std::vector<DictEntries::value_type>* sorted_ = nullptr;  // the fields' sorted array
  std::vector<std::uint32_t> index_;
  std::uint32_t farthest_ = 0;  // the farthest any name of the index is from where its hash points
  mutable std::once_flag asMapOnce_;
  mutable std::optional<Scope::Map> asMap_;
  bool released_ = false;
};

const TermLayer& SelfFieldCell::get() const {
  guardNesting();
  return self_->field(field_).unMu();
}

// Whether `object` is exactly a T, a final class of this file. Such a class has one type record,
// so comparing addresses decides; comparing the records themselves would compare their names
// whenever the object is of another class.
//
// g++ 12 at -O2 follows a term's marked handle (a layer held in place, see Mu) into this read
// on the way that tiedToSelf never takes for one, and warns of a read out of bounds there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
template <class T, class B>
bool isExactly(const B& object) {
  return &typeid(object) == &typeid(T);
}
#pragma GCC diagnostic pop

// Whether a value's layer comes from a recursive scope (see LazyCell).
bool tiedToSelf(const Term& t) {
  const Term::Cell* c = t.deferredCell();
  if (!c) return false;
  if (isExactly<SelfFieldCell>(*c)) return true;
  return isExactly<LazyCell>(*c) && static_cast<const LazyCell&>(*c).tied();
}
// One allocation: the cell defers what it holds itself.
template <class Computation>
Term lazyCell(Computation compute) {
  return Term(std::make_shared<LazyCell>(std::move(compute)));
}

TermLayer LazyCell::read(const Reference& reference, bool& tied) {
  const auto& node = reference.tree.unMu();
  const Env& env = reference.env;
  if (const auto* var = std::get_if<Node::SVar>(&node.attachNode.v)) {
    Annotation a{"variable", node.attachVal};
    if (std::optional<Scope::Field> found = lookupField(env, var->name, &var->slot)) {
      // A recursive literal's own field is read in place: the term its scope would hand out
      // (a SelfFieldCell) would be dropped as soon as its layer is copied.
      const Scope::View* view = found->view;
      if (view && isExactly<SelfCell>(*view)) {
        guardNesting();
        const TermLayer& l = static_cast<const SelfCell&>(*view).field(found->field).unMu();
        tied = true;
        return TermLayer{Annotations::cons(std::move(a), l.attachVal), l.attachNode};
      }
      Term binding = found->view ? found->view->entry(*found->field) : *found->field;
      const TermLayer& l = binding.unMu();
      tied = tiedToSelf(binding);
      return TermLayer{Annotations::cons(std::move(a), l.attachVal), l.attachNode};
    }
    return TermLayer{Annotations{a}, TermNode::Error{undefinedVariable(env, var->name)}};
  }
  Term t = std::get<Node::SBuiltin>(node.attachNode.v).builtin->value(env);
  TermLayer layer = t.unMu();
  tied = tiedToSelf(t);
  return layer;
}

// The layer that applying a reference to `var` would reach under the binding's memo cells,
// where its node is a function: read off the binding in place (a recursive literal's field
// too), as reading the reference would read it, without making the reference's term, whose
// annotations only the error of a value that is not a function shows. Null otherwise (the
// reference is then made and applied the general way); `held` keeps a binding that a view makes
// for the read.
[[gnu::always_inline]] inline const Term* boundFunctionLayer(const Node::SVar& var, const Env& env,
                                                             std::optional<Term>& held) {
  const Term* layer = boundLayer(var, env, held);
  if (!layer || !layer->unMu().attachNode.getIf<TermNode::Function>()) return nullptr;
  return layer;
}

// The layer that forcing a reference to `var` would reach under the binding's memo cells, read
// off the binding in place (see boundFunctionLayer), whatever its node; null where the name is
// unbound or the layer is not there in place.
const Term* boundLayer(const Node::SVar& var, const Env& env, std::optional<Term>& held) {
  std::optional<Scope::Field> found = lookupField(env, var.name, &var.slot);
  if (!found) return nullptr;
  const Term* binding = found->field;
  if (const Scope::View* view = found->view) {
    if (isExactly<SelfCell>(*view)) {
      guardNesting();
      binding = &static_cast<const SelfCell&>(*view).field(found->field);
    } else {
      binding = &held.emplace(view->entry(*found->field));
    }
  }
  return forcedLayerInPlace(*binding);
}

// A variable reference whose binding is there already: bound in a scope that holds its bindings
// itself, every scope before it such a scope too, its layer computed and not tied to a recursive
// scope. The reference is made at once as reading its lazy cell would make it: the binding's
// node with "variable" in front of the binding's annotations. Nothing where any of that fails.
std::optional<Term> settledReference(const SourceSpan& span, const Node::SVar& var, const Env& env) {
  const Term* bound = lookupSettled(env, var.name, &var.slot);
  if (!bound) return std::nullopt;
  const TermLayer* l = bound->ready();
  if (!l || tiedToSelf(*bound)) return std::nullopt;
  return annotatedTerm(Annotation{"variable", span}, l->attachVal, l->attachNode);
}

// The integer that forcing `t` through its memo cells reaches (they run as forcing would run
// them, and forcing again runs nothing); nothing where that is no integer or a deferred layer
// of another kind is in the way, which is left to run.
[[gnu::always_inline]] inline std::optional<std::int64_t> integerThroughMemos(const Term& t) {
  if (const std::int64_t* i = readyInteger(t)) return *i;
  const Term* layer = forcedLayerInPlace(t);
  if (!layer) return std::nullopt;
  const auto* atom = layer->unMu().attachNode.getIf<TermNode::Atom>();
  const auto* i = atom ? std::get_if<Atom::I>(&atom->atom.v) : nullptr;
  if (!i) return std::nullopt;
  return i->value;
}

// The binding that reading a reference to the variable `var` reads, in place: the innermost
// binding of its name where the scope holding it holds its bindings itself, or where it is a
// recursive literal's own field (which that literal's scope would hand out through a cell of its
// own), and is not tied to a recursive scope. Null where no scope binds the name or another kind
// of view makes the binding for the read. It lives as long as the environment.
//
// One walk up the scopes: where a scope that does not hold its bindings itself comes first, the
// lookup reads it as any lookup would (a pending scope is made).
[[gnu::always_inline]] inline const Term* bindingInPlace(const Node::SVar& var, const Env& env) {
  std::optional<Scope::Field> found = lookupField(env, var.name, &var.slot);
  if (!found) return nullptr;
  const Term* bound = found->field;
  if (const Scope::View* view = found->view) {
    if (isExactly<SelfCell>(*view)) bound = &static_cast<const SelfCell&>(*view).field(found->field);
    else if (!view->settled()) return nullptr;
  }
  return tiedToSelf(*bound) ? nullptr : bound;
}

// The integer of a variable reference whose binding is read in place (bindingInPlace): what
// forcing the binding through its memo cells reaches (integerThroughMemos), as forcing the
// reference would. Nothing otherwise. No term of the reference is made.
std::optional<std::int64_t> settledInteger(const Tree& tree, const Env& env) {
  const auto* var = std::get_if<Node::SVar>(&tree.unMu().attachNode.v);
  if (!var) return std::nullopt;
  const Term* bound = bindingInPlace(*var, env);
  if (!bound) return std::nullopt;
  return integerThroughMemos(*bound);
}

// The binding of the variable `tree` (read as settledInteger reads it) where reading its integer
// would first run a memo cell that has not run yet; null otherwise.
const Term* unforcedBinding(const Tree& tree, const Env& env) {
  const auto* var = std::get_if<Node::SVar>(&tree.unMu().attachNode.v);
  if (!var) return nullptr;
  const Term* bound = bindingInPlace(*var, env);
  return bound && memoToRun(*bound) ? bound : nullptr;
}

// ---- dictionary literals ----

using FieldAction = std::function<Term()>;
using WorkingMap = std::map<std::string, FieldAction>;
using EntryUpdate = std::function<void(WorkingMap&)>;

std::vector<EntryUpdate> evalDictEntries(const std::vector<DictAssoc<Tree>>& entries, const Annotations& fieldAnns,
                                         const Annotations& sourceAnns, const EnvRef& entryEnv) {
  std::vector<EntryUpdate> updates;
  updates.reserve(entries.size());
  for (const DictAssoc<Tree>& entry : entries) {
    if (const auto* var = std::get_if<DictAssoc<Tree>::VarAssoc>(&entry.v)) {
      Term bound = evalTree(var->value, entryEnv);
      if (var->path.empty()) {
        updates.push_back([name = var->name, bound](WorkingMap& m) { m[name] = [bound] { return bound; }; });
      } else {
        updates.push_back([name = var->name, path = var->path, bound](WorkingMap& m) {
          FieldAction& slot = m[name];
          FieldAction old = std::move(slot);
          slot = [old = std::move(old), path, bound] {
            guardNesting();
            Term base = old ? old() : emptyDict();
            return setPathInDict(path, bound, base);
          };
        });
      }
      continue;
    }
    const auto& import = std::get<DictAssoc<Tree>::ImportFrom>(entry.v);
    if (import.names.empty()) {
      updates.push_back([](WorkingMap&) {});
      continue;
    }
    static const RawString dictLabel("dict");
    Term source = deferred(sourceAnns, dictLabel, [tree = import.source, entryEnv] { return evalTree(tree, entryEnv); });
    std::vector<std::pair<std::string, Term>> fields;
    fields.reserve(import.names.size());
    for (const std::string& name : import.names) {
      fields.emplace_back(name, deferred(fieldAnns, RawString::lazy([name] { return "<field " + name + ">"; }),
                                         [name, source] { return fieldBuiltin(name, source); }));
    }
    updates.push_back([fields = std::move(fields)](WorkingMap& m) {
      for (auto it = fields.rbegin(); it != fields.rend(); ++it) m[it->first] = [t = it->second] { return t; };
    });
  }
  return updates;
}

// Where a binding stands in the literal, with the first eight bytes of its name read as one
// big-endian number (zero after the end of a shorter name), which decides most comparisons of
// names at once. Sixteen bytes, so that sorting moves little.
struct NamePlace {
  std::uint64_t lead;
  std::size_t at;
};

// The byte order of the keys of a dictionary: leading words first, the bytes after them where
// those are equal.
struct NameBefore {
  const std::vector<DictAssoc<Tree>>& entries;
  std::string_view name(const NamePlace& p) const { return std::get<DictAssoc<Tree>::VarAssoc>(entries[p.at].v).name; }
  bool operator()(const NamePlace& a, const NamePlace& b) const {
    if (a.lead != b.lead) return a.lead < b.lead;
    const std::string_view x = name(a), y = name(b);
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 8; i < n; ++i)
      if (x[i] != y[i]) return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
    return x.size() < y.size();
  }
};

bool plainBinding(const DictAssoc<Tree>& entry) {
  const auto* var = std::get_if<DictAssoc<Tree>::VarAssoc>(&entry.v);
  return var && var->path.empty();
}

// The annotations of a dictionary literal's value, "dict" at its span: a list that depends on the
// span alone, so the literal at `site` (its entries, which stay where they are while its tree
// lives) keeps the list it made first and every later evaluation there at the same span shares
// it, instead of a cell of its own per evaluation. A slot is filled once, on any thread (the
// first one published wins), and kept for the whole run; a literal whose slot holds another
// makes a list of its own.
Annotations dictAnnotations(const void* site, const SourceSpan& span) {
  struct Kept {
    const void* site;
    Annotations annotations;
  };
  static KeptSlots<Kept, 256> kept;
  const std::size_t at = kept.slotOf(site);
  if (const Kept* k = kept.find(at, [&](const Kept& k) { return k.site == site && k.annotations.head().span == span; }))
    return k->annotations;
  Annotations made = one("dict", span);
  kept.offer(at, Kept{site, made});
  return made;
}

Term evalDictLiteralIn(const SourceSpan& span, bool recursive, const std::vector<DictAssoc<Tree>>& entries,
                       const EnvRef& env) {
  std::shared_ptr<SelfCell> self;
  EnvRef entryEnv = env;
  if (recursive) {
    self = std::make_shared<SelfCell>();
    entryEnv = pushScope(env, Scope::viewOf(self));
    atSessionEnd(self);
  }
  std::vector<DictEntries::value_type> fields;
  fields.reserve(entries.size());
  if (std::all_of(entries.begin(), entries.end(), plainBinding)) {
    // Only plain bindings: the values are made in source order, then put in key order; the
    // first binding of a name wins.
    if (entries.size() <= 16) {
      // A small literal, the common one, is made in its one array and sorted there, in place
      // (stable, so the first binding of a name comes first among its equals): the leading
      // words, kept beside on the stack, decide most comparisons.
      std::uint64_t leads[16];
      for (const DictAssoc<Tree>& entry : entries) {
        const auto& var = std::get<DictAssoc<Tree>::VarAssoc>(entry.v);
        leads[fields.size()] = leadingWord(var.name);
        fields.emplace_back(var.name, evalTree(var.value, entryEnv));
      }
      auto before = [&](std::size_t a, std::size_t b) {
        if (leads[a] != leads[b]) return leads[a] < leads[b];
        return fields[a].first < fields[b].first;
      };
      for (std::size_t i = 1; i < fields.size(); ++i)
        for (std::size_t j = i; j > 0 && before(j, j - 1); --j) {
          std::swap(fields[j], fields[j - 1]);
          std::swap(leads[j], leads[j - 1]);
        }
      fields.erase(std::unique(fields.begin(), fields.end(),
                               [](const auto& x, const auto& y) { return x.first == y.first; }),
                   fields.end());
      Term dict = mkTerm(dictAnnotations(&entries, span), TermNode::Dict{DictEntries::fromSorted(std::move(fields))});
      if (recursive) self->fill(dict);
      return dict;
    }
    // The sort moves a leading word and a position, not the names or the values; it is stable,
    // so the first binding of a name comes first among its equals.
    std::vector<Term> values;
    values.reserve(entries.size());
    std::vector<NamePlace> names;
    names.reserve(entries.size());
    for (const DictAssoc<Tree>& entry : entries) {
      const auto& var = std::get<DictAssoc<Tree>::VarAssoc>(entry.v);
      names.push_back(NamePlace{leadingWord(var.name), values.size()});
      values.push_back(evalTree(var.value, entryEnv));
    }
    std::stable_sort(names.begin(), names.end(), NameBefore{entries});
    std::string_view previous;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = std::get<DictAssoc<Tree>::VarAssoc>(entries[names[i].at].v).name;
      if (i != 0 && name == previous) continue;
      fields.emplace_back(name, std::move(values[names[i].at]));
      previous = name;
    }
  } else {
    std::vector<EntryUpdate> updates = evalDictEntries(entries, one("imported field value", span), one("import dict", span), entryEnv);
    WorkingMap working;
    for (auto it = updates.rbegin(); it != updates.rend(); ++it) (*it)(working);
    for (const auto& [name, action] : working) fields.emplace_back(name, action());
  }
  Term dict = mkTerm(dictAnnotations(&entries, span), TermNode::Dict{DictEntries::fromSorted(std::move(fields))});
  if (recursive) self->fill(dict);
  return dict;
}

// ---- functions and parameter patterns ----

using BC = BindingsComputation;

MatchResult<Scope::Map> bindingsOk(Scope::Map m) { return MatchResult<Scope::Map>(std::in_place_index<1>, std::move(m)); }
MatchResult<BC> computationOk(BC c) { return MatchResult<BC>(std::in_place_index<1>, std::move(c)); }

TermPattern<BC> compileParam(const EnvRef& env, const Param& param);

TermPattern<BC> compileEntries(const EnvRef& env, const std::vector<PatternEntry<BuiltinDef>>& entries, std::size_t from) {
  if (from == entries.size()) return purePattern(BC([] { return bindingsOk({}); }));
  const PatternEntry<BuiltinDef>& e = entries[from];
  TermPattern<BC> rest = compileEntries(env, entries, from + 1);
  TermPattern<BC> sub = compileParam(env, e.pattern);
  auto combine = [](const std::pair<BC, BC>& parts) {
    return computationOk([parts]() -> MatchResult<Scope::Map> {
      MatchResult<Scope::Map> later = parts.first();
      if (later.index() == 0) return later;
      MatchResult<Scope::Map> field = parts.second();
      if (field.index() == 0) return field;
      Scope::Map merged = std::get<1>(std::move(later));
      for (auto& binding : std::get<1>(field)) merged.insert(binding);  // a later entry's binding stays
      return bindingsOk(std::move(merged));
    });
  };
  using Pair = std::pair<BC, BC>;
  if (!e.defaultValue) {
    auto link = fieldPattern(wholePattern(rest), e.field, sub);
    return mapPattern<BC, Pair>(combine, structPattern(link));
  }
  std::function<BC()> fallback = [env, d = *e.defaultValue, p = e.pattern] {
    return BC([env, d, p]() -> MatchResult<Scope::Map> {
      Term value = evalTree(d, env);
      MatchResult<BC> m = matchAtOnce(compileParam(env, p), value);
      if (m.index() == 0) return MatchResult<Scope::Map>(std::in_place_index<0>, std::get<0>(std::move(m)));
      return std::get<1>(m)();
    });
  };
  auto link = optFieldPattern(wholePattern(rest), e.field, sub, std::move(fallback));
  return mapPattern<BC, Pair>(combine, structPattern(link));
}

TermPattern<BC> compileParam(const EnvRef& env, const Param& param) {
  if (const auto* var = std::get_if<Param::PVar>(&param.v)) {
    return fmapPattern([name = var->name](const Term& t) { return BC([name, t] { return bindingsOk({{name, t}}); }); },
                       anyTerm());
  }
  return compileEntries(env, std::get<Param::PDict>(param.v).entries, 0);
}

// How integerThere reads a function's body where that is `g a x`, `g` a builtin whose function
// takes two integers: its nodes in the order the read reaches them, each operand before the
// application of its builtin, found once by walking the tree and then read by every call without
// the walk. A body that has a node integerThere reads no integer from (anything but an integer
// literal, a name or such an application, an application deeper than it looks, a builtin whose
// value is known to take no two integers) gives none on any call (`never`); a body of more nodes
// than a few is read by integerThere itself (`walk`).
struct IntegerSteps {
  enum class Kind : std::uint8_t { Number, Name, Apply };
  static constexpr std::uint8_t kNoEntry = 0xff;
  struct Step {
    Kind kind;
    std::uint8_t depth;  // the depth integerThere reads the node at
    // A name's: the first entry of the dictionary pattern that binds it (kNoEntry where none
    // does, or the pattern is not one of plain names only), and whether that entry's default is
    // an integer literal, whose value `number` then holds.
    std::uint8_t entry;
    bool defaultNumber;
    std::int64_t number;
    const Tree* tree;  // a name's
    // An application's builtin, and its function of two integers where the builtin's value is
    // known to be the same one everywhere (null where it is read at each call).
    const Node::SBuiltin* builtin;
    DirectFun::Ints ints;
  };
  static constexpr std::size_t kSteps = 32;
  bool never = false;
  bool walk = false;
  std::size_t n = 0;
  Step steps[kSteps];
};

// What the function values of one literal share: its label (the literal's syntax shown, made
// when first read), the annotations of its calls' results (see FunctionState) and how its body's
// integer is read (IntegerSteps), which depend on the literal's tree alone. The literal's tree (the node's own) keeps the site it made first,
// and every later function value made there shares it instead of making its own. A slot is
// filled once, on any thread (the first one published wins), and kept for the whole run with
// its tree; a tree whose slot holds another site makes none.
struct FunctionSite {
  Tree tree;
  RawString label;
  mutable std::atomic<const Annotations*> applicationAnns{nullptr};
  mutable std::atomic<const IntegerSteps*> integerSteps{nullptr};

  FunctionSite(Tree t, RawString l) : tree(std::move(t)), label(std::move(l)) {}
  // Moved only before it is kept, while nothing is made in it yet.
  FunctionSite(FunctionSite&& o) noexcept : tree(std::move(o.tree)), label(std::move(o.label)) {}
  ~FunctionSite() { delete integerSteps.load(std::memory_order_acquire); }
};

// The site of `whole`, the literal's own tree, found in its slot and then kept in the literal's
// node; null where its slot holds another one.
[[gnu::noinline]] const FunctionSite* functionSiteFound(const Tree& whole, const Node::SFun& fun) {
  static KeptSlots<FunctionSite, 256> kept;
  const void* site = whole.cell().get();
  const std::size_t at = kept.slotOf(site);
  auto same = [&](const FunctionSite& k) { return k.tree.cell().get() == site; };
  const FunctionSite* k = kept.find(at, same);
  if (!k) {
    kept.offer(at, FunctionSite(whole, RawString::lazy([whole] { return showSyntaxTree(whole); })));
    k = kept.find(at, same);
  }
  // The site keeps the tree, and with it the node, for the whole run.
  if (k) fun.site.set(k);
  return k;
}

// The site of `whole` (whose node is `fun`), as functionSiteFound finds it.
[[gnu::always_inline]] inline const FunctionSite* functionSite(const Tree& whole, const Node::SFun& fun) {
  if (const void* k = fun.site.get()) return static_cast<const FunctionSite*>(k);
  return functionSiteFound(whole, fun);
}

struct FunctionState {
  SourceSpan span;
  Param param;
  Tree body;
  EnvRef env;
  Lazy<TermPattern<BC>> compiled;  // not used for a plain parameter
  // Where the body is an application: the annotations of every call's result ("function body",
  // then the application's own), made by the first call and shared by every later one.
  mutable std::atomic<const Annotations*> applicationAnns{nullptr};
  // The results of integers that forced calls make under those annotations.
  SharedResults results{};
  // Where the body is `g a x` and g's value (in `env`, which the body's builtin reads the same
  // way on every call) sums integers: that sum, found by the first call that reads it.
  mutable std::atomic<DirectFun::Ints> sum{nullptr};
  // Set once that value has been found to be something else.
  mutable std::atomic<bool> noSum{false};

  // The literal's site, where it has one: its annotations are kept there instead.
  const FunctionSite* site;

  FunctionState(SourceSpan span, Param param, Tree body, EnvRef env, Lazy<TermPattern<BC>> compiled,
                const FunctionSite* site)
      : span(std::move(span)), param(std::move(param)), body(std::move(body)), env(std::move(env)),
        compiled(std::move(compiled)), site(site) {}
  // What a dictionary parameter's pattern is, found by the first call that matches it and kept
  // for every later one: whether every entry binds a name (no pattern inside), asks for a field
  // no other entry asks for and binds a name no other entry binds, with at most kPlainEntries
  // entries; and then the place of each entry's binding in the ascending order of the names.
  static constexpr std::size_t kPlainEntries = 8;
  struct PlainPattern {
    bool plain = false;
    std::size_t place[kPlainEntries] = {};
  };
  // The PlainPattern kept for the calls, with the place among a dictionary's entries where each
  // entry's field was found last: the dictionaries one function is called on mostly have the same
  // keys, and so the field at the same place, where it is looked for first. Any thread may move
  // a place; a place it gives is checked before it is read.
  struct KeptPattern {
    PlainPattern shape;
    mutable std::atomic<std::uint32_t> fieldAt[kPlainEntries] = {};
  };
  mutable std::atomic<const KeptPattern*> plainPattern{nullptr};
  // The first few dictionary literals that calls read in place (callOnDictLiteral), each with the
  // place among its bindings of the one that each entry of the pattern takes (kNoBinding where
  // the field is absent), kept for every later call on that literal, whose node (which the
  // reading keeps) holds the same bindings every time. A slot is filled once.
  static constexpr std::uint8_t kNoBinding = 0xff;
  static constexpr std::size_t kLiteralReadings = 4;
  struct LiteralReading {
    Tree literal;
    std::uint8_t given[kPlainEntries];
  };
  mutable std::atomic<const LiteralReading*> literalReadings[kLiteralReadings] = {};
  // How the body's integer is read, where the literal has no site that keeps it.
  mutable std::atomic<const IntegerSteps*> integerSteps{nullptr};

  ~FunctionState() {
    delete integerSteps.load(std::memory_order_acquire);
    delete applicationAnns.load(std::memory_order_acquire);
    delete plainPattern.load(std::memory_order_acquire);
    for (auto& reading : literalReadings) delete reading.load(std::memory_order_acquire);
  }

  const Annotations& applicationAnnotations(const SourceSpan& applicationSpan) const {
    return keptApplicationAnnotations(site ? site->applicationAnns : this->applicationAnns, span, applicationSpan);
  }

  // The annotations of every call's result of a literal at `span` whose body is an application
  // at `applicationSpan`, made by the first call and kept in `slot` for every later one.
  static const Annotations& keptApplicationAnnotations(std::atomic<const Annotations*>& slot, const SourceSpan& span,
                                                       const SourceSpan& applicationSpan) {
    if (const Annotations* made = slot.load(std::memory_order_acquire)) return *made;
    return makeApplicationAnnotations(slot, span, applicationSpan);
  }
  // The first call's part of keptApplicationAnnotations, apart so that the later calls' part is
  // a load where it is used.
  [[gnu::noinline]] static const Annotations& makeApplicationAnnotations(std::atomic<const Annotations*>& slot,
                                                                         const SourceSpan& span,
                                                                         const SourceSpan& applicationSpan) {
    auto mine = std::make_unique<const Annotations>(
        Annotations::cons(Annotation{"function body", span}, one("evaluation of an application", applicationSpan)));
    const Annotations* expected = nullptr;
    // The first call to publish wins; a call that lost uses the winner's list.
    if (slot.compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      return *mine.release();
    return *expected;
  }
};

// What calling the function value of the literal `whole` (node `fun`, a plain parameter) made in
// `env` yields on `argument`, unforced, computed without making the function value, which a call
// that reads nothing of it but its call would drop at once: the body's value in `env` with the
// parameter bound, as bodyValue makes it (the annotations of an application's result shared
// through the literal's site, as the function value's calls share them). Where the call's result
// is `yielded` (what an application's deferred value yields, which nothing sees as it is before
// it is forced), a body that applies a tag is made at once (taggedNow), as forcing the body's
// deferred value would make it.
// callLiteralNow with the scope of the call made already: `scope` has the parameter bound.
[[gnu::always_inline]] inline Term callLiteralIn(const Tree& whole, const Node::SFun& fun, EnvRef&& scope,
                                                 bool yielded) {
  const SourceSpan& span = whole.unMu().attachVal;
  const auto& body = fun.body.unMu();
  if (const auto* ap = std::get_if<Node::SAp>(&body.attachNode.v)) {
    const FunctionSite* site = functionSite(whole, fun);
    const Term* tag = yielded ? appliedTag(*ap) : nullptr;
    if (site) {
      const Annotations& kept = FunctionState::keptApplicationAnnotations(site->applicationAnns, span, body.attachVal);
      return tag ? taggedNow(*tag, kept, *ap, scope, true)
                 : applicationThunkTaking(kept, *ap, fun.body, std::move(scope), true);
    }
    Annotations made =
        Annotations::cons(Annotation{"function body", span}, one("evaluation of an application", body.attachVal));
    return tag ? taggedNow(*tag, std::move(made), *ap, scope)
               : applicationThunkTaking(std::move(made), *ap, fun.body, std::move(scope));
  }
  return annotateStep(Annotation{"function body", span}, evalTree(fun.body, scope));
}

Term callLiteralNow(const Tree& whole, const Node::SFun& fun, const Term& argument, const EnvRef& env, bool yielded) {
  guardNesting();
  return callLiteralIn(whole, fun, pushBinding(env, std::get<Param::PVar>(fun.param->v).name, argument), yielded);
}

// For a caller that forces the value of a case at once (see applyNowForced): the call of the
// handler literal `handler` (`fun`, whose parameter is a plain name) on the tagged value's one
// argument, where its body is an application that applies no tag, is left to that caller as its
// next entry (the body, in the scope with the parameter bound), with the annotations that the
// body's deferred value made by callLiteralNow would have pushed on `forcing`: the body is
// computed once the case's frames are gone, in place of that deferred value, which nothing else
// would see. False, with nothing done, for any other body. `forcing` has room and an entry.
[[gnu::noinline]] bool handlerBodyLeft(const Tree& handler, const Node::SFun& fun, const Term& argument,
                                       const EnvRef& env, Fronts& forcing) {
  const auto& body = fun.body.unMu();
  const auto* ap = std::get_if<Node::SAp>(&body.attachNode.v);
  if (!ap || appliedTag(*ap)) return false;
  guardNesting();
  const SourceSpan& span = handler.unMu().attachVal;
  if (const FunctionSite* site = functionSite(handler, fun))
    forcing.push(FunctionState::keptApplicationAnnotations(site->applicationAnns, span, body.attachVal));
  else
    forcing.push(Annotations::cons(Annotation{"function body", span}, one("evaluation of an application", body.attachVal)));
  forcing.entry->tree.emplace(fun.body);
  forcing.entry->env.emplace(pushBinding(env, std::get<Param::PVar>(fun.param->v).name, argument));
  return true;
}

// Whether a literal whose parameter is a plain name and whose body is this one is a function of
// two arguments that callLiteralNow can call at once: its body a literal with a plain parameter.
bool curriedLiteral(const Tree& body) {
  const auto* inner = std::get_if<Node::SFun>(&body.unMu().attachNode.v);
  return inner && std::holds_alternative<Param::PVar>(inner->param->v);
}

// callLiteralNow on the arguments from the first on, for as long as each literal's body is again
// a literal with a plain parameter (a function of several arguments, `fun a: fun b: ...`): what
// applying the function value to them one by one gives, without the function values in between.
// `used` receives how many arguments were taken (at least one; there must be one); `yielded` is
// the last call's (see callLiteralNow).
Term callLiteralsNow(const Tree& whole, const Node::SFun& fun, const TagArgs& arguments, std::size_t& used,
                     const EnvRef& env, bool yielded) {
  const Tree* tree = &whole;
  const Node::SFun* literal = &fun;
  std::optional<EnvRef> bound;  // the scope of the arguments bound so far
  // The parameter of the argument before, where it is taken but not bound yet: it is bound
  // together with the next one, in one link.
  const std::string* waiting = nullptr;
  std::size_t i = 0;
  for (; i + 1 < arguments.size() && curriedLiteral(literal->body); ++i) {
    guardNesting();
    const std::string& name = std::get<Param::PVar>(literal->param->v).name;
    if (waiting) {
      EnvRef next = pushBindingPair(bound ? *bound : env, *waiting, arguments[i - 1], name, arguments[i]);
      bound = std::move(next);
      waiting = nullptr;
    } else {
      waiting = &name;
    }
    tree = &literal->body;
    literal = &std::get<Node::SFun>(tree->unMu().attachNode.v);
  }
  used = i + 1;
  guardNesting();
  const std::string& last = std::get<Param::PVar>(literal->param->v).name;
  const EnvRef& outer = bound ? *bound : env;
  return callLiteralIn(*tree, *literal,
                       waiting ? pushBindingPair(outer, *waiting, arguments[i - 1], last, arguments[i])
                               : pushBinding(outer, last, arguments[i]),
                       yielded);
}

// The result of a call: the body's value in `env`, with "function body" in front of its
// annotations. An application's deferred value is made with both of its annotations at once;
// any other body's value is annotated lazily, as it may be a reference not to be read yet.
// Forced, the result is forced through its memo cells (forceMemos), and an application's value
// is computed without its deferred value, which nothing else would see.
Term bodyValue(const FunctionState& f, const EnvRef& env, bool forced) {
  const auto& body = f.body.unMu();
  if (const auto* ap = std::get_if<Node::SAp>(&body.attachNode.v)) {
    const Annotations& annotations = f.applicationAnnotations(body.attachVal);
    if (!forced) return applicationThunk(annotations, *ap, &f.body, env);
    const CallFront front{annotations, f.results};
    return forceMemos(applyNow(ap->fun, ap->arg, env, &front));
  }
  Term value = annotateStep(Annotation{"function body", f.span}, evalTree(f.body, env));
  return forced ? forceMemos(value) : value;
}

// The forced call of a function with a plain parameter whose body is `g a x`, `g` a builtin whose
// function sums two integers (DirectFun::ints) and both operands integers once the parameter is
// bound (integerNow, see applyTwiceNow): its result, as bodyValue would make it, read without
// making the call's scope. Nothing for any other call, which then goes the general way. The
// builtin's value is read in the function's own environment: a function that sums integers
// does not read its environment, and any other value read here is only looked at.
std::optional<Term> sumInPlace(const FunctionState& f, const BoundParameter& p) {
  const auto& body = f.body.unMu();
  const auto* ap = std::get_if<Node::SAp>(&body.attachNode.v);
  if (!ap) return std::nullopt;
  const auto* inner = std::get_if<Node::SAp>(&ap->fun.unMu().attachNode.v);
  if (!inner) return std::nullopt;
  const auto* builtin = std::get_if<Node::SBuiltin>(&inner->fun.unMu().attachNode.v);
  if (!builtin) return std::nullopt;
  guardNesting();
  DirectFun::Ints ints = f.sum.load(std::memory_order_acquire);
  if (!ints) {
    if (f.noSum.load(std::memory_order_relaxed)) return std::nullopt;
    std::optional<Term> layer = forcedLayerThroughMemos(builtin->builtin->value(f.env));
    const auto* fn = layer ? layer->unMu().attachNode.getIf<TermNode::Function>() : nullptr;
    const auto* direct = fn ? fn->fn.value.target<DirectFun>() : nullptr;
    if (!direct || !direct->call2 || !direct->ints) {
      // A value still deferred may turn out to be a sum once it is computed.
      if (layer) f.noSum.store(true, std::memory_order_relaxed);
      return std::nullopt;
    }
    ints = direct->ints;
    f.sum.store(ints, std::memory_order_release);
  }
  // The operands in the order the function forces them.
  const std::optional<std::int64_t> first = integerNow(inner->arg, f.env, &p);
  if (!first) return std::nullopt;
  const std::optional<std::int64_t> second = integerNow(ap->arg, f.env, &p);
  if (!second) return std::nullopt;
  const std::optional<std::int64_t> sum = ints(*first, *second);
  if (!sum) return std::nullopt;
  return f.results.make(f.applicationAnnotations(body.attachVal), *sum);
}

// The names that a call's dictionary pattern of plain names binds, read without making the
// call's scope: each entry's name stands for the tree of the literal's binding of its field, read
// in the caller's environment, or where there is none for its default, read in the function's.
struct PatternArguments {
  const std::vector<PatternEntry<BuiltinDef>>& entries;
  const Tree* const* given;  // one per entry, null where the entry takes its default
  const Env& caller;
  const Env& function;
};

// The integer that `tree` gives in `env` where reading it runs nothing: an integer literal's
// value, the integer that a variable's binding (read in place, see bindingInPlace) holds through
// memo cells that hold their results, or what a builtin whose function takes two integers
// (DirectFun::ints), its value there already, gives on two such operands. Nothing otherwise.
// With `arguments`, a name that the pattern binds gives the integer of the tree that it stands
// for, which is what forcing its binding would give.
std::optional<std::int64_t> integerThere(const Tree& tree, const Env& env, int depth = 0,
                                         const PatternArguments* arguments = nullptr) {
  const auto& node = tree.unMu().attachNode;
  if (const auto* atom = std::get_if<Node::SAtom>(&node.v)) {
    if (const auto* i = std::get_if<Atom::I>(&atom->atom.v)) return i->value;
    return std::nullopt;
  }
  if (const auto* var = std::get_if<Node::SVar>(&node.v)) {
    if (arguments)
      for (std::size_t i = 0; i < arguments->entries.size(); ++i)
        // The first letters tell most names apart without a call.
        if (const std::string& name = std::get<Param::PVar>(arguments->entries[i].pattern.v).name;
            name.size() == var->name.size() && (name.empty() || name[0] == var->name[0]) && name == var->name) {
          if (depth == kIntegerNowDepth) return std::nullopt;
          if (const Tree* given = arguments->given[i]) return integerThere(*given, arguments->caller, depth + 1);
          return integerThere(*arguments->entries[i].defaultValue, arguments->function, depth + 1);
        }
    const Term* bound = bindingInPlace(*var, env);
    const std::int64_t* i = bound ? readyInteger(*bound) : nullptr;
    if (!i) return std::nullopt;
    return *i;
  }
  const auto* ap = std::get_if<Node::SAp>(&node.v);
  if (!ap || depth == kIntegerNowDepth) return std::nullopt;
  const auto* inner = std::get_if<Node::SAp>(&ap->fun.unMu().attachNode.v);
  const auto* builtin = inner ? std::get_if<Node::SBuiltin>(&inner->fun.unMu().attachNode.v) : nullptr;
  if (!builtin) return std::nullopt;
  const DirectFun::Ints ints = builtinIntegersThere(*builtin, env);
  if (!ints) return std::nullopt;
  const std::optional<std::int64_t> first = integerThere(inner->arg, env, depth + 1, arguments);
  if (!first) return std::nullopt;
  const std::optional<std::int64_t> second = integerThere(ap->arg, env, depth + 1, arguments);
  if (!second) return std::nullopt;
  return ints(*first, *second);
}

// The steps of `tree`, read at `depth`, appended to `steps` (see IntegerSteps); `entries` the
// dictionary pattern's, or null where a name is read in the environment alone. False where the
// tree gives no integer on any call, or where it has more nodes than the steps hold (`walk`).
// Run once per literal, it is kept out of the way of the calls' code.
[[gnu::cold]] bool addIntegerSteps(const Tree& tree, int depth, const std::vector<PatternEntry<BuiltinDef>>* entries,
                                   IntegerSteps& steps) {
  const auto& node = tree.unMu().attachNode;
  if (steps.n == IntegerSteps::kSteps) {
    steps.walk = true;
    return false;
  }
  IntegerSteps::Step step{};
  step.depth = static_cast<std::uint8_t>(depth);
  step.entry = IntegerSteps::kNoEntry;
  if (const auto* atom = std::get_if<Node::SAtom>(&node.v)) {
    const auto* i = std::get_if<Atom::I>(&atom->atom.v);
    if (!i) return false;
    step.kind = IntegerSteps::Kind::Number;
    step.number = i->value;
  } else if (const auto* var = std::get_if<Node::SVar>(&node.v)) {
    step.kind = IntegerSteps::Kind::Name;
    step.tree = &tree;
    for (std::size_t i = 0; entries && i < entries->size(); ++i)
      if (std::get<Param::PVar>((*entries)[i].pattern.v).name == var->name) {
        step.entry = static_cast<std::uint8_t>(i);
        const auto& given = (*entries)[i].defaultValue;
        const auto* atom = given ? std::get_if<Node::SAtom>(&given->unMu().attachNode.v) : nullptr;
        if (const auto* number = atom ? std::get_if<Atom::I>(&atom->atom.v) : nullptr) {
          step.defaultNumber = true;
          step.number = number->value;
        }
        break;
      }
  } else {
    const auto* ap = std::get_if<Node::SAp>(&node.v);
    if (!ap || depth == kIntegerNowDepth) return false;
    const auto* inner = std::get_if<Node::SAp>(&ap->fun.unMu().attachNode.v);
    const auto* builtin = inner ? std::get_if<Node::SBuiltin>(&inner->fun.unMu().attachNode.v) : nullptr;
    if (!builtin) return false;
    const SharedValue shared = sharedValueLookedAt(*builtin);
    if (shared.known && !shared.ints) return false;
    if (!addIntegerSteps(inner->arg, depth + 1, entries, steps) || !addIntegerSteps(ap->arg, depth + 1, entries, steps))
      return false;
    if (steps.n == IntegerSteps::kSteps) {
      steps.walk = true;
      return false;
    }
    step.kind = IntegerSteps::Kind::Apply;
    step.builtin = builtin;
    step.ints = shared.known ? shared.ints : nullptr;
  }
  steps.steps[steps.n++] = step;
  return true;
}

// The IntegerSteps of the body of `f`, found by the first call and kept where the literal keeps
// it (its site, or else the function value's own state).
const IntegerSteps& integerStepsOf(const FunctionState& f) {
  std::atomic<const IntegerSteps*>& slot = f.site ? f.site->integerSteps : f.integerSteps;
  if (const IntegerSteps* made = slot.load(std::memory_order_acquire)) return *made;
  auto mine = std::make_unique<IntegerSteps>();
  // The names are the pattern's only where every entry binds a plain name (see PatternArguments).
  const auto* pattern = std::get_if<Param::PDict>(&f.param.v);
  bool plain = pattern != nullptr && pattern->entries.size() < IntegerSteps::kNoEntry;
  for (std::size_t i = 0; plain && i < pattern->entries.size(); ++i)
    plain = std::holds_alternative<Param::PVar>(pattern->entries[i].pattern.v);
  if (!addIntegerSteps(f.body, 0, plain ? &pattern->entries : nullptr, *mine)) mine->never = !mine->walk;
  const IntegerSteps* expected = nullptr;
  if (slot.compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    return *mine.release();
  return *expected;
}

// integerThere of a body read as its `steps` say, in `env`; with `arguments`, which must be the
// pattern's that the steps were found for.
std::optional<std::int64_t> integerOfSteps(const IntegerSteps& steps, const Env& env,
                                           const PatternArguments* arguments) {
  // Each operand waits for its application: no more of them at once than the tree is deep.
  std::int64_t values[kIntegerNowDepth + 2];
  std::size_t held = 0;
  for (std::size_t k = 0; k < steps.n; ++k) {
    const IntegerSteps::Step& step = steps.steps[k];
    switch (step.kind) {
      case IntegerSteps::Kind::Number:
        values[held++] = step.number;
        break;
      case IntegerSteps::Kind::Name: {
        if (arguments && step.entry != IntegerSteps::kNoEntry) {
          if (step.depth == kIntegerNowDepth) return std::nullopt;
          std::optional<std::int64_t> value;
          if (const Tree* given = arguments->given[step.entry])
            value = integerThere(*given, arguments->caller, step.depth + 1);
          else if (step.defaultNumber)
            value = step.number;
          else
            value = integerThere(*arguments->entries[step.entry].defaultValue, arguments->function, step.depth + 1);
          if (!value) return std::nullopt;
          values[held++] = *value;
          break;
        }
        // Read as integerThere reads a name that is not the pattern's.
        const std::optional<std::int64_t> value = integerThere(*step.tree, env, step.depth);
        if (!value) return std::nullopt;
        values[held++] = *value;
        break;
      }
      case IntegerSteps::Kind::Apply: {
        const DirectFun::Ints ints = step.ints ? step.ints : builtinIntegersThere(*step.builtin, env);
        if (!ints) return std::nullopt;
        --held;
        const std::optional<std::int64_t> r = ints(values[held - 1], values[held]);
        if (!r) return std::nullopt;
        values[held - 1] = *r;
        break;
      }
    }
  }
  return values[0];
}

// The result of a call whose body is `g a x`, `g` a builtin whose function takes two integers and
// both operands integers there already in the call's scope `scope` (integerThere): what the
// body's deferred value would yield when forced, computed now, as computing it runs nothing and
// cannot fail: the integer with the annotations of an application's result (see bodyValue),
// shared as SharedResults says. Nothing for any other call.
// With `arguments`, the call's scope is not made: `scope` is the function's environment, and the
// names the pattern binds are read as `arguments` says.
std::optional<Term> sumThere(const FunctionState& f, const Env& scope, const PatternArguments* arguments = nullptr) {
  const auto& body = f.body.unMu();
  const auto* ap = std::get_if<Node::SAp>(&body.attachNode.v);
  if (!ap || !std::holds_alternative<Node::SAp>(ap->fun.unMu().attachNode.v)) return std::nullopt;
  const IntegerSteps& steps = integerStepsOf(f);
  if (steps.never) return std::nullopt;
  const std::optional<std::int64_t> sum =
      steps.walk ? integerThere(f.body, scope, 0, arguments) : integerOfSteps(steps, scope, arguments);
  if (!sum) return std::nullopt;
  return f.results.make(f.applicationAnnotations(body.attachVal), *sum);
}

// The environment of a call whose parameter is a dictionary pattern with entries that all bind
// plain names, each field named once, matched against a forced dictionary that has every field
// without a default: what the compiled pattern binds, found by one lookup per entry. Each entry
// binds its name to the field or, where the field is absent, to its default evaluated in the
// function's environment; a later entry's binding of a name stays. A small pattern whose names
// are all distinct puts its bindings in front as one scope held in one block, in ascending order
// of their names, so that they read, and list, as a scope of a map of them would, without the
// map; any other binds them as one scope of a map. Nothing where any of that does not hold: the
// compiled pattern then finds what it finds.
// The PlainPattern of a dictionary pattern's `entries`.
FunctionState::PlainPattern plainShapeOf(const std::vector<PatternEntry<BuiltinDef>>& entries) {
  FunctionState::PlainPattern shape;
  auto nameOf = [&](std::size_t i) -> const std::string& { return std::get<Param::PVar>(entries[i].pattern.v).name; };
  bool plain = entries.size() <= FunctionState::kPlainEntries;
  for (std::size_t i = 0; plain && i < entries.size(); ++i) {
    if (!std::holds_alternative<Param::PVar>(entries[i].pattern.v)) plain = false;
    for (std::size_t j = 0; plain && j < i; ++j)
      if (entries[j].field == entries[i].field || nameOf(j) == nameOf(i)) plain = false;
  }
  if (plain)
    for (std::size_t i = 0; i < entries.size(); ++i) {
      shape.place[i] = 0;
      for (std::size_t j = 0; j < entries.size(); ++j)
        if (nameOf(j) < nameOf(i)) ++shape.place[i];
    }
  shape.plain = plain;
  return shape;
}

// The function's PlainPattern of its dictionary parameter's `entries`, found on first use.
const FunctionState::KeptPattern& plainPatternOf(const FunctionState& f,
                                                  const std::vector<PatternEntry<BuiltinDef>>& entries) {
  if (const FunctionState::KeptPattern* made = f.plainPattern.load(std::memory_order_acquire)) return *made;
  auto mine = std::make_unique<FunctionState::KeptPattern>();
  mine->shape = plainShapeOf(entries);
  const FunctionState::KeptPattern* expected = nullptr;
  if (f.plainPattern.compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    return *mine.release();
  return *expected;
}

// What plainDictEnv binds for a pattern whose shape is plain, with the defaults evaluated in
// `scope` and the bindings in front of it.
// With `fieldAt` (one per entry, see KeptPattern), each field is looked for first where it was
// found last.
std::optional<EnvRef> plainShapeEnv(const FunctionState::PlainPattern& shape,
                                    const std::vector<PatternEntry<BuiltinDef>>& entries, const TermNode::Dict& dict,
                                    const EnvRef& scope, std::atomic<std::uint32_t>* fieldAt = nullptr) {
  // Every field is looked up first; the values, a default where the field is absent, are made
  // in the order the entries are written, each into its place in the ascending order of the
  // names.
  const DictEntries::const_iterator begin = dict.entries.begin(), end = dict.entries.end();
  DictEntries::const_iterator found[FunctionState::kPlainEntries];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& field = entries[i].field;
    if (fieldAt) {
      const std::uint32_t at = fieldAt[i].load(std::memory_order_relaxed);
      // The length and the first letter tell most other keys apart without a compare.
      const std::string* key = at < dict.entries.size() ? &begin[at].first : nullptr;
      if (key && key->size() == field.size() && (field.empty() || (*key)[0] == field[0]) && *key == field) {
        found[i] = begin + at;
        continue;
      }
    }
    found[i] = dict.entries.find(field);
    if (fieldAt && found[i] != end) fieldAt[i].store(static_cast<std::uint32_t>(found[i] - begin), std::memory_order_relaxed);
    if (!entries[i].defaultValue && found[i] == dict.entries.end()) return std::nullopt;
  }
  NamedTerm bindings[FunctionState::kPlainEntries];
  for (std::size_t i = 0; i < entries.size(); ++i)
    bindings[shape.place[i]] =
        NamedTerm{std::get<Param::PVar>(entries[i].pattern.v).name,
                  found[i] != dict.entries.end() ? found[i]->second : evalTree(*entries[i].defaultValue, scope)};
  return pushSortedBindings(scope, bindings, entries.size());
}

std::optional<EnvRef> plainDictEnv(const FunctionState& f, const std::vector<PatternEntry<BuiltinDef>>& entries,
                                   const Term& forced) {
  const auto* dict = forced.unMu().attachNode.getIf<TermNode::Dict>();
  if (!dict) return std::nullopt;
  if (const FunctionState::KeptPattern& kept = plainPatternOf(f, entries); kept.shape.plain)
    return plainShapeEnv(kept.shape, entries, *dict, f.env, kept.fieldAt);
  // Each entry's field, found once; a small pattern keeps them on the stack.
  constexpr std::size_t kHeld = 16;
  DictEntries::const_iterator heldFound[kHeld];
  std::vector<DictEntries::const_iterator> moreFound;
  if (entries.size() > kHeld) moreFound.resize(entries.size());
  DictEntries::const_iterator* found = entries.size() > kHeld ? moreFound.data() : heldFound;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!std::holds_alternative<Param::PVar>(entries[i].pattern.v)) return std::nullopt;
    for (std::size_t j = 0; j < i; ++j)
      if (entries[j].field == entries[i].field) return std::nullopt;
    found[i] = dict->entries.find(entries[i].field);
    if (!entries[i].defaultValue && found[i] == dict->entries.end()) return std::nullopt;
  }
  auto nameOf = [&](std::size_t i) -> const std::string& { return std::get<Param::PVar>(entries[i].pattern.v).name; };
  auto valueOf = [&](std::size_t i) {
    return found[i] != dict->entries.end() ? found[i]->second : evalTree(*entries[i].defaultValue, f.env);
  };
  constexpr std::size_t kLinked = 8;
  bool distinct = entries.size() <= kLinked;
  for (std::size_t i = 0; distinct && i < entries.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (nameOf(j) == nameOf(i)) {
        distinct = false;
        break;
      }
  if (distinct) {
    std::optional<Term> values[kLinked];
    std::size_t order[kLinked];
    for (std::size_t i = 0; i < entries.size(); ++i) {
      values[i].emplace(valueOf(i));
      order[i] = i;
      for (std::size_t j = i; j > 0 && nameOf(order[j]) > nameOf(order[j - 1]); --j) std::swap(order[j], order[j - 1]);
    }
    NamedTerm bindings[kLinked];
    for (std::size_t k = 0; k < entries.size(); ++k)
      bindings[entries.size() - 1 - k] = NamedTerm{nameOf(order[k]), *std::move(values[order[k]])};
    return pushSortedBindings(f.env, bindings, entries.size());
  }
  Scope::Map bindings;
  for (std::size_t i = 0; i < entries.size(); ++i) bindings.insert_or_assign(nameOf(i), valueOf(i));
  return pushBindings(f.env, std::move(bindings));
}

// callFunction for a dictionary parameter, apart so that its matching takes no room in the frame
// of a call with a plain parameter, which a chain of calls nests once per call.
[[gnu::noinline]] Term callFunctionMatching(const FunctionState& f, const Term& argument, bool forced);

Term callFunction(const FunctionState& f, const Term& argument, bool forced) {
  guardNesting();
  if (const auto* var = std::get_if<Param::PVar>(&f.param.v)) {
    if (forced)
      if (std::optional<Term> sum = sumInPlace(f, BoundParameter{var->name, argument})) return *std::move(sum);
    // A plain parameter binds the argument as it is, as its pattern would, without a match.
    return bodyValue(f, pushBinding(f.env, var->name, argument), forced);
  }
  return callFunctionMatching(f, argument, forced);
}

Term callFunctionMatching(const FunctionState& f, const Term& argument, bool forced) {
  const auto& entries = std::get<Param::PDict>(f.param.v).entries;
  Term matched = argument;
  if (!entries.empty()) {
    // The pattern forces the argument first in any case.
    matched = forceTerm(argument);
    if (std::optional<EnvRef> env = plainDictEnv(f, entries, matched)) {
      if (std::optional<Term> sum = sumThere(f, *env)) return *std::move(sum);
      return bodyValue(f, *env, forced);
    }
  }
  Annotation bodyAnn{"function body", f.span};
  MatchResult<BC> m = matchAtOnce(f.compiled.demand(), matched);
  if (m.index() == 0) return errorTerm(std::get<0>(std::move(m)), Annotations{bodyAnn});
  MatchResult<Scope::Map> b = std::get<1>(m)();
  if (b.index() == 0) return errorTerm(std::get<0>(std::move(b)), Annotations{bodyAnn});
  return bodyValue(f, pushBindings(f.env, std::get<1>(std::move(b))), forced);
}

Term callScriptFunction(const std::shared_ptr<const void>& state, const Term& argument);

// The call of `fn` on the dictionary literal `x` in `env`, where `fn` is a script function whose
// parameter is a dictionary pattern of plain names (see plainDictEnv) and the literal is small,
// not recursive and its bindings all plain: each name is bound to the value of the literal's
// first binding of its field, which is the entry the literal's value would hold, made as the
// literal would make it, or where the literal has none to its default; the literal's value is
// not made, as the pattern reads nothing else of it and its other entries are deferred values
// that nothing would see. Nothing where any of that does not hold, or where a field without a
// default is absent (the call then goes the general way, for the pattern's error).
// The tree of the binding of the dictionary literal `x` that each of the pattern's `entries`
// takes (the literal's first binding of its field), null for an absent field, into `given`; false
// where the literal is not small, not readable in place or lacks a field without a default. Read
// off the function's kept reading of the literal where it has one (see LiteralReading).
bool literalBindings(const FunctionState& f, const std::vector<PatternEntry<BuiltinDef>>& entries, const Tree& x,
                     const Tree** given) {
  const auto& dict = std::get<Node::SDict>(x.unMu().attachNode.v);
  auto bindingAt = [&](std::uint8_t at) {
    return at == FunctionState::kNoBinding ? nullptr : &std::get<DictAssoc<Tree>::VarAssoc>(dict.entries[at].v).value;
  };
  std::size_t free = FunctionState::kLiteralReadings;
  for (std::size_t k = 0; k < FunctionState::kLiteralReadings; ++k) {
    const FunctionState::LiteralReading* reading = f.literalReadings[k].load(std::memory_order_acquire);
    if (!reading) {
      free = std::min(free, k);
    } else if (reading->literal.cell() == x.cell()) {
      for (std::size_t i = 0; i < entries.size(); ++i) given[i] = bindingAt(reading->given[i]);
      return true;
    }
  }
  constexpr std::size_t kSmall = 16;
  static_assert(kSmall < FunctionState::kNoBinding, "a binding's place is below the mark of none");
  if (!readableInPlace(dict, kSmall)) return false;
  std::uint8_t places[FunctionState::kPlainEntries];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    places[i] = FunctionState::kNoBinding;
    for (std::size_t at = 0; at < dict.entries.size(); ++at)
      if (std::get<DictAssoc<Tree>::VarAssoc>(dict.entries[at].v).name == entries[i].field) {
        places[i] = static_cast<std::uint8_t>(at);
        break;
      }
    given[i] = bindingAt(places[i]);
    if (!given[i] && !entries[i].defaultValue) return false;
  }
  if (free != FunctionState::kLiteralReadings) {
    auto mine = std::make_unique<FunctionState::LiteralReading>(FunctionState::LiteralReading{x, {}});
    std::copy(places, places + entries.size(), mine->given);
    const FunctionState::LiteralReading* expected = nullptr;
    if (f.literalReadings[free].compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel,
                                                         std::memory_order_relaxed))
      mine.release();
  }
  return true;
}

std::optional<Term> callOnDictLiteral(const TermFun& fn, const Tree& x, const EnvRef& env) {
  const auto* direct = fn.target<DirectFun>();
  if (!direct || direct->call != callScriptFunction) return std::nullopt;
  const FunctionState& f = *static_cast<const FunctionState*>(direct->state.get());
  const auto* pattern = std::get_if<Param::PDict>(&f.param.v);
  if (!pattern || pattern->entries.empty()) return std::nullopt;
  const auto& entries = pattern->entries;
  const FunctionState::PlainPattern& shape = plainPatternOf(f, entries).shape;
  if (!shape.plain) return std::nullopt;
  const Tree* given[FunctionState::kPlainEntries];
  if (!literalBindings(f, entries, x, given)) return std::nullopt;
  guardNesting();
  // A body that sums integers there already reads them off the literal, without the scope.
  const PatternArguments arguments{entries, given, env, f.env};
  if (std::optional<Term> sum = sumThere(f, f.env, &arguments)) return *std::move(sum);
  NamedTerm bindings[FunctionState::kPlainEntries];
  for (std::size_t i = 0; i < entries.size(); ++i)
    bindings[shape.place[i]] = NamedTerm{std::get<Param::PVar>(entries[i].pattern.v).name,
                                         given[i] ? evalTree(*given[i], env) : evalTree(*entries[i].defaultValue, f.env)};
  return bodyValue(f, pushSortedBindings(f.env, bindings, entries.size()), false);
}

// The DirectFun call of a script function; callTermFunForced recognises it.
Term callScriptFunction(const std::shared_ptr<const void>& state, const Term& argument) {
  return callFunction(*static_cast<const FunctionState*>(state.get()), argument, false);
}

// The call of the variable `var` applied to `x`, no dictionary literal, for applyNowForced, as
// applyNow makes it: where `var` is bound to a script function (read off its binding, see
// boundFunctionLayer) whose parameter is a plain name and whose body is an application, what
// callFunction and the body's deferred value do is left to applyNowForced as its next entry
// (the body, in the scope with the parameter bound), with the annotations of that deferred value
// pushed on `fronts`, and nothing is yielded (no cell); any other call is made, and its value
// yielded. Apart from applyNowForced, so that its temporaries are gone before the body runs.
[[gnu::noinline]] Term callForced(const Node::SVar& var, const Tree& f, const Tree& x, const EnvRef& env,
                                  Fronts& fronts) {
  Term xv = evalTree(x, env);
  std::optional<Term> held;
  const Term* layer = boundFunctionLayer(var, env, held);
  if (!layer) return applyTerm(evalTree(f, env), xv);
  guardNesting();
  const TermFun& fn = layer->unMu().attachNode.getIf<TermNode::Function>()->fn.value;
  if (const auto* direct = fn.target<DirectFun>(); direct && direct->call == callScriptFunction) {
    const auto& state = *static_cast<const FunctionState*>(direct->state.get());
    const auto* param = std::get_if<Param::PVar>(&state.param.v);
    const auto& body = state.body.unMu();
    if (param && std::holds_alternative<Node::SAp>(body.attachNode.v)) {
      guardNesting();
      fronts.push(state.applicationAnnotations(body.attachVal));
      fronts.entry->tree.emplace(state.body);
      fronts.entry->env.emplace(pushBinding(state.env, param->name, std::move(xv)));
      return Term(std::shared_ptr<const Term::Cell>());
    }
  }
  return callTermFun(fn, xv);
}

// One step of applyNowForced: the application `f x` in `env`, whose value is yielded, or which
// leaves its next entry.
Term forcedStep(const Tree& f, const Tree& x, const EnvRef& env, Fronts& fronts) {
  if (fronts.full()) return applyNow(f, x, env);
  if (const auto* var = std::get_if<Node::SVar>(&f.unMu().attachNode.v);
      var && !std::holds_alternative<Node::SDict>(x.unMu().attachNode.v))
    return callForced(*var, f, x, env, fronts);
  return applyDeferred(f, x, env, &fronts);
}

// applyNow(f, x, env) for a caller that forces what it yields at once, through its memo cells,
// and reads nothing else of it. Where the application would yield a deferred value that nothing
// but that caller would see, what that value computes is computed now instead, and yielded, and
// the annotations the deferred value has are pushed on `fronts` (forcing the application's
// value passes them, then reads on from what is yielded here: see Fronts::around), where there
// is room: for the call of a script function (a variable bound to one, read off its binding,
// see boundFunctionLayer) whose parameter is a plain name and whose body is an application, `x`
// no dictionary literal, the body's deferred value; for a lookup in a dictionary literal, the
// entry's, which is computed here once the lookup is done, and so on for as long as each step
// leaves one. Any other application's value is yielded as applyNow yields it.
Term applyNowForced(const Tree& f, const Tree& x, const EnvRef& env, Fronts& fronts) {
  Fronts::Entry next;
  Fronts::Entry* const outer = std::exchange(fronts.entry, &next);
  Term r = forcedStep(f, x, env, fronts);
  // Each entry runs once the frames of the step that left it are gone: a chain of calls and
  // lookups nests no deeper than its steps' own computations do.
  // An entry without a scope of its own is computed in the scope of the step that left it, which
  // stays as it is: the caller's, or the one the entry before brought.
  std::optional<Env> scope;
  while (next.tree) {
    const Tree tree = *std::move(next.tree);
    next.tree.reset();
    if (next.env) {
      scope.swap(next.env);
      next.env.reset();
    }
    const auto& ap = std::get<Node::SAp>(tree.unMu().attachNode.v);
    guardNesting();
    r = forcedStep(ap.fun, ap.arg, scope ? *scope : env, fronts);
  }
  fronts.entry = outer;
  return r;
}

// The DirectFun call2 of a script function of two arguments (see curriedLiteral): the first call
// binds the first argument and makes the inner function value, which the second call alone reads;
// here the inner literal is called on the second at once instead, in the scope of the first.
// Both parameters are bound in one link.
template <class A>
[[gnu::always_inline]] inline Term callScriptFunction2Of(const std::shared_ptr<const void>& state, A&& first, A&& second) {
  const auto& f = *static_cast<const FunctionState*>(state.get());
  guardNesting();
  const auto& inner = std::get<Node::SFun>(f.body.unMu().attachNode.v);
  return callLiteralIn(f.body, inner,
                       pushBindingPair(f.env, std::get<Param::PVar>(f.param.v).name, std::forward<A>(first),
                                       std::get<Param::PVar>(inner.param->v).name, std::forward<A>(second)),
                       false);
}

Term callScriptFunction2(const std::shared_ptr<const void>& state, const Term& first, const Term& second) {
  return callScriptFunction2Of(state, first, second);
}

// callScriptFunction2 on arguments that nothing else holds: they move into the call's scope.
Term callScriptFunction2Taking(const std::shared_ptr<const void>& state, Term&& first, Term&& second) {
  return callScriptFunction2Of(state, std::move(first), std::move(second));
}

Term functionValue(const SourceSpan& span, const Node::SFun& fun, Tree whole, bool ownTree, const EnvRef& env) {
  // A plain parameter is bound without its pattern, so nothing is kept to compile one.
  Lazy<TermPattern<BC>> compiled;
  if (!std::holds_alternative<Param::PVar>(fun.param->v))
    compiled = Lazy<TermPattern<BC>>([env, param = fun.param] { return compileParam(env, param); });
  // One block for the state and its count.
  const FunctionSite* site = ownTree ? functionSite(whole, fun) : nullptr;
  auto state = std::make_shared<FunctionState>(span, fun.param, fun.body, env, std::move(compiled), site);
  RawString label = site ? site->label : RawString::lazy([whole = std::move(whole)] { return showSyntaxTree(whole); });
  const bool curried = std::holds_alternative<Param::PVar>(fun.param->v) && curriedLiteral(fun.body);
  DirectFun call{callScriptFunction, std::move(state), curried ? callScriptFunction2 : nullptr};
  return mkTerm(fun.annotations.get("function", span), TermNode::Function{{std::move(label), TermFun(std::move(call))}});
}

// ---- do-blocks ----

// The labels of a block's deferred values, as numbered in the node's kept lists.
enum class DoLabel : std::size_t { Expression, Monad, Map, Lift, Join, Binding, Application, Impure };

using DoKept = KeptAnnotationSet<8>;

// The list of `label` at `span`: kept by the do node where there is one (`kept`), else new.
Annotations doAnnotations(const DoKept* kept, DoLabel which, AnnotationLabel label, const SourceSpan& span) {
  if (!kept) return one(label, span);
  return (*kept)[static_cast<std::size_t>(which)].get(label, span);
}

// Which of the implementation's fields a block uses: map and join for any statement, join for a
// final expression with "%" and for a "%" before a node with one, map for an application with
// "%" on one side only, lift for one with "%" on both. A node without "%" uses none.
struct DoFields {
  bool map = false, lift = false, join = false;
};

DoFields fieldsUsed(const std::vector<Statement>& statements, const Do& final) {
  DoFields used;
  if (!statements.empty()) used.map = used.join = true;
  if (!final.pure) used.join = true;
  // The nodes with "%", walked with a stack of their own, however deep they nest.
  std::vector<const Do*> pending;
  for (const Statement& s : statements)
    if (!s.second.pure) pending.push_back(&s.second);
  if (!final.pure) pending.push_back(&final);
  while (!pending.empty()) {
    const Do& node = *pending.back();
    pending.pop_back();
    if (const auto* join = std::get_if<Do::DoJoin>(&node.v)) {
      if (!join->inner->pure) {
        used.join = true;
        pending.push_back(join->inner.get());
      }
    } else if (const auto* ap = std::get_if<Do::DoAp>(&node.v)) {
      const bool pf = ap->first->pure, px = ap->second->pure;
      if (pf != px) used.map = true;
      if (!pf && !px) used.lift = true;
      if (!pf) pending.push_back(ap->first.get());
      if (!px) pending.push_back(ap->second.get());
    }
  }
  return used;
}

// What a do node's blocks share, made by the first: the fields they use (see DoFields), the
// shape of each statement's pattern where that is a dictionary pattern (see plainDictEnv), and what
// a continuation puts around the rest of its block where that is a deferred value made for it:
// "function body" in front of the rest's own annotation ("do binding", or "monadic application"
// for a final application of pure parts), all at the block's span. The node's tree keeps the
// site it made first, and every later block of that node shares it; a tree whose slot holds
// another site makes none.
struct DoSite {
  Tree tree;
  DoFields fields;
  std::vector<FunctionState::PlainPattern> shapes;  // one per statement
  Annotations bodyOfBinding;
  Annotations bodyOfApplication;
  // "do expression" in front of "do binding": the list of a block with statements, whose value
  // is its first statement's bind step (see blockValue).
  Annotations boundExpression;
  // The list of each label at the block's span, by DoLabel (none for the implementation, whose
  // span is its own).
  Annotations labelled[static_cast<std::size_t>(DoLabel::Impure) + 1];
  // Where the implementation's map, lift and join were found in its dictionary last.
  SlotHint mapAt, liftAt, joinAt;
  // The integers that applications of pure parts compute at once (see pureSumThere), under the
  // list of DoLabel::Application, which is the same for every block of the site.
  SharedResults sums;
  // The first implementation dictionary of a block of the site that uses no lift and whose map
  // and join were functions there already, with the block's fields read off it (see evalDoIn):
  // a later block whose implementation is that same dictionary takes them as they are. The
  // node keeps the dictionary, so its address names no other while it is kept.
  struct ImplFields {
    TermNode dict;
    Term map, join;
    const DirectFun* map2;
  };
  struct KeptImpl {
    std::atomic<const ImplFields*> fields{nullptr};
    ~KeptImpl() { delete fields.load(std::memory_order_acquire); }
  };
  std::unique_ptr<KeptImpl> implKept;
};

// doAnnotations for a label at the block's span, read off the block's site where it has one.
Annotations blockAnnotations(const DoSite* site, const DoKept* kept, DoLabel which, AnnotationLabel label,
                             const SourceSpan& span) {
  if (site) return site->labelled[static_cast<std::size_t>(which)];
  return doAnnotations(kept, which, label, span);
}

// The site of the do node's own tree, whose span is `span`; null where its slot holds another.
const DoSite* doSite(const Tree& tree, const SourceSpan& span, const std::vector<Statement>& statements,
                     const Do& final) {
  static KeptSlots<DoSite, 64> kept;
  const void* node = tree.cell().get();
  const std::size_t at = kept.slotOf(node);
  auto same = [&](const DoSite& k) { return k.tree.cell().get() == node; };
  if (const DoSite* k = kept.find(at, same)) return k;
  const Annotation body{"function body", span};
  std::vector<FunctionState::PlainPattern> shapes(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i)
    if (const auto& pattern = statements[i].first)
      if (const auto* dict = std::get_if<Param::PDict>(&pattern->v)) shapes[i] = plainShapeOf(dict->entries);
  DoSite made{tree, fieldsUsed(statements, final), std::move(shapes), Annotations::cons(body, one("do binding", span)),
              Annotations::cons(body, one("monadic application", span)),
              Annotations{Annotation{"do expression", span}, Annotation{"do binding", span}}, {}, {}, {}, {}, {},
              std::make_unique<DoSite::KeptImpl>()};
  auto label = [&](DoLabel which) -> Annotations& { return made.labelled[static_cast<std::size_t>(which)]; };
  label(DoLabel::Expression) = one("do expression", span);
  label(DoLabel::Map) = one("map implementation", span);
  label(DoLabel::Lift) = one("lift implementation", span);
  label(DoLabel::Join) = one("join implementation", span);
  label(DoLabel::Binding) = one("do binding", span);
  label(DoLabel::Application) = one("monadic application", span);
  label(DoLabel::Impure) = one("impure expression", span);
  kept.offer(at, std::move(made));
  return kept.find(at, same);
}

struct DoBlock {
  SourceSpan span;
  // The syntax node's own lists, read in place: a block is made at every evaluation of its
  // expression. A site keeps its node's tree for the whole run; a block without one keeps what
  // holds the lists itself (`owner`).
  const std::vector<Statement>* statements;
  const Do* final;
  // The do node's list of kept annotations (in its tree), and its site, where it has one.
  const DoKept* kept;
  const DoSite* site;
  // The environment of the block's expression, in which its first statement runs.
  EnvRef env;
  // The fields' deferred values; where the site tells that the block uses a field not, it is
  // not made (no cell).
  Term map, lift, join;
  // The function of two arguments that map is (twoArgumentFunction), found where the block is made
  // if map is there already then; null otherwise, and looked for at each bind step.
  const DirectFun* map2 = nullptr;
  struct Owner {
    Boxed<std::vector<Statement>> statements;
    Boxed<Do> final;
    std::optional<Tree> tree;
  };
  std::unique_ptr<const Owner> owner;
};
using DoRef = std::shared_ptr<const DoBlock>;

// The label is a literal, shown by the thunk through `raw` (made once by the caller); the
// computation is kept in the memo cell as it is.
template <class F>
Term doThunk(const DoBlock& block, DoLabel which, AnnotationLabel label, const RawString& raw, F computation) {
  return deferred(blockAnnotations(block.site, block.kept, which, label, block.span), raw, std::move(computation));
}

// The function of two arguments (DirectFun::call2) that `function` is already, computed, or null.
// Its first call only binds (a script function whose body is a function literal, or a builtin's
// first stage), so calling it on both arguments at once shows nothing that the two calls would
// not, whenever it is made.
const DirectFun* twoArgumentFunction(const TermLayer* layer) {
  if (const auto* f = layer ? layer->attachNode.getIf<TermNode::Function>() : nullptr)
    if (const auto* direct = f->fn.value.target<DirectFun>(); direct && direct->call2) return direct;
  return nullptr;
}
const DirectFun* twoArgumentFunction(const Term& function) {
  const Term* layer = forcedLayerInPlace(function);
  return twoArgumentFunction(layer ? &layer->unMu() : nullptr);
}

// applyTerm(applyTerm(function, first), second), where `direct` is the function of two arguments
// that `function` is (twoArgumentFunction), or null: such a function takes both at once, without
// making the function its first call yields.
Term applyTerm2(const DirectFun* direct, const Term& function, const Term& first, const Term& second) {
  guardNesting();
  if (direct)
    if (Term r = direct->call2(direct->state, first, second); r.cell()) return r;
  return applyTerm(applyTerm(function, first), second);
}

Term combineDoAp(const DoRef& block, bool pf, bool px, const Term& fv, const Term& xv) {
  if (pf && px) return applyTerm(fv, xv);
  if (pf) return applyTerm2(twoArgumentFunction(block->map), block->map, fv, xv);
  if (px) {
    static const RawString flipLabel("flip ap");
    Term flip = plainTerm(TermNode::Function{{flipLabel, [xv](const Term& g) -> TermAction {
                                                return [g, xv] { return applyTerm(g, xv); };
                                              }}});
    return applyTerm(applyTerm(block->map, flip), fv);
  }
  return applyTerm(applyTerm(block->lift, fv), xv);
}

Term doValue(const DoRef& block, const Do& node, const EnvRef& env, bool& pure);

// What the deferred value of the application `node` in a do expression, with `yielded` as the
// value its computation made of the function part (an application of pure parts itself),
// does with `argument`: forcing that deferred value would give its annotations in front of those
// of the yielded term.
Term applyDoYielded(const DoBlock& block, const Term& yielded, const Term& argument) {
  guardNesting();
  if (const Term* layer = forcedLayerInPlace(yielded))
    if (const auto* f = layer->unMu().attachNode.getIf<TermNode::Function>()) return callTermFun(f->fn.value, argument);
  const TermLayer& l = yielded.unMu();
  const Annotations front = blockAnnotations(block.site, block.kept, DoLabel::Application, "monadic application", block.span);
  return applyForced(forceTerm(mkTerm(front.append(l.attachVal), l.attachNode)), argument);
}

// The value of a node without "%" in a do expression: the expression's value, or for an
// application its deferred value.
Term pureDoValue(const DoRef& block, const Do& node, const EnvRef& env) {
  bool pure = true;
  return doValue(block, node, env, pure);
}

// What pureDoApply computes for the variable `var` (the tree `fe`) applied to the node `x`, in
// `env`: the function read off the variable's binding called on the node's value. What that
// gives is forced at once by pureDoApply's caller and nothing else reads it, so a script function
// whose parameter is a plain name and whose body is an application, which would yield its body's
// deferred value, has what that value computes computed now instead, and it is yielded with that
// value's annotations in front. Apart, and reached from the deferred value's computation without
// a frame of pureDoApply (see pureApplicationValue), so that what the body forces nests on
// little more than it would under the body's own deferred value.
[[gnu::noinline]] Term applyVariableYielded(const DoRef& block, const Node::SVar& var, const Tree& fe, const Do& x,
                                            const EnvRef& env) {
  guardNesting();
  const Term xv = pureDoValue(block, x, env);
  std::optional<Term> held;
  const Term* layer = boundFunctionLayer(var, env, held);
  if (!layer) return applyTerm(evalTree(fe, env), xv);
  const TermFun& fn = layer->unMu().attachNode.getIf<TermNode::Function>()->fn.value;
  if (const auto* direct = fn.target<DirectFun>(); direct && direct->call == callScriptFunction) {
    const auto& f = *static_cast<const FunctionState*>(direct->state.get());
    const auto* param = std::get_if<Param::PVar>(&f.param.v);
    const auto& body = f.body.unMu();
    if (const auto* ap = std::get_if<Node::SAp>(&body.attachNode.v); ap && param) {
      // What the body's deferred value computes (applyDeferred), with its annotations in front.
      const Env scope = pushBinding(f.env, param->name, xv);
      computeOperandsFirst(ap->fun, ap->arg, scope);
      const CallFront front{f.applicationAnnotations(body.attachVal), f.results};
      return applyNow(ap->fun, ap->arg, scope, &front);
    }
  }
  return callTermFun(fn, xv);
}

// What the deferred value of an application of pure parts in a do expression computes: the
// function part's value applied to the argument part's. Both parts are made only now, as
// making them reads nothing; where the function part is an application of pure parts too, its
// deferred value would be forced at once and seen by nothing else, so what it computes is
// computed here instead; a builtin is read here, as its reference would be read at once, and a
// variable bound to a function off its binding. A builtin of two arguments (DirectFun::call2)
// applied to both at once computes without making its second stage, and one that takes two
// integers (DirectFun::ints) reads operands that are integers there already in place.
Term pureDoApply(const DoRef& block, const Do::DoAp& ap, const EnvRef& env) {
  guardNesting();
  const Do& f = *ap.first;
  if (const auto* inner = std::get_if<Do::DoAp>(&f.v)) {
    if (const auto* g = std::get_if<Do::DoPure>(&inner->first->v))
      if (const auto* builtin = std::get_if<Node::SBuiltin>(&g->expr.unMu().attachNode.v)) {
        const Term gv = builtin->builtin->value(env);
        const Term* layer = forcedLayerInPlace(gv);
        const auto* fn = layer ? layer->unMu().attachNode.getIf<TermNode::Function>() : nullptr;
        const auto* direct = fn ? fn->fn.value.target<DirectFun>() : nullptr;
        if (direct && direct->call2) {
          const auto* a = std::get_if<Do::DoPure>(&inner->second->v);
          const auto* x = std::get_if<Do::DoPure>(&ap.second->v);
          if (direct->ints && a && x)
            if (const std::optional<std::int64_t> first = integerNow(a->expr, env))
              if (const std::optional<std::int64_t> second = integerNow(x->expr, env))
                if (const std::optional<std::int64_t> n = direct->ints(*first, *second)) return plainIntTerm(*n);
          const Term av = pureDoValue(block, *inner->second, env);
          const Term xv = pureDoValue(block, *ap.second, env);
          if (Term r = direct->call2(direct->state, av, xv); r.cell()) return r;
          return applyDoYielded(*block, callTermFun(fn->fn.value, av), xv);
        }
        const Term av = pureDoValue(block, *inner->second, env);
        const Term xv = pureDoValue(block, *ap.second, env);
        return applyDoYielded(*block, applyTerm(gv, av), xv);
      }
    const Term xv = pureDoValue(block, *ap.second, env);
    return applyDoYielded(*block, pureDoApply(block, *inner, env), xv);
  }
  const Tree& fe = std::get<Do::DoPure>(f.v).expr;
  const auto& fn = fe.unMu().attachNode;
  if (const auto* var = std::get_if<Node::SVar>(&fn.v)) return applyVariableYielded(block, *var, fe, *ap.second, env);
  const Term xv = pureDoValue(block, *ap.second, env);
  if (const auto* builtin = std::get_if<Node::SBuiltin>(&fn.v)) return applyTerm(builtin->builtin->value(env), xv);
  return applyTerm(evalTree(fe, env), xv);
}

// The value of the application of pure parts `ap` where it is `g a x`, `g` a builtin whose
// function takes two integers and `a` and `x` expressions that give integers there already
// (integerThere): what its deferred value would yield when forced, computed now, as computing it
// runs nothing and cannot fail: the integer with that value's annotations. Nothing otherwise.
std::optional<Term> pureSumThere(const DoBlock& block, const Do::DoAp& ap, const EnvRef& env) {
  const auto* inner = std::get_if<Do::DoAp>(&ap.first->v);
  const auto* g = inner ? std::get_if<Do::DoPure>(&inner->first->v) : nullptr;
  const auto* a = inner ? std::get_if<Do::DoPure>(&inner->second->v) : nullptr;
  const auto* x = std::get_if<Do::DoPure>(&ap.second->v);
  if (!g || !a || !x) return std::nullopt;
  const auto* builtin = std::get_if<Node::SBuiltin>(&g->expr.unMu().attachNode.v);
  if (!builtin) return std::nullopt;
  const DirectFun::Ints ints = builtinIntegersThere(*builtin, env);
  if (!ints) return std::nullopt;
  const std::optional<std::int64_t> first = integerThere(a->expr, env);
  if (!first) return std::nullopt;
  const std::optional<std::int64_t> second = integerThere(x->expr, env);
  if (!second) return std::nullopt;
  const std::optional<std::int64_t> sum = ints(*first, *second);
  if (!sum) return std::nullopt;
  if (block.site) return block.site->sums.make(block.site->labelled[static_cast<std::size_t>(DoLabel::Application)], *sum);
  return mkTerm(blockAnnotations(block.site, block.kept, DoLabel::Application, "monadic application", block.span),
                intNode(*sum));
}

// What the deferred value of the application of pure parts `ap` computes (pureDoApply), a variable
// applied to the other part taken to applyVariableYielded at once, so that no frame of
// pureDoApply stays below what the call computes.
inline Term pureApplicationValue(const DoRef& block, const Do::DoAp& ap, const EnvRef& env) {
  if (const auto* f = std::get_if<Do::DoPure>(&ap.first->v))
    if (const auto* var = std::get_if<Node::SVar>(&f->expr.unMu().attachNode.v))
      return applyVariableYielded(block, *var, f->expr, *ap.second, env);
  return pureDoApply(block, ap, env);
}

// The deferred value of the application of pure parts `ap`, with these annotations.
Term pureApplicationThunk(const DoRef& block, const Do::DoAp& ap, EnvRef env, Annotations annotations) {
  static const RawString label("monadic application");
  return deferred(std::move(annotations), label,
                  [block, ap = &ap, env = std::move(env)] { return pureApplicationValue(block, *ap, env); });
}

// The value of a do-node in `env`, read off the syntax at each evaluation (nothing is built to
// be run later but the deferred values themselves): a pure expression's value; a join of a pure
// node that node's value, of any other a deferred join of its value; an application a deferred
// combination of both sides' values, where both are pure that of their application
// (pureDoApply). `pure` receives the node's purity.
Term doValue(const DoRef& block, const Do& node, const EnvRef& env, bool& pure) {
  pure = node.pure;
  if (const auto* p = std::get_if<Do::DoPure>(&node.v)) return evalTree(p->expr, env);
  static const RawString apLabel("monadic application");
  if (const auto* join = std::get_if<Do::DoJoin>(&node.v)) {
    bool innerPure = false;
    if (join->inner->pure) return doValue(block, *join->inner, env, innerPure);
    static const RawString label("impure expression");
    // The block keeps its statements, and the inner node with them.
    return doThunk(*block, DoLabel::Impure, "impure expression", label, [block, inner = join->inner.get(), env] {
      bool innerPure = false;
      return applyTerm(block->join, doValue(block, *inner, env, innerPure));
    });
  }
  const auto& ap = std::get<Do::DoAp>(node.v);
  if (node.pure) {
    if (std::optional<Term> sum = pureSumThere(*block, ap, env)) return *std::move(sum);
    return pureApplicationThunk(block, ap, env,
                                blockAnnotations(block->site, block->kept, DoLabel::Application, "monadic application", block->span));
  }
  guardNesting();
  bool pf = false, px = false;
  Term fv = doValue(block, *ap.first, env, pf);
  Term xv = doValue(block, *ap.second, env, px);
  return doThunk(*block, DoLabel::Application, "monadic application", apLabel,
                 [block, pf, px, fv = std::move(fv), xv = std::move(xv)] { return combineDoAp(block, pf, px, fv, xv); });
}

Term evalDoBinding(const DoRef& block, std::size_t from, const EnvRef& env);
Term bindStep(const DoRef& block, std::size_t statement, const EnvRef& env);

// The deferred bind step of the statement `from`, with these annotations.
Term bindingThunk(const DoRef& block, std::size_t from, EnvRef env, Annotations annotations) {
  static const RawString label("do binding");
  return deferred(std::move(annotations), label,
                  [block, from, env = std::move(env)] { return bindStep(block, from, env); });
}

// What a continuation yields: the rest of the block from the statement `from` on, with
// "function body" in front of its annotations. Where the rest is a deferred value made here,
// it is made with the site's list at once (see DoSite).
Term continuationRest(const DoRef& block, std::size_t from, EnvRef env) {
  if (const DoSite* site = block->site) {
    guardNesting();
    if (from != block->statements->size()) return bindingThunk(block, from, std::move(env), site->bodyOfBinding);
    const Do& final = *block->final;
    if (const auto* ap = std::get_if<Do::DoAp>(&final.v); ap && final.pure)
      return pureApplicationThunk(block, *ap, std::move(env), site->bodyOfApplication);
  }
  return annotateStep(Annotation{"function body", block->span}, evalDoBinding(block, from, env));
}

// A statement without a pattern binds nothing: the rest sees the scopes it would see with an
// empty one in front.
Term continuation(const DoRef& block, std::size_t statement, const EnvRef& env, const Term& value) {
  const auto& pattern = (*block->statements)[statement].first;
  if (!pattern) return continuationRest(block, statement + 1, env);
  // A plain name binds the value as it is, as its pattern would, without a match.
  if (const auto* var = std::get_if<Param::PVar>(&pattern->v))
    return continuationRest(block, statement + 1, pushBinding(env, var->name, value));
  // A dictionary pattern of plain names binds them from a dictionary that has every field
  // without a default as plainDictEnv does, with the defaults evaluated in the statement's
  // environment; the pattern forces the value first in any case.
  Term matched = value;
  if (const auto* dict = std::get_if<Param::PDict>(&pattern->v); dict && !dict->entries.empty() && block->site)
    if (const FunctionState::PlainPattern& shape = block->site->shapes[statement]; shape.plain) {
      matched = forceTerm(value);
      if (const auto* d = matched.unMu().attachNode.getIf<TermNode::Dict>())
        if (std::optional<EnvRef> bound = plainShapeEnv(shape, dict->entries, *d, env))
          return continuationRest(block, statement + 1, *std::move(bound));
    }
  const Annotation bodyAnn{"function body", block->span};
  MatchResult<BC> m = matchAtOnce(compileParam(env, *pattern), matched);
  if (m.index() == 0) return errorTerm(std::get<0>(std::move(m)), Annotations{bodyAnn});
  MatchResult<Scope::Map> b = std::get<1>(m)();
  if (b.index() == 0) return errorTerm(std::get<0>(std::move(b)), Annotations{bodyAnn});
  return continuationRest(block, statement + 1, pushBindings(env, std::get<1>(std::move(b))));
}

// What a continuation keeps: its block, its statement and the statement's environment.
struct ContinuationState {
  DoRef block;
  std::size_t statement;
  EnvRef env;
};

Term callContinuation(const std::shared_ptr<const void>& state, const Term& value) {
  const auto& k = *static_cast<const ContinuationState*>(state.get());
  return continuation(k.block, k.statement, k.env, value);
}

// A continuation's function value in one block: what it keeps, its node, and the block of its
// term's handle (its counts and its layer, see Term::placedIn). The node's callable shares the
// block; so does the handle's block, through `heldByHandle`, until it is handed back. A node
// copied out of the term keeps the block for as long as it lives, as any function node keeps
// what its callable holds.
struct ContinuationBlock : detail::HandleRoom {
  explicit ContinuationBlock(ContinuationState s) : state(std::move(s)) {}
  ContinuationState state;
  alignas(TermNode::kPlacedFunctionAlign) unsigned char node[TermNode::kPlacedFunctionSize];
  std::shared_ptr<const void> heldByHandle;
};

// Hands out the room of a ContinuationBlock for the block of its term's handle, once (the room
// is put in detail::nextHandleRoom just before), and takes it back by letting go of the handle's
// share of the block.
template <class T>
struct ContinuationHandleAllocator {
  using value_type = T;
  ContinuationHandleAllocator() = default;
  template <class U>
  ContinuationHandleAllocator(const ContinuationHandleAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= detail::HandleRoom::kSize && alignof(T) <= alignof(detail::HandleRoom),
                  "a term's block fits the room a continuation keeps for it");
    if (n != 1 || !detail::nextHandleRoom) throw std::bad_alloc();
    return static_cast<T*>(std::exchange(detail::nextHandleRoom, nullptr));
  }
  void deallocate(T* p, std::size_t) noexcept {
    auto* k = static_cast<ContinuationBlock*>(static_cast<detail::HandleRoom*>(static_cast<void*>(p)));
    // The last share of the block may go here, and the room with it: nothing is read after.
    std::shared_ptr<const void> held = std::move(k->heldByHandle);
  }
  friend bool operator==(const ContinuationHandleAllocator&, const ContinuationHandleAllocator&) noexcept { return true; }
};

// The continuation of the statement `statement`, run in `env`: a function called at once where
// it is applied (DirectFun), without an action in between, made in one block.
Term continuationValue(const DoRef& block, std::size_t statement, const EnvRef& env) {
  static const RawString continuationLabel("continuation");
  auto k = std::make_shared<ContinuationBlock>(ContinuationState{block, statement, env});
  k->heldByHandle = k;
  TermNode node = TermNode::placedFunction(
      k->node, TermNode::Function{{continuationLabel, TermFun(DirectFun{callContinuation, std::shared_ptr<const void>(k, &k->state)})}});
  detail::nextHandleRoom = static_cast<detail::HandleRoom*>(k.get())->bytes;
  return Term::placedIn(ContinuationHandleAllocator<TermLayer>{}, TermLayer{Annotations{}, std::move(node)});
}

Term bindStep(const DoRef& block, std::size_t statement, const EnvRef& env) {
  guardNesting();
  Term k = continuationValue(block, statement, env);
  bool pure = false;
  // With a map of two arguments already computed, its call on the continuation is made together
  // with the one on the statement's value; otherwise the first call comes first, as written.
  if (const DirectFun* direct = block->map2 ? block->map2 : twoArgumentFunction(block->map)) {
    Term v = doValue(block, (*block->statements)[statement].second, env, pure);
    if (pure) return applyTerm(block->join, applyTerm2(direct, block->map, k, v));
    Term j = applyTerm(block->join, v);
    return applyTerm(block->join, applyTerm2(direct, block->map, k, j));
  }
  Term m1 = applyTerm(block->map, k);
  Term v = doValue(block, (*block->statements)[statement].second, env, pure);
  if (pure) return applyTerm(block->join, applyTerm(m1, v));
  Term j = applyTerm(block->join, v);
  return applyTerm(block->join, applyTerm(m1, j));
}

Term evalDoBinding(const DoRef& block, std::size_t from, const EnvRef& env) {
  guardNesting();
  if (from == block->statements->size()) {
    bool pure = false;
    Term x = doValue(block, *block->final, env, pure);
    return pure ? x : applyTerm(block->join, x);
  }
  return bindingThunk(block, from, env, blockAnnotations(block->site, block->kept, DoLabel::Binding, "do binding", block->span));
}

// The dictionary that a block's implementation is, where reading it runs nothing: a variable
// whose binding, read in place, holds a dictionary there already. Null otherwise. It lives as
// long as the environment.
const TermNode::Dict* implementationThere(const Tree& implementation, const Env& env) {
  const auto* var = std::get_if<Node::SVar>(&implementation.unMu().attachNode.v);
  const Term* bound = var ? bindingInPlace(*var, env) : nullptr;
  const TermLayer* l = bound ? layerThere(*bound) : nullptr;
  return l ? l->attachNode.getIf<TermNode::Dict>() : nullptr;
}

// The field `name` of such a dictionary where its value is a function there already: applying it
// does what applying the field's deferred value would (forcing that would read the same field
// and run nothing; its annotations show only on a value that is no function). Null otherwise.
// The field is looked for at `hint` first, where there is one, and the hint keeps where it was.
const Term* functionFieldThere(const TermNode::Dict* dict, std::string_view name, const SlotHint* hint) {
  if (!dict) return nullptr;
  const DictEntries& all = dict->entries;
  const Term* field = nullptr;
  if (const DictEntries::value_type* e = all.sortedAt(hint ? hint->get() : SlotHint::kNone);
      e && DictEntries::keyEqual(e->first, name)) {
    field = &e->second;
  } else {
    auto it = all.find(name);
    if (it == all.end()) return nullptr;
    if (hint) hint->set(static_cast<std::size_t>(it - all.begin()));
    field = &it->second;
  }
  const TermLayer* l = layerThere(*field);
  return l && l->attachNode.getIf<TermNode::Function>() ? field : nullptr;
}

// What the deferred value of a block computes: the value of its statements and final
// expression. The first statement's bind step is computed here, in place of its deferred value,
// which this value would yield and forcing would force at once, and which nothing else sees:
// its result gets that value's annotation in front of its own. A block with a site has that
// annotation in its own list already, behind "do expression" (DoSite::boundExpression): forcing
// passes both before the result's own, as it would pass them one after the other.
Term blockValue(const DoRef& block) {
  if (block->statements->empty()) return evalDoBinding(block, 0, block->env);
  if (block->site) return bindStep(block, 0, block->env);
  return annotateStep(Annotation{"do binding", block->span}, bindStep(block, 0, block->env));
}

// Leaves the implementation's dictionary (there already, see implementationThere) with the site,
// with the fields a block read off it, where the site keeps none yet.
[[gnu::noinline]] void keepImplementation(const DoSite& site, const Tree& implementation, const Env& env, const Term& map,
                                          const Term& join, const DirectFun* map2) {
  const auto& var = std::get<Node::SVar>(implementation.unMu().attachNode.v);
  const TermLayer* l = layerThere(*bindingInPlace(var, env));
  auto fresh = std::make_unique<const DoSite::ImplFields>(DoSite::ImplFields{l->attachNode, map, join, map2});
  const DoSite::ImplFields* none = nullptr;
  if (site.implKept->fields.compare_exchange_strong(none, fresh.get(), std::memory_order_acq_rel)) fresh.release();
}

Term evalDoIn(const SourceSpan& span, const Tree& implementation, const Boxed<std::vector<Statement>>& statements,
              const Boxed<Do>& final, const Tree* tree, const DoKept* kept, const EnvRef& env) {
  const SourceSpan& implSpan = implementation.unMu().attachVal;
  static const RawString implLabel("monad implementation"), mapLabel("map implementation"),
      liftLabel("lift implementation"), joinLabel("join implementation"), doLabel("do expression");
  if (!tree) kept = nullptr;
  const DoSite* site = tree ? doSite(*tree, span, *statements, *final) : nullptr;
  const DoFields used = site ? site->fields : DoFields{true, true, true};
  // An implementation whose fields the block uses are functions there already gives them as they
  // are, and needs no deferred value of its own nor of its fields; any other field is read
  // through the implementation's deferred value, made only for it.
  const TermNode::Dict* there = used.map || used.lift || used.join ? implementationThere(implementation, env) : nullptr;
  std::optional<Term> impl;
  auto field = [&](bool made, DoLabel which, AnnotationLabel label, const RawString& raw, std::string_view name,
                   const SlotHint* hint) {
    if (!made) return Term(std::shared_ptr<const Term::Cell>());
    if (const Term* function = functionFieldThere(there, name, hint)) return *function;
    if (!impl)
      impl.emplace(deferred(doAnnotations(kept, DoLabel::Monad, "monad implementation", implSpan), implLabel,
                            [implementation, env] { return evalTree(implementation, env); }));
    return deferred(blockAnnotations(site, kept, which, label, span), raw, [impl = *impl, name] { return fieldBuiltin(std::string(name), impl); });
  };
  std::unique_ptr<const DoBlock::Owner> owner;
  if (!site) owner.reset(new DoBlock::Owner{statements, final, tree ? std::optional<Tree>(*tree) : std::nullopt});
  // A block without lift whose implementation is the dictionary its site keeps takes the fields
  // the site read off it; any other reads them here, and the first whose map and join are
  // functions there already leaves them with the site.
  const bool keepable = site && there && !used.lift;
  const DoSite::ImplFields* keptFields = keepable ? site->implKept->fields.load(std::memory_order_acquire) : nullptr;
  Term map{std::shared_ptr<const Term::Cell>()}, lift{std::shared_ptr<const Term::Cell>()},
      join{std::shared_ptr<const Term::Cell>()};
  const DirectFun* map2 = nullptr;
  if (keptFields && keptFields->dict.getIf<TermNode::Dict>() == there) {
    map = keptFields->map;
    join = keptFields->join;
    map2 = keptFields->map2;
  } else {
    map = field(used.map, DoLabel::Map, "map implementation", mapLabel, "__map", site ? &site->mapAt : nullptr);
    lift = field(used.lift, DoLabel::Lift, "lift implementation", liftLabel, "__lift", site ? &site->liftAt : nullptr);
    join = field(used.join, DoLabel::Join, "join implementation", joinLabel, "__join", site ? &site->joinAt : nullptr);
    // Read without running anything: a map still deferred is looked at by each bind step, which
    // forces it first.
    map2 = map.cell() ? twoArgumentFunction(layerThere(map)) : nullptr;
    if (keepable && !impl && !keptFields) keepImplementation(*site, implementation, env, map, join, map2);
  }
  auto block = std::make_shared<const DoBlock>(DoBlock{span, &statements.get(), &final.get(), kept, site, env,
                                                       std::move(map), std::move(lift), std::move(join), map2,
                                                       std::move(owner)});
  Annotations annotations = site && !statements->empty()
                                ? site->boundExpression
                                : blockAnnotations(site, kept, DoLabel::Expression, "do expression", span);
  return deferred(std::move(annotations), doLabel, [block = std::move(block)] { return blockValue(block); });
}

// ---- the dispatch ----

// The fields of a dictionary as a scope: a lookup searches the dictionary's own entries, which
// the scope shares with its node instead of copying them. The fields as a map of their own are
// made only where the names in scope are listed (an undefined variable, the visible bindings).
class DictScope final : public Scope::View {
public:
  explicit DictScope(TermNode dict) : dict_(std::move(dict)) { entriesAtHand_ = &entries(); }
  const Scope::Map& fields() const override {
    std::call_once(asMapOnce_, [this] { asMap_.emplace(entries().toMap()); });
    return *asMap_;
  }
  Term entry(const Term& field) const override { return field; }
  // The entries are at hand: the one at the reference's hint has been tried.
  const Term* findElsewhere(const std::string& name, const SlotHint* hint) const override {
    const DictEntries& all = entries();
    auto it = all.find(name);
    if (it == all.end()) return nullptr;
    if (hint) hint->set(static_cast<std::size_t>(it - all.begin()));
    return &it->second;
  }
  // The dictionary is forced before it becomes a scope, and each field is its binding.
  bool settled() const noexcept override { return true; }

private:
  const DictEntries& entries() const { return dict_.getIf<TermNode::Dict>()->entries; }

  TermNode dict_;
  mutable std::once_flag asMapOnce_;
  mutable std::optional<Scope::Map> asMap_;
};

Term evalWith(const SourceSpan& span, const Tree& scope, const Tree& body, const EnvRef& env) {
  Term v = forceTerm(evalTree(scope, env));
  const TermLayer& layer = v.unMu();
  if (layer.attachNode.getIf<TermNode::Dict>())
    return evalTree(body, pushScope(env, Scope::viewOf(std::make_shared<const DictScope>(layer.attachNode))));
  Annotation w{"evaluation of 'with'", span};
  return errorTerm(TermError{0, {}, ErrorShape{ErrorShape::InvalidEnvironment{}}},
                   Annotations::cons(w, Annotations::cons(w, layer.attachVal)));
}

Term evalAt(const SourceSpan& span, const Node& node, const Tree* tree, const EnvRef& env) {
  guardNesting();
  return std::visit(
      [&](const auto& n) -> Term {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Node::SDict>) {
          return evalDictLiteralIn(span, n.recursive, n.entries, env);
        } else if constexpr (std::is_same_v<N, Node::SList>) {
          // The value shares the literal's integers and texts with the node; only its other
          // elements are evaluated into terms of their own.
          const auto& store = n.elements.store();
          if (!store) return mkTerm(one("list", span), TermNode::List{});
          std::vector<Term> others;
          others.reserve(store->others.size());
          for (const Tree& e : store->others) others.push_back(evalTree(e, env));
          if (store->others.size() == store->size())
            return mkTerm(one("list", span), TermNode::List{std::move(others)});
          return mkTerm(one("list", span), TermNode::List{ListElems(store, std::move(others))});
        } else if constexpr (std::is_same_v<N, Node::SFun>) {
          return functionValue(span, n, tree ? *tree : mkAttach<BuiltinDef>(span.first, span.second, node), tree != nullptr,
                               env);
        } else if constexpr (std::is_same_v<N, Node::With>) {
          static const RawString withLabel("<thunk with>");
          return deferred(Annotations{}, withLabel, [span = span, scope = n.scope, body = n.body, env = env] {
            return evalWith(span, scope, body, env);
          });
        } else if constexpr (std::is_same_v<N, Node::SAp>) {
          return applicationThunkAt(span, n, tree, env);
        } else if constexpr (std::is_same_v<N, Node::SAtom>) {
          // Evaluations at the literal's own span share one value.
          if (const Term* kept = n.value.kept(); kept && kept->unMu().attachVal.head().span == span) return *kept;
          // An integer's node is the one its value shares with every other term of it.
          const auto* i = std::get_if<Atom::I>(&n.atom.v);
          Term value = i ? mkTerm(one("atom", span), intNode(i->value)) : atomTerm(n.atom, one("atom", span));
          n.value.offer(value);
          return value;
        } else if constexpr (std::is_same_v<N, Node::SVar> || std::is_same_v<N, Node::SBuiltin>) {
          if constexpr (std::is_same_v<N, Node::SVar>)
            if (std::optional<Term> now = settledReference(span, n, env)) return *std::move(now);
          return lazyCell(LazyCell::Reference{tree ? *tree : mkAttach<BuiltinDef>(span.first, span.second, node), env});
        } else {
          return evalDoIn(span, n.impl, n.statements, n.result, tree, &n.annotations, env);
        }
      },
      node.v);
}

Term evalTree(const Tree& tree, const EnvRef& env) {
  const auto& layer = tree.unMu();
  return evalAt(layer.attachVal, layer.attachNode, &tree, env);
}

}  // namespace

Term lazyTerm(std::function<TermLayer()> compute) {
  return lazyCell([compute = std::move(compute)](bool&) { return compute(); });
}

Term annotateStep(Annotation annotation, Term term) {
  // A term whose layer is there already, and not taken from a recursive scope, is annotated at
  // once, as reading the cell would annotate it: nothing is read that is not there.
  if (const TermLayer* l = term.ready(); l && !tiedToSelf(term))
    return mkTerm(Annotations::cons(std::move(annotation), l->attachVal), l->attachNode);
  // The computation runs once (the cell takes it out first), so the annotation moves into the list.
  return lazyCell([annotation = std::move(annotation), term = std::move(term)](bool& tied) mutable {
    const TermLayer& l = term.unMu();
    tied = tiedToSelf(term);
    return TermLayer{Annotations::cons(std::move(annotation), l.attachVal), l.attachNode};
  });
}

Env withScopeEnv(Scope::Map scope, const Env& env) { return pushBindings(env, std::move(scope)); }

Env pushScope(const Scope& self, bool recursive, const Env& env) { return recursive ? pushScope(env, self) : env; }

namespace {

// applyForced for a value that is not a function. Kept apart so that the frame of applyTerm,
// which a chain of calls nests once per call, stays small.
[[gnu::noinline]] Term applyNonFunction(const Term& forced, const Term& argument) {
  static const TermError notAFunction{0, {}, ErrorShape{ErrorShape::InvalidShape{funPattern().some()}}};
  const TermLayer& layer = forced.unMu();
  if (const auto* t = layer.attachNode.getIf<TermNode::Tagged>()) {
    TagArgs* args;
    Term value = TermNode::taggedTermToFill(layer.attachVal, t->tag, args);
    args->reserve(t->args.size() + 1);
    for (const Term& held : t->args) args->push_back(held);
    args->push_back(argument);
    return value;
  }
  if (layer.attachNode.getIf<TermNode::Error>()) return forced;
  return errorTerm(notAFunction, layer.attachVal);
}

Term applyForced(const Term& forced, const Term& argument) {
  if (const auto* f = forced.unMu().attachNode.getIf<TermNode::Function>()) return callTermFun(f->fn.value, argument);
  return applyNonFunction(forced, argument);
}

}  // namespace

Term applyTerm(const Term& function, const Term& argument) {
  guardNesting();
  // A function is called without building the annotations of the layers on the way to it.
  if (const Term* layer = forcedLayerInPlace(function))
    if (const auto* f = layer->unMu().attachNode.getIf<TermNode::Function>()) return callTermFun(f->fn.value, argument);
  return applyForced(forceTerm(function), argument);
}

Term callTermFunForced(const TermFun& fn, const Term& argument) {
  if (const auto* direct = fn.target<DirectFun>(); direct && direct->call == callScriptFunction)
    return callFunction(*static_cast<const FunctionState*>(direct->state.get()), argument, true);
  return forceMemos(callTermFun(fn, argument));
}

Term evalNode(const SourcePos& start, const SourcePos& end, const Syntax& node, const Env& env) {
  return evalAt(SourceSpan{start, end}, node, nullptr, env);
}

Term evalSyntax(const SyntaxTree& syntax, const Env& env) { return evalTree(syntax, env); }

Term evalDictLiteral(const SourcePos& start, const SourcePos& end, bool recursive,
                     const std::vector<DictAssoc<SyntaxTree>>& entries, const Env& env) {
  return evalDictLiteralIn(SourceSpan{start, end}, recursive, entries, env);
}

Term setPathInDict(const std::vector<std::string>& path, const Term& value, const Term& base) {
  return setPathFrom(path, 0, value, base);
}

Term evalFunctionLiteral(const SourcePos& start, const SourcePos& end, const Syntax& node, const Env& env) {
  return functionValue(SourceSpan{start, end}, std::get<Syntax::SFun>(node.v), mkAttach<BuiltinDef>(start, end, node),
                       false, env);
}

TermPattern<BindingsComputation> paramPattern(const Env& env, const Pattern<BuiltinDef>& pattern) {
  return compileParam(env, pattern);
}

Term evalDo(const SourcePos& start, const SourcePos& end, const SyntaxTree& implementation,
            const std::vector<DoStatement<BuiltinDef, SyntaxTree>>& statements,
            const DoNode<BuiltinDef, SyntaxTree>& final, const Env& env) {
  return evalDoIn(SourceSpan{start, end}, implementation, Boxed<std::vector<Statement>>(statements), Boxed<Do>(final),
                  nullptr, nullptr, env);
}

}  // namespace zarn::script
