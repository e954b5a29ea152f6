// Reading what forcing a term would reach through memo cells that hold their results already,
// without running, waiting for or copying anything.
#pragma once

#include <cstdint>
#include <variant>

#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermMemo.hpp"

namespace zarn::script::detail {

// Reads the memo cell that the deferred node `node` (whose payload is `thunk`) runs: `done` is set
// to the cell's result where the cell has yielded already, else to null, and the answer is true;
// false where the node's action is no memo cell's run operation. A node made with its cell (the
// only nodes placed in a block) is read from its block, without a call into the action's manager;
// only other nodes need a look into the action.
[[gnu::always_inline]] inline bool readMemo(const TermNode& node, const TermNode::TThunk& thunk, const Term*& done) {
  if (const void* block = node.placedBlock()) {
    done = static_cast<const MemoCell*>(block)->ready();
    return true;
  }
  const auto* run = thunk.thunk.value.target<MemoRun>();
  if (!run) return false;
  done = run->cell->ready();
  return true;
}

// The integer a term holds, where its layer is there already and is an integer atom, or is
// deferred by memo cells whose results are there already down to such an atom (forcing would
// run nothing). It lives as long as the term.
[[gnu::always_inline]] inline const std::int64_t* readyInteger(const Term& t) {
  const TermLayer* l = t.ready();
  while (l) {
    if (const auto* atom = l->attachNode.getIf<TermNode::Atom>()) {
      const auto* i = std::get_if<Atom::I>(&atom->atom.v);
      return i ? &i->value : nullptr;
    }
    const auto* thunk = l->attachNode.getIf<TermNode::TThunk>();
    const Term* done = nullptr;
    if (!thunk || !readMemo(l->attachNode, *thunk, done)) return nullptr;
    l = done ? done->ready() : nullptr;
  }
  return nullptr;
}

// The layer that forcing `t` reaches where every memo cell on the way holds its result already
// (forcing would run nothing); null otherwise.
inline const TermLayer* layerThere(const Term& t) {
  const TermLayer* l = t.ready();
  while (l) {
    const auto* thunk = l->attachNode.getIf<TermNode::TThunk>();
    if (!thunk) return l;
    const Term* done = nullptr;
    if (!readMemo(l->attachNode, *thunk, done)) return nullptr;
    l = done ? done->ready() : nullptr;
  }
  return nullptr;
}

// Whether forcing `t` through its memo cells, which stops before a deferred layer of another
// kind, would first run a memo cell that has not yielded yet.
inline bool memoToRun(const Term& t) {
  const TermLayer* l = t.ready();
  while (l) {
    const auto* thunk = l->attachNode.getIf<TermNode::TThunk>();
    const Term* done = nullptr;
    if (!thunk || !readMemo(l->attachNode, *thunk, done)) return false;
    if (!done) return true;
    l = done->ready();
  }
  return false;
}

}  // namespace zarn::script::detail
