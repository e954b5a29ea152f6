// The items of a CBOR array or map: a run of exactly n items, or of items closed by the break
// byte 0xFF. The loop threads the caller's state through an item step; it runs the items of
// a chunk in one C++ loop and builds a continuation only when the chunk runs out, so the stack
// never grows with the number of items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/GetT.hpp"

namespace zarn::codec {

// The message for a count read off the input that is negative (an eight-byte argument of 2^63
// or more): such a count would never run out.
std::string negativeItemCountMessage(std::int64_t count);

struct SkipBreakP {
  using value_type = bool;
  ParseStep<bool> step(const Bytes& c, std::size_t& pos) const {
    if (pos == c.size()) return ParseStep<bool>::partial(*this);
    if (c[pos] == 0xFF) {
      ++pos;
      return ParseStep<bool>::done(true);
    }
    return ParseStep<bool>::done(false);
  }
};

// True when the next byte is the break byte 0xFF (and consumes it); false, consuming nothing,
// for any other byte. Waits across empty chunks.
inline SkipBreakP skipBreak() { return {}; }

namespace detail {
template <class S, class F>
ParseStep<S> runCborItems(const F& f, std::optional<std::int64_t> n, S s, const Bytes& c,
                     std::size_t& pos);

// The frame of the loop while an item is being read when a chunk runs out: once the item is
// there, the loop goes on with the items left.
template <class S, class F>
struct CborItemsFrame {
  std::optional<std::int64_t> n;  // items left after it, or absent for indefinite length
  F f;
  ParseStep<S> operator()(S&& s, const Bytes& c, std::size_t& pos) const {
    return runCborItems<S, F>(f, n, std::move(s), c, pos);
  }
};

template <class S, class F>
[[gnu::noinline, gnu::cold]] ParseStep<S> suspendCborItems(GetT<S>&& current, std::optional<std::int64_t> n,
                                                           const F& f) {
  return suspendFrame<S>(std::move(current), CborItemsFrame<S, F>{n, f});
}

template <class S, class F>
struct CborItemsLoopP {
  using value_type = S;
  std::optional<std::int64_t> n;
  S state;
  F f;
  ParseStep<S> step(const Bytes& c, std::size_t& pos) const {
    return runCborItems<S, F>(f, n, state, c, pos);
  }
};

template <class S, class F>
ParseStep<S> runCborItems(const F& f, std::optional<std::int64_t> n, S s, const Bytes& c,
                     std::size_t& pos) {
  for (;;) {
    if (n) {
      if (*n == 0) return ParseStep<S>::done(std::move(s));
    } else {
      if (pos == c.size()) return ParseStep<S>::partial(CborItemsLoopP<S, F>{n, std::move(s), f});
      if (c[pos] == 0xFF) {
        ++pos;
        return ParseStep<S>::done(std::move(s));
      }
    }
    if (n) --*n;
    ParseStep<S> r = f(std::move(s)).step(c, pos);
    if (r.isDone()) {
      s = std::move(r.value());
      continue;
    }
    if (r.isPartial()) return suspendCborItems<S, F>(std::move(r.next()), n, f);
    return r;
  }
}
}  // namespace detail

template <class S, class F>
struct CborItemsP {
  using value_type = S;
  std::optional<std::int64_t> count;
  S initial;
  F f;
  ParseStep<S> step(const Bytes& c, std::size_t& pos) const {
    if (count && *count < 0) return ParseStep<S>::fail(negativeItemCountMessage(*count));
    return detail::runCborItems<S, F>(f, count, initial, c, pos);
  }
};

// Reads `count` items (absent: items up to the break byte, which is consumed), each with
// `step(state)`, a parser of the next state; yields the state after the last item. Nothing is
// read between items of a definite count. A negative count fails at once.
template <class S, class F>
CborItemsP<std::decay_t<S>, std::decay_t<F>> getCborItems(std::optional<std::int64_t> count,
                                                          S&& initial, F&& step) {
  return {count, std::forward<S>(initial), std::forward<F>(step)};
}

}  // namespace zarn::codec
