#include "src/Zarn/Script/TermMemo.hpp"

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
  const TermLayer& get() const override { return cell_->demand().unMu(); }

private:
  detail::MemoRef cell_;
};

}  // namespace

Term MemoCell::run() {
  // Once the result is published (filling is a release) nothing else is needed.
  if (filled()) return result();
  // Exactly one run claims the cell and computes.
  if (!claim()) {
    if (filled()) return result();
    // A pending result shares the cell, whose result it reads.
    acquire();
    detail::MemoRef self(this);
    return Term(std::make_shared<const PendingMemoCell>(std::move(self)));
  }
  Term r = [&] {
    try {
      return compute();
    } catch (...) {
      finish(nullptr);
      settle(kFailed);
      throw;
    }
  }();
  finish(&r);
  settle(kFilled);
  return result();
}

MemoState MemoCell::state() const {
  if (!claimed()) return MemoState::Fresh;
  if (filled()) return MemoState::Done;
  return failed() ? MemoState::Failed : MemoState::Computing;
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

std::optional<Term> forcedLayerThroughMemos(const Term& term) {
  Term t = term;
  while (const auto* thunk = t.unMu().attachNode.getIf<TermNode::TThunk>()) {
    if (!isMemoThunk(thunk->thunk.value)) return std::nullopt;
    Term r = thunk->thunk.value();
    t = std::move(r);
  }
  return t;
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

Term forceMemos(const Term& term) {
  Term t = term;
  while (const auto* thunk = t.unMu().attachNode.getIf<TermNode::TThunk>()) {
    if (!isMemoThunk(thunk->thunk.value)) break;
    Term r = thunk->thunk.value();
    t = appendAnnotations(t, r);
  }
  return t;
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
  // The shared pointer holds the handle the cell starts with.
  return std::shared_ptr<MemoCell>(new detail::MemoCellOf<TermAction>(std::move(computation)),
                                   [](MemoCell* cell) { MemoCell::release(cell); });
}

Term runMemoThunk(MemoCell& cell) { return cell.run(); }

MemoState memoState(const MemoCell& cell) { return cell.state(); }

TermAction newMemoThunk(TermAction computation) { return newMemoThunkOf(std::move(computation)); }

bool isMemoThunk(const TermAction& action) { return action.target<detail::MemoRun>() != nullptr; }

}  // namespace zarn::script
