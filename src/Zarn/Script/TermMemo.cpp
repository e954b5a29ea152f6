#include "src/Zarn/Script/TermMemo.hpp"

#include <atomic>
#include <mutex>
#include <optional>

namespace zarn::script {

namespace {

class PendingCell final : public Term::Cell {
public:
  explicit PendingCell(std::shared_ptr<const OnceSlot<Term>> slot) : slot_(std::move(slot)) {}
  const TermLayer& get() const override { return slot_->demand().unMu(); }

private:
  std::shared_ptr<const OnceSlot<Term>> slot_;
};

}  // namespace

// The slot lives inside the cell (one allocation for both); a pending result shares the cell.
class MemoCell : public std::enable_shared_from_this<MemoCell> {
public:
  explicit MemoCell(TermAction computation) : computation_(std::move(computation)) {}

  Term run() {
    // Once the result is published (a release store after it is computed) no lock is needed.
    if (done_.load(std::memory_order_acquire)) return slot_->demand();
    TermAction computation;
    {
      // The exchange: exactly one run takes the computation out, and its thread owns the slot.
      std::lock_guard<std::mutex> lock(mu_);
      if (!slot_) {
        slot_.emplace();
        computation = std::move(computation_);
        computation_ = nullptr;
      }
    }
    OnceSlot<Term>& slot = *slot_;
    if (!computation) {
      if (slot.filled()) return slot.demand();
      return pendingTerm(std::shared_ptr<const OnceSlot<Term>>(shared_from_this(), &slot));
    }
    try {
      Term r = computation();
      slot.fill(r);
      done_.store(true, std::memory_order_release);
      return r;
    } catch (...) {
      slot.fail();
      throw;
    }
  }

  MemoState state() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (!slot_) return MemoState::Fresh;
    if (slot_->filled()) return MemoState::Done;
    return slot_->failed() ? MemoState::Failed : MemoState::Computing;
  }

private:
  mutable std::mutex mu_;
  TermAction computation_;
  std::optional<OnceSlot<Term>> slot_;
  std::atomic<bool> done_{false};  // the slot is made and filled
};

Term pendingTerm(std::shared_ptr<const OnceSlot<Term>> slot) {
  return Term(std::make_shared<const PendingCell>(std::move(slot)));
}

Term appendAnnotations(const Term& outer, const Term& inner) {
  const TermLayer& o = outer.unMu();
  if (o.attachVal.empty()) return inner;
  const TermLayer& i = inner.unMu();
  return mkTerm(o.attachVal.append(i.attachVal), i.attachNode);
}

Term forceTerm(const Term& term) {
  Term t = term;
  while (const auto* thunk = t.unMu().attachNode.getIf<TermNode::TThunk>()) {
    Term r = thunk->thunk.value();
    t = appendAnnotations(t, r);
  }
  return t;
}

std::shared_ptr<MemoCell> newMemoCell(TermAction computation) {
  return std::make_shared<MemoCell>(std::move(computation));
}

Term runMemoThunk(MemoCell& cell) { return cell.run(); }

MemoState memoState(const MemoCell& cell) { return cell.state(); }

namespace {

struct MemoRun {
  std::shared_ptr<MemoCell> cell;
  Term operator()() const { return cell->run(); }
};

}  // namespace

TermAction newMemoThunk(TermAction computation) { return MemoRun{newMemoCell(std::move(computation))}; }

bool isMemoThunk(const TermAction& action) { return action.target<MemoRun>() != nullptr; }

}  // namespace zarn::script
