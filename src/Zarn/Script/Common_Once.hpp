// Single-assignment cells and computations that run at most once, with detection of a
// computation that waits for its own result: the codec's, under the script library's names.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "codec/Once.hpp"
#include "codec/Step.hpp"

namespace zarn::script {

using codec::CyclicEvaluation;
using codec::Lazy;
using codec::OnceSlot;
using codec::SlotBase;

// A fixed table of values kept for the whole run, for values that many computations would
// otherwise each make anew: a slot is filled once, on any thread (the first value offered to an
// empty slot and published wins), and never replaced or freed, so that a reader on any thread
// never sees its value go. What picks a slot and tells a kept value apart is the caller's.
template <class Kept, std::size_t N>
class KeptSlots {
public:
  static constexpr std::size_t kSlots = N;
  // The slot of a value kept by the address of what it is kept for (a syntax node's cell): the
  // low bits of an allocation's address are the same for all, so they are dropped.
  static std::size_t slotOf(const void* site) noexcept { return (reinterpret_cast<std::uintptr_t>(site) >> 4) % N; }
  // The value kept in slot `at` where `matches` holds for it, or null.
  template <class Matches>
  const Kept* find(std::size_t at, Matches matches) const {
    const Kept* kept = slots_[at].load(std::memory_order_acquire);
    return kept && matches(*kept) ? kept : nullptr;
  }
  // Keeps `value` in slot `at` where that slot is empty.
  void offer(std::size_t at, Kept value) {
    if (slots_[at].load(std::memory_order_acquire)) return;
    auto mine = std::make_unique<const Kept>(std::move(value));
    const Kept* expected = nullptr;
    if (slots_[at].compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel, std::memory_order_relaxed))
      mine.release();
  }

private:
  std::atomic<const Kept*> slots_[N] = {};
};

// Values kept by the text they are made from (see KeptSlots): the same value for the same text,
// for the first texts seen of each slot; a text whose slot holds another gets one made for it.
template <class V, std::size_t N>
class KeptByText {
public:
  template <class Make>
  V get(const std::string& text, Make make) {
    const std::size_t at = std::hash<std::string>{}(text) % N;
    if (const Kept* k = kept_.find(at, [&](const Kept& k) { return k.text == text; })) return k->value;
    V made = make();
    kept_.offer(at, Kept{text, made});
    return made;
  }

private:
  struct Kept {
    std::string text;
    V value;
  };
  KeptSlots<Kept, N> kept_;
};

}  // namespace zarn::script
