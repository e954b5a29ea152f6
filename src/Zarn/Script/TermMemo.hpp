// Forcing deferred values and the memo cells that make a deferred computation run at most once.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "src/Zarn/Script/Common_Once.hpp"
#include "src/Zarn/Script/TermBase.hpp"

namespace zarn::script {

// Runs the actions of deferred values until the node is no longer `TThunk`, now. The result has
// the node of the first value that is not deferred and the annotations of every layer, the
// outermost first. Exceptions of the actions propagate. A loop, whatever the chain's length.
Term forceTerm(const Term& term);

// The innermost layer that forcing `term` reaches (its node is the forced node), found without
// building the annotations; it follows memo cells only, and yields nothing, before running it,
// at a deferred layer of any other kind. Forcing the term afterwards runs nothing again.
std::optional<Term> forcedLayerThroughMemos(const Term& term);
// The same layer where every memo cell on the way holds its result once it has run: that
// result, read in place (it lives as long as `term`, whose layers hold the cells); null where a
// deferred layer of another kind is in the way (not run) or a cell yields a pending result
// (which forcing then reads, as it would have). Defined below.
[[gnu::always_inline]] inline const Term* forcedLayerInPlace(const Term& term);

// The text of the text atom that forcing `term` reaches: read off the layer under its memo cells
// where that is forced already, else off the forced term. `forced` holds the term the text lies
// in; where the node is no text (null), the forced term, for the matcher's error.
const std::string* forcedText(const Term& term, Term& forced);

// forceTerm through memo cells only: stops at the first deferred layer of any other kind (which
// a later forcing runs again, as it would have), without running it.
Term forceMemos(const Term& term);

// One forcing step: the term of `outer`'s annotations followed by `inner`'s, with `inner`'s node.
Term appendAnnotations(const Term& outer, const Term& inner);

// Forcing in a context of the caller's: `bind(m, k)` runs computation m and passes its result to
// k, which yields the next computation; `ret(t)` yields t; `lift(action)` turns a TermAction
// into a computation. With the plain operations this is forceTerm. Each deferred layer adds one
// level of `bind` nesting.
template <class Bind, class Ret, class Lift>
auto forceTermWith(Bind bind, Ret ret, Lift lift, const Term& term) -> decltype(ret(term)) {
  const auto* thunk = term.unMu().attachNode.getIf<TermNode::TThunk>();
  if (!thunk) return ret(term);
  return bind(lift(thunk->thunk.value), [bind, ret, lift, term](const Term& r) {
    return forceTermWith(bind, ret, lift, appendAnnotations(term, r));
  });
}

// Fresh: holds its computation. Computing: the first run is computing. Done: the computation
// yielded. Failed: it ended with an exception. Nothing leaves Done or Failed.
enum class MemoState { Fresh, Computing, Done, Failed };

// The memo cell behind a run operation of newMemoThunk: its computation until that has run, then
// its result, in one place (held by the derived cell), since the two are never there at once.
// The handles that share a cell count themselves in it; a new cell starts with one.
//
// A cell has no table of virtual functions: what depends on its kind (running and letting go of
// the computation, where the result is, freeing the cell) is in a table of its kind's operations
// that each handle holds beside the cell (see MemoRef). A handle has room for it where a cell
// would have to: the run operation of a deferred node is held inside the node's TermAction, whose
// storage has a word to spare beside the cell's address.
class MemoCell : private SlotBase {
public:
  struct Ops {
    // Runs the computation; called once, by the run that claims the cell.
    Term (*compute)(MemoCell& cell);
    // Lets go of the computation (and what it holds) once it has run or failed, and in the
    // first case puts the result in its place (kResultOffset into the cell).
    void (*finish)(MemoCell& cell, Term* result) noexcept;
    // Destroys and frees the cell, once its last handle is gone.
    void (*destroy)(const MemoCell* cell) noexcept;
  };

  MemoCell() : SlotBase(SlotBase::Unclaimed{}) {}
  MemoCell(const MemoCell&) = delete;
  MemoCell& operator=(const MemoCell&) = delete;

  // A run of the cell, whose kind's operations are `ops`.
  Term run(const Ops& ops);
  // The same run where it yields the result: the result, read in place (it lives as long as the
  // cell); null where it yields a pending result (another run is computing), and no term is made.
  const Term* runInPlace(const Ops& ops);
  MemoState state() const {
    if (!claimed()) return MemoState::Fresh;
    if (filled()) return MemoState::Done;
    return failed() ? MemoState::Failed : MemoState::Computing;
  }

  void acquire() const { count_.acquire(); }
  // Lets go of one handle, and frees the cell with the last.
  static void release(const MemoCell* cell, const Ops& ops) noexcept {
    if (cell->count_.release()) ops.destroy(cell);
  }
  // The result where the computation has yielded already (nothing would run, wait or fail),
  // else null. It lives as long as the cell. Every kind of cell keeps its result in the same
  // place (see kResultOffset), so this needs no operation of the cell's kind.
  const Term* ready() const noexcept { return filled() ? &filledResult() : nullptr; }
  const Term* ready(const Ops&) const noexcept { return ready(); }
  // The result, once there: waits for another thread's computation, and fails with
  // CyclicEvaluation on the computing thread itself or after the computation failed.
  const Term& demand(const Ops&) const {
    if (!filled()) await();
    return filledResult();
  }

  // Where every kind of cell keeps its result once filled: right behind the cell's own state,
  // at the first place aligned for a term.
  static constexpr std::size_t kResultOffset = 2 * sizeof(void*);

protected:
  // Only the kind that was made is destroyed, by its operations.
  ~MemoCell() = default;

private:
  const Term& filledResult() const noexcept {
    return *std::launder(reinterpret_cast<const Term*>(reinterpret_cast<const unsigned char*>(this) + kResultOffset));
  }
  // The body of runInPlace, also in place in run.
  [[gnu::always_inline]] inline const Term* claimAndCompute(const Ops& ops);

  // The cell itself is claimed by the run that computes; its owner is that run's thread.
  detail::SharedCount count_;
};

namespace detail {

// The computation is held until the run that claims the cell lets go of it, so it is there
// exactly while the cell is Fresh (a run claims, computes and finishes before it returns), and
// the result exactly while it is Done: the cell needs no flag of its own to say which.
template <class F>
class MemoCellOf : public MemoCell {
public:
  // The computation is made in place from what the maker passes (no copy on the way).
  template <class G>
  explicit MemoCellOf(G&& f) : f_(std::forward<G>(f)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    static_assert(offsetof(MemoCellOf, r_) == MemoCell::kResultOffset,
                  "the result lies where every kind of memo cell keeps it");
#pragma GCC diagnostic pop
  }
  ~MemoCellOf() {
    const MemoState s = state();
    if (s == MemoState::Fresh) f_.~F();
    else if (s == MemoState::Done) r_.~Term();
  }

  // The operations of cells of kind C (a MemoCellOf<F> or a cell derived from one).
  template <class C>
  static constexpr Ops kOps{
      [](MemoCell& cell) -> Term { return static_cast<C&>(cell).f_(); },
      [](MemoCell& cell, Term* result) noexcept {
        auto& c = static_cast<C&>(cell);
        c.f_.~F();
        if (result) new (&c.r_) Term(std::move(*result));
      },
      [](const MemoCell* cell) noexcept { delete static_cast<const C*>(cell); }};

private:
  union {
    F f_;
    Term r_;
  };
};

// A memo cell with room for the deferred node whose action runs it (see memoThunkNode). The node
// holds a handle on the cell, so the cell, and the room with it, outlives the node.
template <class F>
class MemoCellWithNode final : public MemoCellOf<F> {
public:
  using MemoCellOf<F>::MemoCellOf;
  void* room() noexcept { return room_; }

private:
  alignas(TermNode::kPlacedThunkAlign) unsigned char room_[TermNode::kPlacedThunkSize];
};

// Room for the block of a term handle (its counts and its layer, see Term::placedIn) inside an
// object that the term's node belongs to: the shared pointer's block of two counts behind its
// table of virtual functions, then the layer.
struct HandleRoom {
  static constexpr std::size_t kSize = 2 * sizeof(void*) + sizeof(TermLayer);
  alignas(void*) unsigned char bytes[kSize];
};

// A memo cell with room for the deferred node whose action runs it and for the block of the term
// that holds that node (see memoThunkTerm): the three are one allocation. The node holds a handle
// on the cell, and so does the term's block until it is handed back, so the cell, and the room
// with it, outlives both.
template <class F>
class MemoCellWithTerm final : public MemoCellOf<F>, public HandleRoom {
public:
  using MemoCellOf<F>::MemoCellOf;
  void* room() noexcept { return room_; }

private:
  alignas(TermNode::kPlacedThunkAlign) unsigned char room_[TermNode::kPlacedThunkSize];
};

// Where the next term block of a memo cell is to be made. A shared pointer asks its allocator
// for a block of its own type without saying what for, and an allocator holding the place would
// be kept in the block, a word more per value: the maker puts the place here just before, on its
// own thread, and the allocator takes it.
inline constinit thread_local void* nextHandleRoom = nullptr;

// Hands out the room of a MemoCellWithTerm<F> for the block of its term, once, and takes it back
// by letting go of the block's handle on the cell. That goes through the queue of frees, so that
// dropping a long chain of values, each the result of the cell before, stays flat on the stack.
template <class T, class F>
struct HandleAllocator {
  using value_type = T;
  HandleAllocator() = default;
  template <class U>
  HandleAllocator(const HandleAllocator<U, F>&) noexcept {}
  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= HandleRoom::kSize && alignof(T) <= alignof(HandleRoom),
                  "a term's block fits the room a memo cell keeps for it");
    if (n != 1 || !nextHandleRoom) throw std::bad_alloc();
    return static_cast<T*>(std::exchange(nextHandleRoom, nullptr));
  }
  void deallocate(T* p, std::size_t) noexcept {
    auto* room = static_cast<HandleRoom*>(static_cast<void*>(p));
    const MemoCell* cell = static_cast<MemoCellWithTerm<F>*>(room);
    deferredDelete(cell, [](const void* c) {
      MemoCell::release(static_cast<const MemoCell*>(c), MemoCellOf<F>::template kOps<MemoCellWithTerm<F>>);
    });
  }
  friend bool operator==(const HandleAllocator&, const HandleAllocator&) noexcept { return true; }
};

// A counted handle to a memo cell, with the operations of the cell's kind. Reads of the cell go
// through the handle, which knows how: `ref->ready()` as through a pointer to the cell.
class MemoRef {
public:
  // Takes over a handle the cell holds already (a new cell starts with one).
  MemoRef(MemoCell* adopted, const MemoCell::Ops& ops) noexcept : cell_(adopted), ops_(&ops) {}
  MemoRef(const MemoRef& o) : cell_(o.cell_), ops_(o.ops_) {
    if (cell_) cell_->acquire();
  }
  MemoRef(MemoRef&& o) noexcept : cell_(o.cell_), ops_(o.ops_) { o.cell_ = nullptr; }
  MemoRef& operator=(MemoRef o) noexcept {
    std::swap(cell_, o.cell_);
    std::swap(ops_, o.ops_);
    return *this;
  }
  ~MemoRef() {
    if (cell_) MemoCell::release(cell_, *ops_);
  }
  const MemoRef* operator->() const noexcept { return this; }

  Term run() const { return cell_->run(*ops_); }
  const Term* runInPlace() const { return cell_->runInPlace(*ops_); }
  const Term* ready() const noexcept { return cell_->ready(); }
  const Term& demand() const { return cell_->demand(*ops_); }
  MemoState state() const { return cell_->state(); }

private:
  MemoCell* cell_;
  const MemoCell::Ops* ops_;
};

// The run operation of a memo cell; isMemoThunk recognises it.
struct MemoRun {
  MemoRef cell;
  Term operator()() const { return cell.run(); }
};

}  // namespace detail

}  // namespace zarn::script

#ifdef __GLIBCXX__
// libstdc++'s std::function keeps a callable in its own storage, instead of in a block of its
// own, only when the library's internal trait __is_location_invariant holds for it (by default,
// for trivially copyable types), because it moves such a callable bitwise. A run operation is a
// counted pointer and a table of operations, two words whose addresses never escape: a bitwise
// move hands its count over intact, and copies and destruction still go through its own
// members. This leans on that library's internals, so it is said only for libstdc++, and beside
// the type, so that every unit that makes or reads such an action sees the same; with another
// library an action keeps its block.
template <>
struct std::__is_location_invariant<zarn::script::detail::MemoRun> : std::true_type {};
static_assert(sizeof(zarn::script::detail::MemoRun) <= sizeof(std::_Nocopy_types),
              "a run operation fits the storage of an action");
#endif

namespace zarn::script {

// newMemoThunk with the computation kept in the cell as it is (no separate closure).
template <class F>
TermAction newMemoThunkOf(F computation) {
  using Cell = detail::MemoCellOf<F>;
  return detail::MemoRun{detail::MemoRef(new Cell(std::move(computation)), Cell::template kOps<Cell>)};
}

// The deferred node labelled `label` whose action is the run operation of a new memo cell
// holding `computation` (newMemoThunkOf), made in one block with the cell.
template <class F>
TermNode memoThunkNode(RawString label, F&& computation) {
  using Cell = detail::MemoCellWithNode<std::decay_t<F>>;
  static_assert(sizeof(Cell) <= TermNode::kMaxIntoBlock, "the node's room lies within reach of its cell");
  auto* cell = new Cell(std::forward<F>(computation));
  void* room = cell->room();
  // The node's action takes over the handle the cell starts with. The node's block is the cell
  // (see memoResultThere).
  return TermNode::placedThunk(
      room, static_cast<const MemoCell*>(cell),
      TermNode::TThunk{{std::move(label), detail::MemoRun{detail::MemoRef(cell, Cell::template kOps<Cell>)}}});
}

// The term with `annotations` around memoThunkNode(label, computation), made in one block with
// the node and the cell.
template <class F>
Term memoThunkTerm(Annotations annotations, RawString label, F&& computation) {
  using Cell = detail::MemoCellWithTerm<std::decay_t<F>>;
  static_assert(sizeof(Cell) <= TermNode::kMaxIntoBlock, "the node's room lies within reach of its cell");
  auto* cell = new Cell(std::forward<F>(computation));
  // The node's action takes over the handle the cell starts with; the term's block holds another.
  TermNode node = TermNode::placedThunk(
      cell->room(), static_cast<const MemoCell*>(cell),
      TermNode::TThunk{{std::move(label), detail::MemoRun{detail::MemoRef(cell, Cell::template kOps<Cell>)}}});
  cell->acquire();
  detail::nextHandleRoom = static_cast<detail::HandleRoom*>(cell)->bytes;
  return Term::placedIn(detail::HandleAllocator<TermLayer, std::decay_t<F>>{}, TermLayer{std::move(annotations), std::move(node)});
}

// Makes a memo cell holding `computation` and returns its run operation, to be used as the
// action of a `TThunk` node. Nothing is computed yet.
//
// The first run takes the computation out and runs it; its result is shared by every later run.
// A run while the computation is still going on (from inside it or from another thread) does
// not wait: it yields a pending result, which waits only when it is read, and fails with
// CyclicEvaluation when read by the computing thread itself (a value that needs itself). After
// the computation failed with an exception, later runs yield a pending result that fails with
// CyclicEvaluation when read; the computation is never retried.
TermAction newMemoThunk(TermAction computation);

// Whether `action` is a run operation made by newMemoThunk: running it again after it has
// yielded yields the same term, and runs nothing.
bool isMemoThunk(const TermAction& action);

// The result of the memo cell that the deferred node `node` runs, read in place, where the node
// was made with its cell (memoThunkNode, memoThunkTerm) and the cell holds its result already;
// null otherwise (a node of another kind, or a cell that has not yielded). Reading it runs,
// waits and copies nothing, and needs no look into the node's action.
inline const Term* memoResultThere(const TermNode& node) noexcept {
  const void* block = node.placedBlock();
  return block ? static_cast<const MemoCell*>(block)->ready() : nullptr;
}

namespace detail {
// forcedLayerInPlace past its first layers.
const Term* forcedLayerPast(const Term& term);
}  // namespace detail

// The common cases in place: a layer that is no deferred one, and a deferred one whose memo
// cell holds a result that is none.
[[gnu::always_inline]] inline const Term* forcedLayerInPlace(const Term& term) {
  if (const TermLayer* l = term.ready()) {
    if (!l->attachNode.getIf<TermNode::TThunk>()) return &term;
    if (const Term* done = memoResultThere(l->attachNode))
      if (const TermLayer* d = done->ready(); d && !d->attachNode.getIf<TermNode::TThunk>()) return done;
  }
  return detail::forcedLayerPast(term);
}

// A memo cell holding `computation`, and its run operation (for cells made by newMemoCell).
std::shared_ptr<MemoCell> newMemoCell(TermAction computation);
Term runMemoThunk(MemoCell& cell);

MemoState memoState(const MemoCell& cell);

// A term that reads as the value that `slot` receives; see OnceSlot for waiting and cycles.
Term pendingTerm(std::shared_ptr<const OnceSlot<Term>> slot);

}  // namespace zarn::script
