// The frames of a suspended parser stack (GetT.hpp): a list with shared tails in front of a
// vector that grows at its outer end while it is not shared.
#include <utility>

#include "codec/GetT.hpp"

namespace zarn::codec::detail {

FrameNode::~FrameNode() {
  // Unlink iteratively: a stack of many frames must not recurse per frame when it goes.
  std::shared_ptr<const FrameNode> n = std::move(next);
  while (n && n.use_count() == 1) {
    auto after = std::move(const_cast<FrameNode&>(*n).next);
    n = std::move(after);
  }
}

const FrameBase* Frames::head() const { return list ? list->frame.get() : (*pending)[start].get(); }

Frames Frames::tail() const {
  int n = nests - (head()->nests ? 1 : 0);
  if (list) return Frames{list->next, pending, start, n};
  return Frames{nullptr, pending, start + 1, n};
}

Frames Frames::addOuter(Frames&& fs, FrameRef f) {
  fs.nests += f->nests ? 1 : 0;
  if (!fs.pending || fs.pending.use_count() != 1) {
    // Shared with another stack (or none yet): the frames still due are copied.
    auto v = std::make_shared<std::vector<FrameRef>>();
    if (fs.pending) v->assign(fs.pending->begin() + static_cast<std::ptrdiff_t>(fs.start), fs.pending->end());
    fs.pending = std::move(v);
    fs.start = 0;
  }
  fs.pending->push_back(std::move(f));
  return std::move(fs);
}

Frames Frames::join(const Frames& inner, const Frames& outer) {
  if (inner.empty()) return outer;
  // The inner frames go in front of the list of the outer ones, innermost first: they are
  // linked from the outermost of them inwards.
  std::vector<const FrameRef*> in;
  for (const FrameNode* p = inner.list.get(); p; p = p->next.get()) in.push_back(&p->frame);
  if (inner.pending)
    for (std::size_t i = inner.start; i < inner.pending->size(); ++i) in.push_back(&(*inner.pending)[i]);
  Frames out = outer;
  if (!out.list && out.pending && out.start == out.pending->size()) out.pending.reset();
  for (auto it = in.rbegin(); it != in.rend(); ++it) out.list = std::make_shared<const FrameNode>(**it, std::move(out.list));
  out.nests = inner.nests + outer.nests;
  return out;
}

}  // namespace zarn::codec::detail
