#include "src/Zarn/Script/TermMemo.hpp"

#include <cstddef>
#include <vector>

namespace zarn::script {

namespace {

class PendingCell final : public Term::Cell {
public:
  explicit PendingCell(std::shared_ptr<const OnceSlot<Term>> slot) : slot_(std::move(slot)) {}
  const TermLayer& get() const override { return slot_->demand().unMu(); }

private:
  std::shared_ptr<const OnceSlot<Term>> slot_;
};

// A pending result of a memo cell: it shares the cell, whose slot it reads.
class PendingMemoCell final : public Term::Cell {
public:
  explicit PendingMemoCell(detail::MemoRef cell) : cell_(std::move(cell)) {}
  const TermLayer& get() const override { return cell_.demand().unMu(); }

private:
  detail::MemoRef cell_;
};

}  // namespace

inline const Term* MemoCell::claimAndCompute(const Ops& ops) {
  // Once the result is published (filling is a release) nothing else is needed.
  if (filled()) return &filledResult();
  // Exactly one run claims the cell and computes.
  if (!claim()) return filled() ? &filledResult() : nullptr;
  Term r = [&] {
    try {
      return ops.compute(*this);
    } catch (...) {
      ops.finish(*this, nullptr);
      settle(kFailed);
      throw;
    }
  }();
  ops.finish(*this, &r);
  settle(kFilled);
  return &filledResult();
}

const Term* MemoCell::runInPlace(const Ops& ops) { return claimAndCompute(ops); }

Term MemoCell::run(const Ops& ops) {
  if (const Term* r = claimAndCompute(ops)) return *r;
  // A pending result shares the cell, whose result it reads.
  acquire();
  detail::MemoRef self(this, ops);
  return Term(std::make_shared<const PendingMemoCell>(std::move(self)));
}

Term pendingTerm(std::shared_ptr<const OnceSlot<Term>> slot) {
  return Term(std::make_shared<const PendingCell>(std::move(slot)));
}

Term appendAnnotations(const Term& outer, const Term& inner) {
  const TermLayer& o = outer.unMu();
  if (o.attachVal.empty()) return inner;
  const TermLayer& i = inner.unMu();
  return mkTerm(o.attachVal.append(i.attachVal), i.attachNode);
}

namespace {

// The run operation that `action` holds, where it holds one; null otherwise. With libstdc++,
// target<>() compares the action's manager with that of the type asked for and then calls the
// manager for the callable's address (and where the two differ, compares the types' names). A run
// operation is held in the action's own storage (see __is_location_invariant in the header), so
// the compare alone answers and the address is that of the storage: both are members of the
// library's base of std::function, which the cast names although the base is private.
const detail::MemoRun* memoRunOf(const TermAction& action) noexcept {
#ifdef __GLIBCXX__
  const auto& base = (const std::_Function_base&)action;
  if (base._M_manager == &std::_Function_handler<Term(), detail::MemoRun>::_M_manager)
    return &base._M_functor._M_access<detail::MemoRun>();
  if (!base._M_manager) return nullptr;
#endif
  return action.target<detail::MemoRun>();
}

// The term that running the deferred layer `thunk` yields; `run` is its run operation where that
// is a memo cell's, else null. Where the memo cell's result is there already, it is read in
// place, where it lives as long as the cell (which the layer keeps): nothing is copied or run.
// Otherwise the action runs, and `held` keeps its result.
[[gnu::always_inline]] inline const Term& runLayer(const TermNode::TThunk& thunk, const detail::MemoRun* run, Term& held) {
  if (run)
    if (const Term* done = run->cell->ready()) return *done;
  // The action's result is made before `held` lets go of what it held, which may be the layer.
  held = thunk.thunk.value();
  return held;
}

}  // namespace

std::optional<Term> forcedLayerThroughMemos(const Term& term) {
  const Term* t = &term;
  Term held{std::shared_ptr<const Term::Cell>()};
  while (true) {
    const TermNode& node = t->unMu().attachNode;
    const auto* thunk = node.getIf<TermNode::TThunk>();
    if (!thunk) break;
    if (const Term* done = memoResultThere(node)) {
      t = done;
      continue;
    }
    const auto* run = memoRunOf(thunk->thunk.value);
    if (!run) return std::nullopt;
    t = &runLayer(*thunk, run, held);
  }
  return *t;
}

const Term* detail::forcedLayerPast(const Term& term) {
  const Term* t = &term;
  while (true) {
    const TermNode& node = t->unMu().attachNode;
    const auto* thunk = node.getIf<TermNode::TThunk>();
    if (!thunk) return t;
    // A cell made with its node is found without a look into the action, and its result read
    // where it is already; other cells run in place, without a term of their result.
    if (const Term* done = memoResultThere(node)) {
      t = done;
      continue;
    }
    const auto* run = memoRunOf(thunk->thunk.value);
    if (!run) return nullptr;
    t = run->cell->runInPlace();
    if (!t) return nullptr;
  }
}

namespace {
const std::string* textOf(const Term& t) {
  if (const auto* atom = t.unMu().attachNode.getIf<TermNode::Atom>())
    if (const auto* text = std::get_if<Atom::S>(&atom->atom.v)) return &text->text;
  return nullptr;
}
}  // namespace

const std::string* forcedText(const Term& term, Term& forced) {
  if (std::optional<Term> layer = forcedLayerThroughMemos(term)) {
    if (textOf(*layer)) {
      forced = std::move(*layer);
      return textOf(forced);
    }
  }
  forced = forceTerm(term);
  return textOf(forced);
}

namespace {

// The annotations of the layers that a forcing passes, outermost first, gathered as they are
// reached and joined once at the end: joining at every step would copy the list gathered so far
// again at each layer. The first few are held in place.
class PassedLayers {
public:
  PassedLayers() = default;
  PassedLayers(const PassedLayers&) = delete;
  PassedLayers& operator=(const PassedLayers&) = delete;

  void add(const Annotations& annotations) {
    if (annotations.empty()) return;
    if (count_ < kInPlace) few_[count_] = annotations;
    else many_.push_back(annotations);
    ++count_;
  }
  // `last` with the gathered annotations in front of its own, or `last` itself where none were.
  Term around(Term last) const {
    if (count_ == 0) return last;
    const TermLayer& l = last.unMu();
    Annotations all = l.attachVal;
    for (std::size_t i = count_; i-- > 0;) all = at(i).append(all);
    return mkTerm(std::move(all), l.attachNode);
  }

private:
  static constexpr std::size_t kInPlace = 4;
  const Annotations& at(std::size_t i) const { return i < kInPlace ? few_[i] : many_[i - kInPlace]; }
  Annotations few_[kInPlace];
  std::vector<Annotations> many_;
  std::size_t count_ = 0;
};

// Runs deferred layers from `term` on (memo cells only, where `memosOnly` says so) and joins the
// annotations of every layer passed in front of those of the one it stops at.
Term forceLayers(const Term& term, bool memosOnly) {
  const Term* t = &term;
  Term held{std::shared_ptr<const Term::Cell>()};
  PassedLayers passed;
  while (true) {
    const TermLayer& l = t->unMu();
    const auto* thunk = l.attachNode.getIf<TermNode::TThunk>();
    if (!thunk) break;
    if (const Term* done = memoResultThere(l.attachNode)) {
      passed.add(l.attachVal);
      t = done;
      continue;
    }
    const auto* run = memoRunOf(thunk->thunk.value);
    if (memosOnly && !run) break;
    passed.add(l.attachVal);
    t = &runLayer(*thunk, run, held);
  }
  return passed.around(*t);
}

}  // namespace

Term forceMemos(const Term& term) { return forceLayers(term, true); }

Term forceTerm(const Term& term) { return forceLayers(term, false); }

namespace {
using ActionCell = detail::MemoCellOf<TermAction>;
constexpr const MemoCell::Ops& kActionCellOps = ActionCell::kOps<ActionCell>;
}  // namespace

std::shared_ptr<MemoCell> newMemoCell(TermAction computation) {
  // The shared pointer holds the handle the cell starts with.
  return std::shared_ptr<MemoCell>(new ActionCell(std::move(computation)),
                                   [](MemoCell* cell) { MemoCell::release(cell, kActionCellOps); });
}

Term runMemoThunk(MemoCell& cell) { return cell.run(kActionCellOps); }

MemoState memoState(const MemoCell& cell) { return cell.state(); }

TermAction newMemoThunk(TermAction computation) { return newMemoThunkOf(std::move(computation)); }

bool isMemoThunk(const TermAction& action) { return memoRunOf(action) != nullptr; }

}  // namespace zarn::script
