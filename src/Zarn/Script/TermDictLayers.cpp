// Dictionary entries put over a shared dictionary (DictEntries::layered): made, looked up,
// walked and let go of. Kept apart from the rest of the terms' code, which it would crowd.
#include <algorithm>
#include <iterator>
#include <memory>

#include "src/Zarn/Script/TermBase.hpp"

namespace zarn::script {

DictEntries DictEntries::layered(const TermNode& under, std::vector<value_type> over) {
  const DictEntries& below = under.getIf<TermNode::Dict>()->entries;
  if (below.isLayered()) {
    // Put over the dictionary below, with `over` in front of the entries over it.
    std::vector<value_type> front;
    front.reserve(over.size() + below.over().size());
    std::merge(std::make_move_iterator(over.begin()), std::make_move_iterator(over.end()), below.over().begin(),
               below.over().end(), std::back_inserter(front),
               [](const value_type& a, const value_type& b) { return keyBelow(a.first, b.first); });
    front.erase(std::unique(front.begin(), front.end(),
                            [](const value_type& a, const value_type& b) { return keyEqual(a.first, b.first); }),
                front.end());
    return layered(below.under(), std::move(front));
  }
  size_type n = below.size();
  for (const value_type& e : over)
    if (!below.lookup(e.first)) ++n;
  DictEntries d;
  d.layered_ = new Layered(under, std::move(over), n);
  return d;
}

void DictEntries::hold(const Layered* l) noexcept { l->handles.fetch_add(1, std::memory_order_relaxed); }

void DictEntries::drop(const Layered* l) noexcept {
  if (l->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) delete l;
}

const Term* DictEntries::layeredLookup(std::string_view key) const noexcept {
  const std::vector<value_type>& over = layered_->over;
  if (const_iterator e = findIn(over, key); e != over.data() + over.size()) return &e->second;
  return layered_->underEntries().lookup(key);
}

const std::vector<DictEntries::value_type>& DictEntries::layeredItemsMade() const noexcept {
  // One walk over both in key order, an entry over the shared dictionary in place of the one
  // below it.
  const std::vector<value_type>& over = layered_->over;
  const DictEntries& below = layered_->underEntries();
  auto mine = std::make_unique<std::vector<value_type>>();
  mine->reserve(layered_->size);
  auto o = over.begin();
  auto b = below.begin();
  while (o != over.end() && b != below.end()) {
    if (keyBelow(b->first, o->first)) {
      mine->push_back(*b++);
    } else {
      if (keyEqual(b->first, o->first)) ++b;
      mine->push_back(*o++);
    }
  }
  mine->insert(mine->end(), o, over.end());
  mine->insert(mine->end(), b, below.end());
  const std::vector<value_type>* expected = nullptr;
  if (layered_->all.compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    return *mine.release();
  return *expected;
}

}  // namespace zarn::script
