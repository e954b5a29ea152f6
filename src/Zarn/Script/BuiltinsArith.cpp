#include "src/Zarn/Script/BuiltinsArith.hpp"

#include <atomic>
#include <limits>
#include <memory>
#include <optional>

#include "src/Zarn/Script/BuiltinsCommon.hpp"
#include "src/Zarn/Script/TermEval.hpp"
#include "src/Zarn/Script/TermMemo.hpp"
#include "src/Zarn/Script/TermRunner.hpp"

namespace zarn::script {

std::int64_t wrappingAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrappingSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrappingMul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  if (b == -1) return wrappingSub(0, a);  // the smallest integer stays itself
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  if (b == -1) return 0;
  std::int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

TermPattern<std::int64_t> nonZeroIntPattern(const std::string& message) {
  TermError zero{10, {}, ErrorShape{ErrorShape::CustomError{message}}};
  auto check = [zero](const std::int64_t& n) {
    if (n == 0) return failPattern<std::int64_t>(zero);
    return replacePattern(n, anyTerm());
  };
  return joinPattern(fmapPattern(check, atomPattern<AtomPattern::IntPattern>()));
}

namespace {

// The entries of both sorted runs in key order, each key once: for a key in both, the preferred
// run's entry.
std::vector<DictEntries::value_type> mergedPreferring(const DictEntries::value_type* p, const DictEntries::value_type* pEnd,
                                                      const DictEntries::value_type* o, const DictEntries::value_type* oEnd) {
  // One walk over both in key order, one comparison per step; every entry goes in at the end of
  // one array, sized for both at once.
  std::vector<DictEntries::value_type> out;
  out.reserve(static_cast<std::size_t>(pEnd - p) + static_cast<std::size_t>(oEnd - o));
  while (p != pEnd && o != oEnd) {
    const int c = p->first.compare(o->first);
    if (c <= 0) {
      if (c == 0) ++o;
      out.push_back(*p++);
    } else {
      out.push_back(*o++);
    }
  }
  out.insert(out.end(), p, pEnd);
  out.insert(out.end(), o, oEnd);
  return out;
}

}  // namespace

DictEntries unionPreferring(const DictEntries& preferred, const DictEntries& other) {
  return DictEntries::fromSorted(mergedPreferring(preferred.begin(), preferred.end(), other.begin(), other.end()));
}

namespace {

// A dictionary below this size is copied whole by a union; a larger one is shared by a union that
// puts at most a kLayeredShare-th of its size over it. A union over such entries over a shared
// dictionary puts the entries of both over that same dictionary: the entries over one grow until
// it is worth copying it whole again, which makes each union's work in the entries it adds, not
// in the size of the dictionary.
constexpr std::size_t kLayeredLeast = 32;
constexpr std::size_t kLayeredShare = 8;

}  // namespace

DictEntries unionPreferring(const DictEntries& preferred, const TermNode& otherNode) {
  const DictEntries& other = otherNode.getIf<TermNode::Dict>()->entries;
  const TermNode& under = other.isLayered() ? other.under() : otherNode;
  const std::size_t below = under.getIf<TermNode::Dict>()->entries.size();
  const std::size_t over = preferred.size() + (other.isLayered() ? other.over().size() : 0);
  const bool layer = below >= kLayeredLeast && over * kLayeredShare <= below;
  if (!other.isLayered())
    return layer ? DictEntries::layered(under, {preferred.begin(), preferred.end()}) : unionPreferring(preferred, other);
  // The entries over other's shared dictionary, with the preferred ones in front, are put over it
  // again, or merged with its entries (other's own sorted array of them all is not made).
  const std::vector<DictEntries::value_type>& on = other.over();
  std::vector<DictEntries::value_type> front =
      mergedPreferring(preferred.begin(), preferred.end(), on.data(), on.data() + on.size());
  if (layer) return DictEntries::layered(under, std::move(front));
  const DictEntries& all = under.getIf<TermNode::Dict>()->entries;
  return DictEntries::fromSorted(mergedPreferring(front.data(), front.data() + front.size(), all.begin(), all.end()));
}

namespace {

using Int = std::int64_t;
using Dict = std::map<std::string, Term>;

const TermPattern<Int>& integer() {
  static const TermPattern<Int> p = atomPattern<AtomPattern::IntPattern>();
  return p;
}
const TermPattern<Dict>& anyDict() {
  static const TermPattern<Dict> p = dictPattern(anyTerm());
  return p;
}

}  // namespace

// The node of an integer. Each small integer has one node, made on first use (on any thread, the
// first one published wins) and kept for the whole run, which every result of that value shares
// instead of a node of its own; any other integer gets a node of its own.
namespace {
constexpr Int kLowShared = -256, kHighShared = 1024;
}  // namespace

const TermNode* sharedIntNode(Int n) {
  constexpr Int kLow = kLowShared, kHigh = kHighShared;
  if (n < kLow || n >= kHigh) return nullptr;
  static std::atomic<const TermNode*> shared[kHigh - kLow];
  std::atomic<const TermNode*>& slot = shared[n - kLow];
  const TermNode* node = slot.load(std::memory_order_acquire);
  if (!node) {
    auto mine = std::make_unique<const TermNode>(TermNode::Atom{Atom{Atom::I{n}}});
    if (slot.compare_exchange_strong(node, mine.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      node = mine.release();
  }
  return node;
}

TermNode intNode(Int n) {
  if (const TermNode* node = sharedIntNode(n)) return *node;
  return TermNode::Atom{Atom{Atom::I{n}}};
}

namespace {

// The result of an integer builtin: a term with no annotations. Each small integer has one
// such term, made on first use like its node and kept for the whole run, which every result of
// that value shares instead of a term of its own.
Term intTerm(Int n) {
  if (n < kLowShared || n >= kHighShared) return plainTerm(intNode(n));
  static std::atomic<const Term*> shared[kHighShared - kLowShared];
  std::atomic<const Term*>& slot = shared[n - kLowShared];
  const Term* term = slot.load(std::memory_order_acquire);
  if (!term) {
    auto mine = std::make_unique<const Term>(plainTerm(intNode(n)));
    if (slot.compare_exchange_strong(term, mine.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      term = mine.release();
  }
  return *term;
}

}  // namespace

Term plainIntTerm(const TermNode& node) {
  if (const auto* atom = node.getIf<TermNode::Atom>())
    if (const auto* i = std::get_if<Atom::I>(&atom->atom.v); i && i->value >= kLowShared && i->value < kHighShared)
      return intTerm(i->value);
  return plainTerm(node);
}

Term plainIntTerm(Int n) { return intTerm(n); }

namespace {

// The integer of a forced term that is an integer atom.
const Int* intOf(const Term& forced) {
  const auto* atom = forced.unMu().attachNode.getIf<TermNode::Atom>();
  if (!atom) return nullptr;
  const auto* i = std::get_if<Atom::I>(&atom->atom.v);
  return i ? &i->value : nullptr;
}

// The integer that forcing `t` reaches, read off the innermost layer without building the
// annotations of the layers in between, where only memo cells stand in the way (they run as
// forcing would run them, and forcing again runs nothing). Nothing where the value is not an
// integer or a deferred layer of another kind is in the way: the caller then forces the term
// and takes the general path, whose errors see every annotation.
std::optional<Int> intThroughMemos(const Term& t) {
  const Term* layer = forcedLayerInPlace(t);
  if (!layer) return std::nullopt;
  const Int* i = intOf(*layer);
  return i ? std::optional<Int>(*i) : std::nullopt;
}

void appendAll(std::vector<Term>& all, const std::vector<Term>& xs) { all.insert(all.end(), xs.begin(), xs.end()); }
// Terms held one by one are copied in place; a literal's elements are made one at a time.
void appendAll(std::vector<Term>& all, const ListElems& xs) {
  if (const std::vector<Term>* terms = xs.terms()) appendAll(all, *terms);
  else all.insert(all.end(), xs.begin(), xs.end());
}

template <class Xs, class Ys>
Term concatenated(const Xs& xs, const Ys& ys) {
  std::vector<Term> all;
  all.reserve(xs.size() + ys.size());
  appendAll(all, xs);
  appendAll(all, ys);
  return plainTerm(TermNode::List{std::move(all)});
}

// The second argument matched against `pattern`, then `make` of what it yields.
template <class R, class F>
Term withSecond(const TermPattern<R>& pattern, const Term& second, F make) {
  MatchResult<R> r = matchAtOnce(pattern, second);
  if (r.index() == 0) return errorTerm(std::get<0>(std::move(r)));
  return make(std::get<1>(r));
}

// An integer builtin of two integers, its stages made by hand: the first stage matches its
// argument and makes the second, which keeps the integer; the second matches its argument
// against `second` and computes `op`. Each match is the pattern's own, with its errors.
// An integer argument is read off its forced node; any other goes through the pattern, which
// gives its error (and sees the forced term, so nothing runs twice).
struct IntBuiltin {
  std::string name;
  Int (*op)(Int, Int);
  TermPattern<Int> second;
  bool secondRefusesZero = false;  // `second` is the integer pattern, but for 0
  // The result on two integers, where it depends on their values alone.
  DirectFun::Ints ints = nullptr;
  RawString secondLabel = stageLabel(nextShortName(name));
};

// What the second stage keeps.
struct HeldInt {
  const IntBuiltin* kind;
  Int first;
};

// The second stage's computation on its argument, given the first integer.
Term intSecondCall(const IntBuiltin& kind, Int first, const Term& arg) {
  if (std::optional<Int> y = intThroughMemos(arg); y && !(kind.secondRefusesZero && *y == 0))
    return intTerm(kind.op(first, *y));
  Term forced = forceTerm(arg);
  if (const Int* y = intOf(forced); y && !(kind.secondRefusesZero && *y == 0)) return intTerm(kind.op(first, *y));
  MatchResult<Int> r = matchAtOnce(kind.second, forced);
  if (r.index() == 0) return errorTerm(std::get<0>(std::move(r)));
  return intTerm(kind.op(first, std::get<1>(r)));
}

Term intSecondStage(const IntBuiltin& kind, Int first) {
  DirectFun fn{[](const std::shared_ptr<const void>& kept, const Term& arg) {
                 const auto& held = *static_cast<const HeldInt*>(kept.get());
                 return intSecondCall(*held.kind, held.first, arg);
               },
               std::make_shared<const HeldInt>(HeldInt{&kind, first})};
  return builtinFunction(kind.secondLabel, TermFun(std::move(fn)));
}

// The integer of the first argument, read off its forced node; nothing where it is not one.
std::optional<Int> firstInt(const Term& arg) {
  if (std::optional<Int> x = intThroughMemos(arg)) return x;
  Term forced = forceTerm(arg);
  if (const Int* x = intOf(forced)) return *x;
  return std::nullopt;
}

// op(x, y), for a builtin whose result on any two integers is an integer.
template <Int (*Op)(Int, Int)>
std::optional<Int> intsValue(Int x, Int y) {
  guardNesting();
  return Op(x, y);
}
// The same for a builtin that refuses a second integer of 0: nothing then, so that the stages
// give the refusal with its trace.
template <Int (*Op)(Int, Int)>
std::optional<Int> intsValueNonZero(Int x, Int y) {
  guardNesting();
  if (y == 0) return std::nullopt;
  return Op(x, y);
}

// The first stage of a builtin that lives as long as the program. Applied to both arguments at
// once it computes without making the second stage; a first argument that is not an integer
// leaves the call to the stages, whose error it is.
Term intFirstStage(const IntBuiltin& kind) {
  DirectFun fn{[](const std::shared_ptr<const void>& kept, const Term& arg) {
                 if (std::optional<Int> x = firstInt(arg))
                   return intSecondStage(*static_cast<const IntBuiltin*>(kept.get()), *x);
                 MatchResult<Int> r = matchAtOnce(integer(), forceTerm(arg));
                 if (r.index() == 0) return errorTerm(std::get<0>(std::move(r)));
                 return intSecondStage(*static_cast<const IntBuiltin*>(kept.get()), std::get<1>(r));
               },
               std::shared_ptr<const void>(std::shared_ptr<const void>(), &kind),  // not owned
               [](const std::shared_ptr<const void>& kept, const Term& first, const Term& second) {
                 guardNesting();
                 std::optional<Int> x = firstInt(first);
                 if (!x) return Term(std::shared_ptr<const Term::Cell>());  // the stages' way
                 return intSecondCall(*static_cast<const IntBuiltin*>(kept.get()), *x, second);
               },
               kind.ints};
  return builtinFunction(stageLabel(kind.name), TermFun(std::move(fn)));
}

BuiltinDef intBuiltinDef(const IntBuiltin& kind) {
  return sharedValueBuiltin(kind.name, [&kind] { return intFirstStage(kind); });
}

}  // namespace

const TermPattern<AddOperand>& addOperandPattern() {
  static const TermPattern<AddOperand> p =
      altPattern(altPattern(integer(), listPattern(anyTerm())), anyDict());
  return p;
}

namespace {

// "add" once the integer sum is ruled out: a forced first operand that is not an integer, or an
// integer with a second operand that is not one. Kept apart so that the frame of the integer sum,
// which a chain of sums nests once per level, stays small.
[[gnu::noinline]] Term addAfterInteger(const Term& forcedSecond) {
  return withSecond(integer(), forcedSecond, [](Int) { return intTerm(0); });  // the mismatch
}

[[gnu::noinline]] Term addNonInteger(const Term& forcedFirst, const Term& second) {
  // Two lists, without a match result per element (the elements stay unforced either way).
  if (const auto* xs = forcedFirst.unMu().attachNode.getIf<TermNode::List>()) {
    Term b = forceTerm(second);
    if (const auto* ys = b.unMu().attachNode.getIf<TermNode::List>()) return concatenated(xs->elems, ys->elems);
    return withSecond(listPattern(anyTerm()), b, [](const std::vector<Term>&) { return intTerm(0); });  // the mismatch
  }
  // Two dictionaries, read in place (a dictionary match would copy every entry into a map).
  if (const auto* d1 = forcedFirst.unMu().attachNode.getIf<TermNode::Dict>()) {
    Term b = forceTerm(second);
    if (b.unMu().attachNode.getIf<TermNode::Dict>())
      return plainTerm(TermNode::Dict{unionPreferring(d1->entries, b.unMu().attachNode)});
    return withSecond(anyDict(), b, [](const Dict&) { return intTerm(0); });  // the mismatch
  }
  MatchResult<AddOperand> first = matchAtOnce(addOperandPattern(), forcedFirst);
  if (first.index() == 0) return errorTerm(std::get<0>(std::move(first)));
  const AddOperand& a = std::get<1>(first);
  if (a.index() == 1)
    return withSecond(anyDict(), second, [&](const Dict& m2) {
      return plainTerm(TermNode::Dict{unionPreferring(std::get<1>(a), m2)});
    });
  const auto& scalarOrList = std::get<0>(a);
  if (scalarOrList.index() == 0)
    return withSecond(integer(), second, [&](Int y) { return intTerm(wrappingAdd(std::get<0>(scalarOrList), y)); });
  return withSecond(listPattern(anyTerm()), second,
                    [&](const std::vector<Term>& ys) { return concatenated(std::get<1>(scalarOrList), ys); });
}

// The sum of two operands, computed now.
Term addNow(const Term& firstArg, const Term& secondArg) {
  // Sums of two integers, the common case, without building match results. Each operand is
  // forced once; the matches of the other cases see the forced terms, so nothing runs twice.
  std::optional<Int> x = intThroughMemos(firstArg);
  if (!x) {
    Term forcedFirst = forceTerm(firstArg);
    const Int* i = intOf(forcedFirst);
    if (!i) return addNonInteger(forcedFirst, secondArg);
    x = *i;
  }
  if (std::optional<Int> y = intThroughMemos(secondArg)) return intTerm(wrappingAdd(*x, *y));
  Term b = forceTerm(secondArg);
  if (const Int* y = intOf(b)) return intTerm(wrappingAdd(*x, *y));
  return addAfterInteger(b);
}

}  // namespace

TermAction addBuiltin(const std::pair<Term, Term>& args) {
  return [args] { return addNow(args.first, args.second); };
}

TermAction subBuiltin(const std::pair<Int, Int>& args) { return pureAction(intTerm(wrappingSub(args.first, args.second))); }
TermAction mulBuiltin(const std::pair<Int, Int>& args) { return pureAction(intTerm(wrappingMul(args.first, args.second))); }
TermAction divBuiltin(const std::pair<Int, Int>& args) { return pureAction(intTerm(floorDiv(args.first, args.second))); }
TermAction modBuiltin(const std::pair<Int, Int>& args) { return pureAction(intTerm(floorMod(args.first, args.second))); }

TermAction underBuiltin(const std::pair<Dict, Dict>& args) {
  return [args] { return plainTerm(TermNode::Dict{unionPreferring(args.second, args.first)}); };
}

namespace {

// The stages of "add", made by hand: both take their argument as it is (there is nothing to
// match), so applying the first stage makes just the second one, which holds the first argument
// (its cell is what the second stage keeps). Both compute at once when applied.
Term addSecondStage(const Term& first) {
  static const RawString label = stageLabel(nextShortName("add"));
  DirectFun second{[](const std::shared_ptr<const void>& kept, const Term& secondArg) {
                     guardNesting();
                     return addNow(Term(std::static_pointer_cast<const Term::Cell>(kept)), secondArg);
                   },
                   first.cell()};
  return builtinFunction(label, TermFun(std::move(second)));
}

Term addFirstStage() {
  DirectFun first{[](const std::shared_ptr<const void>&, const Term& firstArg) {
                    guardNesting();
                    return addSecondStage(firstArg);
                  },
                  nullptr,
                  [](const std::shared_ptr<const void>&, const Term& firstArg, const Term& secondArg) {
                    guardNesting();
                    return addNow(firstArg, secondArg);
                  },
                  [](Int x, Int y) -> std::optional<Int> {
                    guardNesting();
                    return wrappingAdd(x, y);
                  }};
  return builtinFunction(stageLabel("add"), TermFun(std::move(first)));
}

}  // namespace

const BuiltinDef& addBuiltinDef() {
  static const BuiltinDef d = sharedValueBuiltin("add", addFirstStage);
  return d;
}
const BuiltinDef& subBuiltinDef() {
  static const IntBuiltin kind{"sub", wrappingSub, integer(), false, intsValue<wrappingSub>};
  static const BuiltinDef d = intBuiltinDef(kind);
  return d;
}
const BuiltinDef& mulBuiltinDef() {
  static const IntBuiltin kind{"mul", wrappingMul, integer(), false, intsValue<wrappingMul>};
  static const BuiltinDef d = intBuiltinDef(kind);
  return d;
}
const BuiltinDef& divBuiltinDef() {
  static const IntBuiltin kind{"div", floorDiv, nonZeroIntPattern(kZeroDividendMessage), true, intsValueNonZero<floorDiv>};
  static const BuiltinDef d = intBuiltinDef(kind);
  return d;
}
const BuiltinDef& modBuiltinDef() {
  static const IntBuiltin kind{"mod", floorMod, nonZeroIntPattern(kZeroModulusMessage), true, intsValueNonZero<floorMod>};
  static const BuiltinDef d = intBuiltinDef(kind);
  return d;
}
namespace {

// The error value of a forced argument that is not a dictionary: the matcher's error for it.
Term notADict(const Term& forced) {
  MatchResult<Dict> m = matchAtOnce(anyDict(), forced);
  if (m.index() == 0) return errorTerm(std::get<0>(std::move(m)));
  return plainTerm(TermNode::Dict{std::get<1>(std::move(m))});
}

const DictEntries* dictOf(const Term& forced) {
  const auto* d = forced.unMu().attachNode.getIf<TermNode::Dict>();
  return d ? &d->entries : nullptr;
}

}  // namespace

const BuiltinDef& underBuiltinDef() {
  // Each argument is forced once and its entries are read in place (a dictionary match would
  // copy every entry into a map of its own); a mismatch gives the matcher's error as before.
  static const BuiltinDef d = sharedValueBuiltin("under", [] {
    return builtinFunction(stageLabel("under"), [](const Term& first) -> TermAction {
      return [first]() -> Term {
        Term a = forceTerm(first);
        if (!dictOf(a)) return notADict(a);
        static const RawString secondLabel = stageLabel(nextShortName("under"));
        return builtinFunction(secondLabel, [a](const Term& second) -> TermAction {
          return [a, second]() -> Term {
            Term b = forceTerm(second);
            const DictEntries* preferred = dictOf(b);
            if (!preferred) return notADict(b);
            return plainTerm(TermNode::Dict{unionPreferring(*preferred, a.unMu().attachNode)});
          };
        });
      };
    });
  });
  return d;
}

}  // namespace zarn::script
