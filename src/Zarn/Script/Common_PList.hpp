// Persistent singly linked lists: annotation lists and error traces share their tails, so
// putting an entry in front is O(1) and copying a list is one reference.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace zarn::script {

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
      tail.node_ = std::move(node_);
      node_ = std::make_shared<const Node>(*it, std::move(tail));
    }
  }
  PList(const PList&) = default;
  PList(PList&&) noexcept = default;
  PList& operator=(const PList&) = default;
  PList& operator=(PList&& o) noexcept {
    if (this != &o) {
      release();
      node_ = std::move(o.node_);
    }
    return *this;
  }
  // Unlinks a long list node by node instead of recursing through the tails.
  ~PList() { release(); }

  static PList cons(T head, PList tail) {
    PList l;
    // The node is built in place: the entry is moved once, not again out of a temporary node.
    l.node_ = std::make_shared<const Node>(std::move(head), std::move(tail));
    return l;
  }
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
      n_ = n_->tail.node_.get();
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
  iterator begin() const { return iterator(node_.get()); }
  iterator end() const { return iterator(); }

  std::size_t size() const {
    std::size_t n = 0;
    for (auto it = begin(); it != end(); ++it) ++n;
    return n;
  }

  // This list's entries followed by those of `rest`; `rest` is shared, not copied.
  PList append(const PList& rest) const {
    if (empty()) return rest;
    if (rest.empty()) return *this;
    // The entries are gathered on the stack when there are few (the common case), else on the heap.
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
    PList l = rest;
    for (std::size_t i = n; i-- > 0;) l.node_ = std::make_shared<const Node>(*ptrs[i], std::move(l));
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
  struct Node {
    // A constructor of its own, so that make_shared builds the node in place with every
    // compiler (clang 14 does not build aggregates from parentheses).
    template <class H>
    Node(H&& h, PList t) : head(std::forward<H>(h)), tail(std::move(t)) {}
    T head;
    PList tail;
  };

  void release() {
    while (node_ && node_.use_count() == 1) {
      std::shared_ptr<const Node> next = std::move(const_cast<Node&>(*node_).tail.node_);
      node_ = std::move(next);
    }
    node_.reset();
  }

  std::shared_ptr<const Node> node_;
};

}  // namespace zarn::script
