// Byte input for the resumable parser: fixed-width big-endian reads, runs of n bytes and the
// break-byte look-ahead (`ByteReader`s), the bridge that runs a read as a parser
// (`liftCerealGet`), and exact-length reads streamed to a fold step (`takeBytesFold`).
//
// A read whose bytes lie in the chunk copies nothing. A read that straddles chunks keeps the
// pieces as they arrive and joins them once, when the last needed byte is there.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <algorithm>
#include <vector>

#include "codec/GetT.hpp"

namespace zarn::codec {

// The failure text of a read with a negative length.
inline constexpr const char* kNegativeLengthMessage =
    "Failed reading: getBytes: negative length requested\nEmpty call stack\n";

// ---- Readers ----------------------------------------------------------------------------------
// A reader says how many bytes it needs (`need`) and how it makes its value from exactly those
// bytes at an offset of a byte string (`take`). A negative need is a failure of the read.

namespace detail {
inline std::uint64_t loadBE(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
}  // namespace detail

template <class T, int W>
struct UIntBEReader {
  using value_type = T;
  std::int64_t need() const { return W; }
  T take(const Bytes& b, std::size_t off) const {
    return static_cast<T>(detail::loadBE(b.data() + off, W));
  }
};
using GetUInt8 = UIntBEReader<std::uint8_t, 1>;
using GetUInt16BE = UIntBEReader<std::uint16_t, 2>;
using GetUInt32BE = UIntBEReader<std::uint32_t, 4>;
using GetUInt64BE = UIntBEReader<std::uint64_t, 8>;

struct GetFloat32BE {
  using value_type = float;
  std::int64_t need() const { return 4; }
  float take(const Bytes& b, std::size_t off) const {
    return std::bit_cast<float>(static_cast<std::uint32_t>(detail::loadBE(b.data() + off, 4)));
  }
};
struct GetFloat64BE {
  using value_type = double;
  std::int64_t need() const { return 8; }
  double take(const Bytes& b, std::size_t off) const {
    return std::bit_cast<double>(detail::loadBE(b.data() + off, 8));
  }
};

// The next n bytes, as a slice of the input.
struct GetBytes {
  using value_type = Bytes;
  std::int64_t n;
  std::int64_t need() const { return n; }
  Bytes take(const Bytes& b, std::size_t off) const {
    return b.slice(off, static_cast<std::size_t>(n));
  }
};

inline constexpr GetUInt8 getUInt8{};
inline constexpr GetUInt16BE getUInt16BE{};
inline constexpr GetUInt32BE getUInt32BE{};
inline constexpr GetUInt64BE getUInt64BE{};
inline constexpr GetFloat32BE getFloat32BE{};
inline constexpr GetFloat64BE getFloat64BE{};
inline GetBytes getBytes(std::int64_t n) { return GetBytes{n}; }

// Present (and used) when the next byte is 0xFF; absent, using nothing, otherwise. It needs one
// byte to look at but never holds bytes across chunks.
struct GetBreakByte {
  using value_type = std::optional<std::monostate>;
};
inline constexpr GetBreakByte getBreakByte{};

template <class R>
concept FixedReader = requires(const R& r, const Bytes& b) {
  typename R::value_type;
  { r.need() } -> std::same_as<std::int64_t>;
  { r.take(b, std::size_t{0}) } -> std::same_as<typename R::value_type>;
};

// ---- Running a reader on its own ----------------------------------------------------------------

// The pieces a pending read holds, newest first, in a list with shared tails so that taking a
// further piece is O(1) and leaves earlier resumptions intact.
struct PieceList {
  Bytes piece;
  std::shared_ptr<const PieceList> older;
  PieceList(Bytes p, std::shared_ptr<const PieceList> o) : piece(std::move(p)), older(std::move(o)) {}
  ~PieceList() {
    // Unlink iteratively: a long read over many small chunks must not recurse per piece.
    std::shared_ptr<const PieceList> o = std::move(older);
    while (o && o.use_count() == 1) {
      auto next = std::move(const_cast<PieceList&>(*o).older);
      o = std::move(next);
    }
  }
};

// A read that asked for more: the reader, the pieces it holds and how many bytes it lacks.
template <FixedReader R>
struct ReadResumption {
  R reader;
  std::shared_ptr<const PieceList> pieces;
  std::int64_t held;
  std::int64_t lacking;
};

template <class A, class Resumption>
struct ReadFinished {
  A value;
  Bytes remaining;
};
template <class Resumption>
struct ReadNeedsMore {
  Resumption resumption;
};
struct ReadFailed {
  std::string message;
  Bytes remaining;
};

// ORDER: finished, needs more, failed.
template <FixedReader R>
using ReadResult = std::variant<ReadFinished<typename R::value_type, ReadResumption<R>>,
                                ReadNeedsMore<ReadResumption<R>>, ReadFailed>;

namespace detail {
// The held pieces with `piece` added as the newest. A piece that continues the newest one in
// the same storage joins it, so that a read fed a few bytes at a time from one receive buffer
// holds one piece per buffer, not one per chunk.
inline std::shared_ptr<const PieceList> withPiece(const std::shared_ptr<const PieceList>& pieces, Bytes piece) {
  if (pieces) {
    Bytes joined = pieces->piece;
    if (joined.extendWith(piece)) return std::make_shared<PieceList>(std::move(joined), pieces->older);
  }
  return std::make_shared<PieceList>(std::move(piece), pieces);
}

// Joins the held pieces (newest first in the list) and the first `last` bytes of d.
inline Bytes joinPieces(const std::shared_ptr<const PieceList>& pieces, std::int64_t held,
                        const Bytes& d, std::size_t off, std::size_t last) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(held) + last);
  std::size_t end = static_cast<std::size_t>(held);
  for (const PieceList* p = pieces.get(); p != nullptr; p = p->older.get()) {
    end -= p->piece.size();
    if (p->piece.size() != 0) std::memcpy(buf.data() + end, p->piece.data(), p->piece.size());
  }
  if (last != 0) std::memcpy(buf.data() + held, d.data() + off, last);
  return Bytes::adopt(std::move(buf));
}
}  // namespace detail

// Starts a read on a first chunk. A chunk that is too short makes it ask for more.
template <FixedReader R>
ReadResult<R> startRead(const R& r, const Bytes& c) {
  using A = typename R::value_type;
  std::int64_t w = r.need();
  if (w < 0) return ReadFailed{kNegativeLengthMessage, c};
  if (static_cast<std::uint64_t>(w) <= c.size())
    return ReadFinished<A, ReadResumption<R>>{r.take(c, 0), c.drop(static_cast<std::size_t>(w))};
  auto pieces = std::make_shared<PieceList>(c, nullptr);
  auto held = static_cast<std::int64_t>(c.size());
  return ReadNeedsMore<ReadResumption<R>>{{r, std::move(pieces), held, w - held}};
}

// Continues a read that asked for more with the next (non-empty) chunk.
template <FixedReader R>
ReadResult<R> resumeRead(const ReadResumption<R>& k, const Bytes& d) {
  using A = typename R::value_type;
  if (static_cast<std::uint64_t>(k.lacking) > d.size()) {
    auto pieces = detail::withPiece(k.pieces, d);
    auto n = static_cast<std::int64_t>(d.size());
    return ReadNeedsMore<ReadResumption<R>>{{k.reader, std::move(pieces), k.held + n, k.lacking - n}};
  }
  auto last = static_cast<std::size_t>(k.lacking);
  Bytes joined = detail::joinPieces(k.pieces, k.held, d, 0, last);
  return ReadFinished<A, ReadResumption<R>>{k.reader.take(joined, 0), d.drop(last)};
}

// ---- The bridge into the parser -----------------------------------------------------------------

template <FixedReader R>
struct ResumeReadP {
  using value_type = typename R::value_type;
  ReadResumption<R> k;
  ParseStep<value_type> step(const Bytes& c, std::size_t& pos) const {
    std::size_t avail = c.size() - pos;
    // Empty chunks never reach the read: it keeps waiting in the same state.
    if (avail == 0) return ParseStep<value_type>::partial(*this);
    if (static_cast<std::uint64_t>(k.lacking) > avail) {
      auto n = static_cast<std::int64_t>(avail);
      return ParseStep<value_type>::partial(ResumeReadP{
          {k.reader, detail::withPiece(k.pieces, c.drop(pos)), k.held + n, k.lacking - n}});
    }
    auto last = static_cast<std::size_t>(k.lacking);
    Bytes joined = detail::joinPieces(k.pieces, k.held, c, pos, last);
    pos += last;
    return ParseStep<value_type>::done(k.reader.take(joined, 0));
  }
};

template <FixedReader R>
struct LiftReadP {
  using value_type = typename R::value_type;
  R reader;
  ParseStep<value_type> step(const Bytes& c, std::size_t& pos) const {
    std::int64_t w = reader.need();
    if (w < 0) return ParseStep<value_type>::fail(kNegativeLengthMessage);
    std::size_t avail = c.size() - pos;
    if (static_cast<std::uint64_t>(w) <= avail) {
      // Also a read of no bytes finishes here, on an empty chunk: it must not wait for input
      // that may never come.
      value_type v = reader.take(c, pos);
      pos += static_cast<std::size_t>(w);
      return ParseStep<value_type>::done(std::move(v));
    }
    if (avail == 0) return ParseStep<value_type>::partial(*this);
    auto n = static_cast<std::int64_t>(avail);
    return ParseStep<value_type>::partial(ResumeReadP<R>{
        {reader, std::make_shared<PieceList>(c.drop(pos), nullptr), n, w - n}});
  }
};

struct BreakByteP {
  using value_type = std::optional<std::monostate>;
  ParseStep<value_type> step(const Bytes& c, std::size_t& pos) const {
    if (pos == c.size()) return ParseStep<value_type>::partial(*this);
    if (c[pos] == 0xFF) {
      ++pos;
      return ParseStep<value_type>::done(std::monostate{});
    }
    return ParseStep<value_type>::done(std::nullopt);
  }
};

// Runs a read as a parser: it starts on the first non-empty chunk and every later non-empty
// chunk goes to its latest resumption; empty chunks answer Partial and change nothing.
template <FixedReader R>
LiftReadP<R> liftCerealGet(const R& r) {
  return {r};
}
inline BreakByteP liftCerealGet(const GetBreakByte&) { return {}; }

// ---- Exact-length reads -------------------------------------------------------------------------

template <class F, class S>
struct TakeBytesFoldP {
  using value_type = S;
  F f;
  std::int64_t remaining;
  S state;
  ParseStep<S> step(const Bytes& c, std::size_t& pos) const {
    // A negative length comes from a damaged header; reading it as empty would misread the
    // payload as the items that follow.
    if (remaining < 0) return ParseStep<S>::fail(kNegativeLengthMessage);
    std::size_t avail = c.size() - pos;
    if (static_cast<std::uint64_t>(remaining) <= avail) {
      auto n = static_cast<std::size_t>(remaining);
      S s = performStep(f(state, c.slice(pos, n)));
      pos += n;
      return ParseStep<S>::done(std::move(s));
    }
    S s = performStep(f(state, c.drop(pos)));
    return ParseStep<S>::partial(
        TakeBytesFoldP{f, remaining - static_cast<std::int64_t>(avail), std::move(s)});
  }
};

// Consumes exactly `count` bytes, handing them to the fold step `f(state, piece)` (which
// returns a step of the new state) one piece per chunk, in order, as the chunks arrive.
template <class F, class S>
TakeBytesFoldP<std::decay_t<F>, std::decay_t<S>> takeBytesFold(F&& f, std::int64_t count, S&& s0) {
  return {std::forward<F>(f), count, std::forward<S>(s0)};
}

}  // namespace zarn::codec
