// Annotated nodes and the recursion wrapper shared by script values and syntax trees.
//
// `Attach` pairs a node with its annotations; `Mu` closes the recursion so that the children of
// a node are again wrapped nodes. A `Mu` is a handle to an immutable cell: copying it shares the
// node, and a cell may produce its layer when first read (the pending results of deferred values
// do), so reading `unMu()` may wait or fail as that cell says.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/Zarn/Script/Common_Show.hpp"

namespace zarn::script {

template <class Ann, class Node>
struct Attach {
  Ann attachVal;
  Node attachNode;
};

// Attach with an empty annotation value around the node that `former` makes from `value`.
template <class Ann, class Former, class X>
auto plainAttach(Former&& former, X&& value) -> Attach<Ann, decltype(former(std::forward<X>(value)))> {
  return {Ann{}, former(std::forward<X>(value))};
}

// Mapping of `Attach`, given the node type's own mapping: the annotations are kept as they are.
template <class NodeFmap, class F, class Ann, class Node>
auto fmapAttach(NodeFmap&& nodeFmap, F&& f, const Attach<Ann, Node>& a)
    -> Attach<Ann, decltype(nodeFmap(std::forward<F>(f), a.attachNode))> {
  return {a.attachVal, nodeFmap(std::forward<F>(f), a.attachNode)};
}
// The replacing variant: every child becomes `x`, through the node type's replacing operation.
template <class NodeReplace, class X, class Ann, class Node>
auto replaceAttach(NodeReplace&& nodeReplace, const X& x, const Attach<Ann, Node>& a)
    -> Attach<Ann, decltype(nodeReplace(x, a.attachNode))> {
  return {a.attachVal, nodeReplace(x, a.attachNode)};
}

// The mapping operations of `Attach` over a node type, built from that type's own mapping
// (`nodeFmap(f, node)`) and replacing (`nodeReplace(x, node)`) operations.
template <class NodeFmap, class NodeReplace>
struct FunctorAttach {
  NodeFmap nodeFmap;
  NodeReplace nodeReplace;
  template <class F, class Ann, class Node>
  auto fmap(F&& f, const Attach<Ann, Node>& a) const {
    return fmapAttach(nodeFmap, std::forward<F>(f), a);
  }
  template <class X, class Ann, class Node>
  auto replace(const X& x, const Attach<Ann, Node>& a) const {
    return replaceAttach(nodeReplace, x, a);
  }
};
template <class NodeFmap, class NodeReplace>
FunctorAttach<NodeFmap, NodeReplace> functorAttach(NodeFmap nodeFmap, NodeReplace nodeReplace) {
  return {std::move(nodeFmap), std::move(nodeReplace)};
}

// "Attach {attachVal = ", the annotations at precedence 0, ", attachNode = ", the node at
// precedence 0, "}"; in parentheses at precedence 11 or more.
template <class Ann, class Node>
void showsPrecAttach(const ShowDict<Ann>& annDict, const ShowDict<Node>& nodeDict, std::string& out,
                     int prec, const Attach<Ann, Node>& a) {
  if (prec >= 11) out += '(';
  out += "Attach {attachVal = ";
  annDict.showsPrec(out, 0, a.attachVal);
  out += ", attachNode = ";
  nodeDict.showsPrec(out, 0, a.attachNode);
  out += '}';
  if (prec >= 11) out += ')';
}

template <class Ann, class Node>
ShowDict<Attach<Ann, Node>> showAttachDict(ShowDict<Ann> annDict, ShowDict<Node> nodeDict) {
  return ShowDict<Attach<Ann, Node>>::fromShowsPrec(
      [annDict = std::move(annDict), nodeDict = std::move(nodeDict)](
          std::string& out, int prec, const Attach<Ann, Node>& a) {
        showsPrecAttach(annDict, nodeDict, out, prec, a);
      });
}

namespace detail {

// Frees a cell without nesting the C++ stack per level of a deep tree: a cell freed while
// another one on this thread is being freed is queued and freed by the outermost call.
inline void deferredDelete(const void* p, void (*del)(const void*)) noexcept {
  thread_local std::vector<std::pair<const void*, void (*)(const void*)>> queued;
  thread_local bool draining = false;
  if (draining) {
    queued.emplace_back(p, del);
    return;
  }
  draining = true;
  del(p);
  while (!queued.empty()) {
    auto [q, d] = queued.back();
    queued.pop_back();
    d(q);
  }
  draining = false;
}

struct DeferredDeleter {
  template <class T>
  void operator()(const T* p) const noexcept {
    deferredDelete(p, [](const void* q) { delete static_cast<const T*>(q); });
  }
};

// Whether a value of type T is being destroyed by deferredDestroy on this thread, and whether
// values are queued for it. Plain flags, read without the guard a queue's first use takes.
template <class T>
constinit thread_local bool destroyingDeferred = false;
template <class T>
constinit thread_local bool queuedDeferred = false;
template <class T>
std::vector<T>& deferredQueue() noexcept {
  thread_local std::vector<T> queued;
  return queued;
}

// Destroys `item` now: a layer part by part, so that their own destructors, which are in place
// at every site, are not left inside a call of the layer's.
template <class T>
[[gnu::always_inline]] inline void destroyNow(T&& item) noexcept {
  if constexpr (requires { item.attachVal; item.attachNode; }) {
    auto annotations = std::move(item.attachVal);
    auto node = std::move(item.attachNode);
  } else {
    T first = std::move(item);
  }
}

// The same for a value moved out of an object being freed: a value destroyed while another one
// of its type on this thread is being destroyed is queued and destroyed by the outermost call.
// In place at every site: most values go without another one queued, and read no queue.
template <class T>
[[gnu::always_inline]] inline void deferredDestroy(T&& item) noexcept {
  if (destroyingDeferred<T>) {
    deferredQueue<T>().push_back(std::move(item));
    queuedDeferred<T> = true;
    return;
  }
  destroyingDeferred<T> = true;
  destroyNow(std::move(item));
  if (queuedDeferred<T>) [[unlikely]] {
    std::vector<T>& queued = deferredQueue<T>();
    while (!queued.empty()) {
      // Taken off the queue before it is destroyed, which may queue more.
      if constexpr (requires { item.attachVal; item.attachNode; }) {
        auto annotations = std::move(queued.back().attachVal);
        auto node = std::move(queued.back().attachNode);
        queued.pop_back();
      } else {
        T next = std::move(queued.back());
        queued.pop_back();
      }
    }
    queuedDeferred<T> = false;
  }
  destroyingDeferred<T> = false;
}

}  // namespace detail

// The recursion wrapper over `Attach<Ann, NodeF<Mu>>`.
//
// Without `ReadyInPlace` (syntax trees), every layer is there from the start: a cell holds its
// layer and how deep the tree below it nests, with no table of virtual functions, and reading a
// layer is a load. Kinds of cells with more to do when they go derive from `HeldCell`.
//
// With `ReadyInPlace` (values), a cell may produce its layer when first read (the pending
// results of deferred values do), so reading `unMu()` may wait or fail as that cell says. A
// layer that is there from the start is held without a cell of its own: the handle points at
// the layer itself, marked in the pointer's lowest bit (a layer is aligned to a word, so the bit
// is free), and the layer needs no table of virtual functions beside the handle's count. Reading
// such a layer is a test of that bit instead of a virtual call, and the block is a word
// smaller. `cell()` then yields a handle that shares the layer's count and compares as the
// layer's identity, but that must not be read through: `ready()` and `deferredCell()` read
// what a handle holds.
template <class Ann, template <class> class NodeF, bool ReadyInPlace = false>
class Mu {
public:
  using Layer = Attach<Ann, NodeF<Mu>>;

  // Where a wrapped layer of a value lives. `get` may compute, wait or throw, but once it has
  // returned a layer it returns the same one for the life of the cell.
  class VirtualCell {
  public:
    virtual ~VirtualCell() = default;
    virtual const Layer& get() const = 0;
    // The layer, where the cell holds it already (reading it would compute, wait or throw
    // nothing); null otherwise.
    virtual const Layer* ready() const noexcept { return nullptr; }
  };
  // The cell of a layer held from the start, and how deep the tree below it nests (1 unless
  // the maker says otherwise).
  class HeldCell {
  public:
    explicit HeldCell(Layer&& l, int height = 1) : layer_(std::move(l)), height_(height) {}
    // The layer made in place from its annotations and node.
    template <class A, class N>
    HeldCell(A&& ann, N&& node, int height) : layer_{std::forward<A>(ann), std::forward<N>(node)}, height_(height) {}
    HeldCell(const HeldCell&) = delete;
    HeldCell& operator=(const HeldCell&) = delete;
    const Layer& get() const noexcept { return layer_; }
    const Layer* ready() const noexcept { return &layer_; }
    int height() const noexcept { return height_; }

  protected:
    // Only the kind that was made is destroyed (the handle's control block knows it).
    ~HeldCell() = default;
    Layer layer_;

  private:
    int height_;
  };
  using Cell = std::conditional_t<ReadyInPlace, VirtualCell, HeldCell>;

  explicit Mu(Layer layer) : cell_(makeReady(std::move(layer))) {}
  explicit Mu(std::shared_ptr<const Cell> cell) : cell_(std::move(cell)) {}

  // A handle to `layer` held in place, as the constructor above makes it, but with the handle's
  // block (its counts and the layer) in storage that `alloc` hands out, as std::allocate_shared
  // takes it: an object that the layer's node belongs to may hold that room, so that the two
  // take one allocation. The block is handed back to `alloc` once the last handle is gone.
  template <class Alloc>
    requires ReadyInPlace
  static Mu placedIn(const Alloc& alloc, Layer layer) {
    auto held = std::allocate_shared<const InPlace>(alloc, std::move(layer));
    return Mu(marked(std::move(held)));
  }

  const Layer& unMu() const {
    if constexpr (ReadyInPlace)
      if (const Layer* l = inPlace()) return *l;
    return cell_->get();
  }
  const std::shared_ptr<const Cell>& cell() const { return cell_; }
  // The layer, where the handle holds it already (reading it would compute, wait or throw
  // nothing); null otherwise.
  const Layer* ready() const noexcept {
    if constexpr (ReadyInPlace)
      if (const Layer* l = inPlace()) return l;
    return cell_->ready();
  }
  // The cell that the handle reads its layer from, where that is not a layer held in place.
  const Cell* deferredCell() const noexcept {
    if constexpr (ReadyInPlace)
      if (inPlace()) return nullptr;
    return cell_.get();
  }

private:
  // The layer held in place (see ReadyInPlace): freed through the queue, so that freeing a deep
  // tree stays flat on the stack.
  struct InPlace {
    explicit InPlace(Layer&& l) : layer(std::move(l)) {}
    InPlace(const InPlace&) = delete;
    InPlace& operator=(const InPlace&) = delete;
    ~InPlace() { detail::deferredDestroy(std::move(layer)); }
    Layer layer;
  };
  // A held layer made from its layer alone: the children go through the queue, so that freeing
  // a deep tree stays flat on the stack.
  struct Ready final : HeldCell {
    explicit Ready(Layer&& l) : HeldCell(std::move(l)) {}
    ~Ready() { detail::deferredDestroy(std::move(this->layer_)); }
  };
  static std::shared_ptr<const Cell> makeReady(Layer&& layer) {
    if constexpr (ReadyInPlace) {
      return marked(std::make_shared<const InPlace>(std::move(layer)));
    } else {
      return std::make_shared<const Ready>(std::move(layer));
    }
  }
  // The handle of a layer held in place: its address, marked, sharing the block's count.
  static std::shared_ptr<const Cell> marked(std::shared_ptr<const InPlace> held) noexcept {
    static_assert(alignof(Layer) >= 2, "the lowest bit of a layer's address marks a layer held in place");
    const auto mark = reinterpret_cast<std::uintptr_t>(&held->layer) | 1u;
    return std::shared_ptr<const Cell>(std::move(held), reinterpret_cast<const Cell*>(mark));
  }
  const Layer* inPlace() const noexcept {
    const auto p = reinterpret_cast<std::uintptr_t>(cell_.get());
    return (p & 1u) ? reinterpret_cast<const Layer*>(p & ~std::uintptr_t{1}) : nullptr;
  }
  std::shared_ptr<const Cell> cell_;
};

// "Zarn {unZarn = ", the wrapped layer at precedence 0, "}"; in parentheses at precedence 11 or
// more.
template <class M>
void showsPrecMu(const ShowDict<typename M::Layer>& layerDict, std::string& out, int prec, const M& m) {
  if (prec >= 11) out += '(';
  out += "Zarn {unZarn = ";
  layerDict.showsPrec(out, 0, m.unMu());
  out += '}';
  if (prec >= 11) out += ')';
}

template <class M>
ShowDict<M> showTermWrapperDict(ShowDict<typename M::Layer> layerDict) {
  return ShowDict<M>::fromShowsPrec(
      [layerDict = std::move(layerDict)](std::string& out, int prec, const M& m) {
        showsPrecMu(layerDict, out, prec, m);
      });
}

}  // namespace zarn::script
