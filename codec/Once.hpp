// Single-assignment cells, with detection of a demand that waits for its own result.
//
// A slot is owned by the thread that will fill it. Demanding an empty slot waits for it, unless
// the wait can never end: the slot's owner is the demanding thread itself, or is (through a
// chain of other waiting threads) waiting for a slot that the demanding thread owns, or the
// owner gave up with an exception. Those demands throw `CyclicEvaluation` at once.
//
// `Lazy` (in Step.hpp) is the value worked out once on first use that is built on these slots.
#pragma once

#include <atomic>
#include <new>
#include <optional>
#include <utility>

#include "codec/Exception.hpp"

namespace zarn::codec {

// The failure of a value that needs itself before it is computed, and of a value whose
// computation has failed before.
class CyclicEvaluation : public MessageException {
public:
  CyclicEvaluation() : MessageException("cyclic evaluation in fixIO") {}
};

class SlotBase {
public:
  // Which thread a slot belongs to: a value of each running thread's own, null for none. Kept
  // opaque, so that this header, included nearly everywhere, needs no thread library header.
  using ThreadToken = const void*;
  static ThreadToken currentThread() noexcept;

  // Owned by the creating thread.
  SlotBase() : owner_(currentThread()) {}
  // Owned by nobody until a thread claims it.
  struct Unclaimed {};
  explicit SlotBase(Unclaimed) {}
  SlotBase(const SlotBase&) = delete;
  SlotBase& operator=(const SlotBase&) = delete;

  ThreadToken owner() const { return owner_.load(std::memory_order_acquire); }
  bool filled() const { return state_.load(std::memory_order_acquire) == kFilled; }
  bool failed() const { return state_.load(std::memory_order_acquire) == kFailed; }
  // Makes the calling thread the owner of an unclaimed slot: true for exactly one caller, and
  // every caller returns with the owner known.
  bool claim() {
    ThreadToken none = nullptr;
    return owner_.compare_exchange_strong(none, currentThread(), std::memory_order_acq_rel,
                                          std::memory_order_acquire);
  }
  bool claimed() const { return owner() != nullptr; }
  // Claims an unclaimed slot and, for the one caller that claims it, runs fill(cell), which
  // fills the slot; if fill throws, the slot is marked failed and the failure goes on to the
  // caller. Returns once the slot is filled, as a demand does (throwing CyclicEvaluation when it
  // cannot be). One compiled body for every slot type: only fill depends on the value's type.
  void claimAndFill(void* cell, void (*fill)(void* cell));

protected:
  static constexpr int kEmpty = 0, kFilled = 1, kFailed = 2;
  // Filled from the start: nobody waits for it and nobody can claim it.
  struct Settled {};
  explicit SlotBase(Settled) : owner_(currentThread()), state_(kFilled) {}
  // Marks the slot filled or failed and wakes its waiters.
  void settle(int state);
  // Returns once the slot is filled; throws CyclicEvaluation when it failed or cannot be filled.
  void await() const;

private:
  std::atomic<ThreadToken> owner_{nullptr};
  std::atomic<int> state_{kEmpty};
};

template <class T>
class OnceSlot : public SlotBase {
public:
  OnceSlot() {}
  explicit OnceSlot(Unclaimed u) : SlotBase(u) {}
  // A slot that holds `value` from the start.
  explicit OnceSlot(std::in_place_t, T value) : SlotBase(Settled{}), value_(std::move(value)), held_(true) {}
  ~OnceSlot() {
    if (held_) value_.~T();
  }
  // Filled by its owner (the creating or the claiming thread), at most once.
  void fill(T value) {
    ::new (static_cast<void*>(&value_)) T(std::move(value));
    held_ = true;
    settle(kFilled);
  }
  void fail() { settle(kFailed); }
  const T& demand() const {
    if (!filled()) await();
    return value_;
  }
  // The value of a slot known to be filled.
  const T& filledValue() const { return value_; }
  // Moves the value out, for a holder that no other thread reads any more.
  std::optional<T> take() {
    if (!held_) return std::nullopt;
    std::optional<T> v(std::move(value_));
    value_.~T();
    held_ = false;
    return v;
  }

private:
  // Held in place without std::optional's layers of templates per value type: the value is
  // there exactly while held_ is set.
  union {
    T value_;
  };
  bool held_ = false;
};

}  // namespace zarn::codec
