// Persistent singly linked lists: annotation lists and error traces share their tails, so
// putting an entry in front is O(1) and copying a list is one reference.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zarn::script {

namespace detail {

// Frees a block of `bytes` bytes from ::operator new with its size, which lets the program's
// allocator take it back faster (where the compiler has sized deallocation; otherwise as any
// block).
inline void freeSized(void* block, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(__cpp_sized_deallocation)
  ::operator delete(block, bytes);
#else
  ::operator delete(block);
#endif
}

// The count of the handles that share one immutable object, kept in the object itself. A new
// object starts with one handle.
class SharedCount {
public:
  SharedCount() = default;
  // An object that starts with `refs` handles.
  explicit SharedCount(std::uint32_t refs) noexcept : refs_(refs) {}
  SharedCount(const SharedCount&) = delete;
  SharedCount& operator=(const SharedCount&) = delete;

  // In place at every copy of a handle; the rare overflow is out of line.
  [[gnu::always_inline]] void acquire() const {
    // A count that wrapped would free the object while handles still hold it.
    if (refs_.fetch_add(1, std::memory_order_relaxed) == UINT32_MAX) [[unlikely]]
      overflowed();
  }
  // Whether the handle let go was the last one.
  bool release() const noexcept { return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

private:
  [[gnu::noinline, gnu::cold, noreturn]] void overflowed() const {
    refs_.fetch_sub(1, std::memory_order_relaxed);
    throw std::length_error("too many references to one script value");
  }
  mutable std::atomic<std::uint32_t> refs_{1};
};

}  // namespace detail

template <class T>
class PList {
  struct Node;

public:
  PList() = default;
  // Built from the back, without gathering the entries first.
  PList(std::initializer_list<T> items) {
    for (const T* it = items.end(); it != items.begin();) {
      --it;
      PList tail;
      tail.node_ = node_;
      node_ = nullptr;
      node_ = new Node(*it, std::move(tail));
    }
  }
  [[gnu::always_inline]] PList(const PList& o) : node_(o.node_) {
    if (node_) node_->count.acquire();
  }
  PList(PList&& o) noexcept : node_(o.node_) { o.node_ = nullptr; }
  PList& operator=(const PList& o) {
    PList(o).swap(*this);
    return *this;
  }
  PList& operator=(PList&& o) noexcept {
    if (this != &o) {
      release();
      node_ = o.node_;
      o.node_ = nullptr;
    }
    return *this;
  }
  void swap(PList& o) noexcept { std::swap(node_, o.node_); }
  // Unlinks a long list node by node instead of recursing through the tails. In place at every
  // site: most lists let go of are empty or not the last handle on their first node.
  [[gnu::always_inline]] ~PList() { release(); }

  [[gnu::always_inline]] static PList cons(T head, PList tail) {
    PList l;
    // The node is built in place: the entry is moved once, not again out of a temporary node.
    l.node_ = new Node(std::move(head), std::move(tail));
    return l;
  }
  // The storage of a list's first node.
  static constexpr std::size_t nodeSize() noexcept { return sizeof(Node); }
  static constexpr std::size_t nodeAlign() noexcept { return alignof(Node); }
  // cons(head, tail), its first node built in `where`: the start of a block from ::operator new
  // of `blockBytes` bytes (nodeSize() or more, below 64 KiB), which the node frees when it goes,
  // so that a maker may keep something of its own in the rest of the block. The node starts with
  // a second handle besides the list's, which dropPlaced lets go of: the maker keeps it until it
  // is done with its room.
  static PList placedCons(void* where, std::uint16_t blockBytes, T head, PList tail) {
    PList l;
    l.node_ = new (where) Node(std::move(head), std::move(tail), 2, blockBytes);
    return l;
  }
  // Lets go of the second handle of the node placedCons built in `where`.
  static void dropPlaced(void* where) noexcept { releaseNodes(static_cast<const Node*>(where)); }
  template <class Range>
  static PList fromRange(const Range& items) {
    std::vector<const T*> ptrs;
    for (const T& x : items) ptrs.push_back(&x);
    PList l;
    for (auto it = ptrs.rbegin(); it != ptrs.rend(); ++it) l = cons(**it, std::move(l));
    return l;
  }

  bool empty() const { return !node_; }
  const T& head() const { return node_->head; }
  const PList& tail() const { return node_->tail; }

  class iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    iterator() = default;
    explicit iterator(const Node* n) : n_(n) {}
    reference operator*() const { return n_->head; }
    pointer operator->() const { return &n_->head; }
    iterator& operator++() {
      n_ = n_->tail.node_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.n_ == b.n_; }

  private:
    const Node* n_ = nullptr;
  };
  iterator begin() const { return iterator(node_); }
  iterator end() const { return iterator(); }

  std::size_t size() const {
    std::size_t n = 0;
    for (auto it = begin(); it != end(); ++it) ++n;
    return n;
  }

  // Calls f on each entry, from the last to the first: the order in which a list that ends with
  // these entries is built. The entries are gathered on the stack when there are few (the common
  // case), else on the heap.
  template <class F>
  void forEachFromLast(F&& f) const {
    constexpr std::size_t kOnStack = 8;
    const T* few[kOnStack];
    std::vector<const T*> many;
    std::size_t n = 0;
    for (const T& x : *this) {
      if (n < kOnStack) {
        few[n] = &x;
      } else {
        if (n == kOnStack) many.assign(few, few + kOnStack);
        many.push_back(&x);
      }
      ++n;
    }
    const T* const* ptrs = n <= kOnStack ? few : many.data();
    for (std::size_t i = n; i-- > 0;) f(*ptrs[i]);
  }

  // This list's entries followed by those of `rest`; `rest` is shared, not copied.
  PList append(const PList& rest) const {
    if (empty()) return rest;
    if (rest.empty()) return *this;
    PList l = rest;
    forEachFromLast([&l](const T& x) { l.node_ = new Node(x, std::move(l)); });
    return l;
  }

  std::vector<T> toVector() const { return std::vector<T>(begin(), end()); }

  friend bool operator==(const PList& a, const PList& b) {
    auto i = a.begin(), j = b.begin();
    for (; i != a.end() && j != b.end(); ++i, ++j)
      if (!(*i == *j)) return false;
    return i == a.end() && j == b.end();
  }

private:
  // One allocation per entry: its count, the entry and the rest of the list. A node at the start
  // of a larger block (see placedCons) keeps the block's size, to free it with.
  struct Node {
    template <class H>
    Node(H&& h, PList t) : head(std::forward<H>(h)), tail(std::move(t)) {}
    template <class H>
    Node(H&& h, PList t, std::uint32_t refs, std::uint16_t blockBytes)
        : count(refs), blockBytes(blockBytes), head(std::forward<H>(h)), tail(std::move(t)) {}
    detail::SharedCount count;
    const std::uint16_t blockBytes = sizeof(Node);
    T head;
    PList tail;
  };

  // The empty list, the common one, is told apart without a call.
  [[gnu::always_inline]] void release() noexcept {
    const Node* n = std::exchange(node_, nullptr);
    if (n) releaseNodes(n);
  }
  [[gnu::noinline]] static void releaseNodes(const Node* n) noexcept {
    // The last handle of a node frees it and goes on with its tail, so that a long list is
    // unlinked in a loop instead of recursing through the tails.
    while (n && n->count.release()) {
      Node* owned = const_cast<Node*>(n);
      n = owned->tail.node_;
      owned->tail.node_ = nullptr;
      const std::size_t bytes = owned->blockBytes;
      owned->~Node();
      detail::freeSized(owned, bytes);
    }
  }

  const Node* node_ = nullptr;
};

}  // namespace zarn::script
