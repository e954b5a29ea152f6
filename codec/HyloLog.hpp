// AppendLog: the persistent sequence that the rebuilding visitors thread as their state.
//
// Every AppendLog value is immutable: push returns a new log and leaves the old one as it was.
// Pushing onto the newest log of a store appends in place (amortised constant work, elements
// never move); pushing onto an older log (a state handed on a second time) copies that log's
// elements into a new store first. Logs may be read from several threads; a push onto one log
// from two threads at once is also safe (one appends in place, the other copies).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "codec/Step.hpp"

namespace zarn::codec {

template <class T> class AppendLog {
  static constexpr std::size_t kFirstBlock = 16;  // block b holds kFirstBlock << b elements
  static constexpr std::size_t kBlocks = 48;

  struct Store {
    std::atomic<std::size_t> claimed{0};
    T* blocks[kBlocks] = {};
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() {
      std::size_t n = claimed.load(std::memory_order_acquire);
      for (std::size_t i = 0; i < n; ++i) at(i)->~T();
      for (std::size_t b = 0; b < kBlocks && blocks[b]; ++b)
        ::operator delete(blocks[b], std::align_val_t(alignof(T)));
    }
    static void locate(std::size_t i, std::size_t& block, std::size_t& off) {
      // Block b starts at kFirstBlock * (2^b - 1).
      std::size_t q = i / kFirstBlock + 1;
      block = static_cast<std::size_t>(63 - __builtin_clzll(q));
      off = i - kFirstBlock * ((std::size_t{1} << block) - 1);
    }
    T* at(std::size_t i) const {
      std::size_t b, o;
      locate(i, b, o);
      return blocks[b] + o;
    }
    T* slot(std::size_t i) {
      std::size_t b, o;
      locate(i, b, o);
      if (!blocks[b])
        blocks[b] = static_cast<T*>(::operator new(sizeof(T) * (kFirstBlock << b),
                                                   std::align_val_t(alignof(T))));
      return blocks[b] + o;
    }
    // Appends at index i if i is the next free index; false if someone else got there first.
    template <class U> bool tryAppend(std::size_t i, U&& x) {
      std::size_t expect = i;
      if (!claimed.compare_exchange_strong(expect, i + 1, std::memory_order_acq_rel)) return false;
      try {
        ::new (static_cast<void*>(slot(i))) T(std::forward<U>(x));
      } catch (...) {
        claimed.store(i, std::memory_order_release);
        throw;
      }
      return true;
    }
  };

public:
  AppendLog() = default;

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const T& operator[](std::size_t i) const { return *store_->at(i); }

  // The log with x after this log's elements.
  AppendLog push(T x) const {
    if (store_ && store_->tryAppend(len_, std::move(x))) return AppendLog(store_, len_ + 1);
    auto fresh = std::make_shared<Store>();
    for (std::size_t i = 0; i < len_; ++i) fresh->tryAppend(i, (*this)[i]);
    fresh->tryAppend(len_, std::move(x));
    return AppendLog(std::move(fresh), len_ + 1);
  }

  template <class F> void forEach(F&& f) const {
    for (std::size_t i = 0; i < len_; ++i) f((*this)[i]);
  }
  std::vector<T> toVector() const {
    std::vector<T> out;
    out.reserve(len_);
    forEach([&](const T& x) { out.push_back(x); });
    return out;
  }
  // The elements, moved out when this log is the only one left of its store (no other log can
  // read them then); copied otherwise. The log is empty afterwards. A rebuilt list of lists
  // thus takes its elements instead of copying every nested level once per level above it.
  std::vector<T> takeVector() && {
    if (!store_ || store_.use_count() != 1) {
      std::vector<T> out = toVector();
      *this = AppendLog();
      return out;
    }
    std::shared_ptr<Store> s = std::move(store_);
    std::vector<T> out;
    out.reserve(len_);
    for (std::size_t i = 0; i < len_; ++i) out.push_back(std::move(*s->at(i)));
    len_ = 0;
    return out;
  }

private:
  AppendLog(std::shared_ptr<Store> s, std::size_t n) : store_(std::move(s)), len_(n) {}
  std::shared_ptr<Store> store_;
  std::size_t len_ = 0;
};

// A log is a shared pointer and a length: it may be moved by copying its bytes.
template <class T> struct BoxRelocatable<AppendLog<T>> : std::true_type {};

}  // namespace zarn::codec
