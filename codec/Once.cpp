#include "codec/Once.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace zarn::codec {

namespace {

// Which slot each waiting thread waits for; consulted to find waits that close a cycle.
struct WaitRegistry {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<SlotBase::ThreadToken, const SlotBase*> waitingFor;
  // How many threads are inside await. Settling looks at it after storing the state, and a
  // waiter counts itself before it reads the state, so a settle that sees no waiter cannot
  // miss one: such a waiter reads the settled state.
  std::atomic<std::size_t> waiters{0};
};

WaitRegistry& registry() {
  static WaitRegistry* r = new WaitRegistry;  // outlives every thread that may still wait
  return *r;
}

// The address of a variable of the calling thread's own.
thread_local char threadMark;

}  // namespace

SlotBase::ThreadToken SlotBase::currentThread() noexcept { return &threadMark; }

void SlotBase::settle(int state) {
  WaitRegistry& r = registry();
  state_.store(state, std::memory_order_seq_cst);
  if (r.waiters.load(std::memory_order_seq_cst) == 0) return;
  // A waiter that read the old state holds the lock until it sleeps on the condition.
  { std::lock_guard<std::mutex> lock(r.mu); }
  r.cv.notify_all();
}

void SlotBase::claimAndFill(void* cell, void (*fill)(void* cell)) {
  if (claim()) {
    try {
      fill(cell);
    } catch (...) {
      settle(kFailed);
      throw;
    }
  }
  if (!filled()) await();
}

void SlotBase::await() const {
  WaitRegistry& r = registry();
  const ThreadToken self = currentThread();
  std::unique_lock<std::mutex> lock(r.mu);
  struct Counted {
    std::atomic<std::size_t>& n;
    explicit Counted(std::atomic<std::size_t>& c) : n(c) { n.fetch_add(1, std::memory_order_seq_cst); }
    ~Counted() { n.fetch_sub(1, std::memory_order_seq_cst); }
  } counted(r.waiters);
  while (true) {
    int s = state_.load(std::memory_order_seq_cst);
    if (s == kFilled) return;
    if (s == kFailed) throw CyclicEvaluation();
    // Follow the owners: a chain that comes back to this thread can never be filled.
    const SlotBase* slot = this;
    for (std::size_t steps = 0; slot && steps <= r.waitingFor.size(); ++steps) {
      const ThreadToken owner = slot->owner();
      if (owner == self) throw CyclicEvaluation();
      auto it = r.waitingFor.find(owner);
      if (it == r.waitingFor.end()) break;
      slot = it->second;
      if (slot->state_.load(std::memory_order_acquire) != kEmpty) break;
    }
    r.waitingFor[self] = this;
    r.cv.wait(lock);
    r.waitingFor.erase(self);
  }
}

}  // namespace zarn::codec
