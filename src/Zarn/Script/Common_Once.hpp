// Single-assignment cells and computations that run at most once, with detection of a
// computation that waits for its own result.
//
// A slot is owned by the thread that will fill it. Demanding an empty slot waits for it, unless
// the wait can never end: the slot's owner is the demanding thread itself, or is (through a
// chain of other waiting threads) waiting for a slot that the demanding thread owns, or the
// owner gave up with an exception. Those demands throw `CyclicEvaluation` at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "codec/Exception.hpp"

namespace zarn::script {

// The program failure of a value that needs itself before it is computed, and of a value whose
// computation has failed before.
class CyclicEvaluation : public codec::MessageException {
public:
  CyclicEvaluation() : codec::MessageException("cyclic evaluation in fixIO") {}
};

class SlotBase {
public:
  // Owned by the creating thread.
  SlotBase() : owner_(std::this_thread::get_id()) {}
  // Owned by nobody until a thread claims it.
  struct Unclaimed {};
  explicit SlotBase(Unclaimed) {}
  SlotBase(const SlotBase&) = delete;
  SlotBase& operator=(const SlotBase&) = delete;

  std::thread::id owner() const { return owner_.load(std::memory_order_acquire); }
  bool filled() const { return state_.load(std::memory_order_acquire) == kFilled; }
  bool failed() const { return state_.load(std::memory_order_acquire) == kFailed; }
  // Makes the calling thread the owner of an unclaimed slot: true for exactly one caller, and
  // every caller returns with the owner known.
  bool claim() {
    std::thread::id none;
    return owner_.compare_exchange_strong(none, std::this_thread::get_id(), std::memory_order_acq_rel,
                                          std::memory_order_acquire);
  }
  bool claimed() const { return owner() != std::thread::id(); }

protected:
  static constexpr int kEmpty = 0, kFilled = 1, kFailed = 2;
  // Marks the slot filled or failed and wakes its waiters.
  void settle(int state);
  // Returns once the slot is filled; throws CyclicEvaluation when it failed or cannot be filled.
  void await() const;

private:
  std::atomic<std::thread::id> owner_{};
  std::atomic<int> state_{kEmpty};
};

template <class T>
class OnceSlot : public SlotBase {
public:
  OnceSlot() = default;
  explicit OnceSlot(Unclaimed u) : SlotBase(u) {}
  // Filled by its owner (the creating or the claiming thread), at most once.
  void fill(T value) {
    value_.emplace(std::move(value));
    settle(kFilled);
  }
  void fail() { settle(kFailed); }
  const T& demand() const {
    if (!filled()) await();
    return *value_;
  }
  // Moves the value out, for a holder that no other thread reads any more.
  std::optional<T> take() {
    std::optional<T> v = std::move(value_);
    value_.reset();
    return v;
  }

private:
  std::optional<T> value_;
};

// A value computed the first time it is demanded and shared by every later demand. A demand
// while the computation runs waits for it (or throws CyclicEvaluation if it runs on the
// demanding thread's own behalf); after the computation failed every demand throws
// CyclicEvaluation. No lock is held while the computation runs.
template <class T>
class Lazy {
public:
  explicit Lazy(std::function<T()> compute) : compute_(std::move(compute)) {}
  static std::shared_ptr<Lazy> ready(T value) {
    auto l = std::make_shared<Lazy>(nullptr);
    l->slot_.claim();
    l->slot_.fill(std::move(value));
    return l;
  }

  const T& demand() const {
    // Once the value is published (filling is a release) nothing else is needed.
    if (slot_.filled()) return slot_.demand();
    // The first demand claims the slot for its thread and takes the computation out.
    if (slot_.claim()) {
      std::function<T()> compute = std::move(compute_);
      compute_ = nullptr;
      try {
        slot_.fill(compute());
      } catch (...) {
        slot_.fail();
        throw;
      }
    }
    return slot_.demand();
  }

private:
  mutable std::function<T()> compute_;  // read only by the thread that claims the slot
  mutable OnceSlot<T> slot_{SlotBase::Unclaimed{}};
};

}  // namespace zarn::script
