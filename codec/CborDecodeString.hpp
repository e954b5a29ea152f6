// Decoders of CBOR byte strings (major type 2) and text strings (major type 3).
//
// Strict strings (`getCborText`, `getCborByteString`, `getCborStrictByteString`) take the
// definite-length form only and hand the payload to the leaf callback in one piece: a slice of
// the chunk when it lies in one, else one buffer joined once from the pieces. Lazy strings
// (`getCborLazyByteString`, `getCborLazyText`) take both forms and hand every run of payload
// bytes to the chunk callback as soon as it arrives, as a slice of the input chunk.
//
// Text is checked for well-formed UTF-8 as it is read: ill-formed bytes end the decoding with
// an error where they are found (a character may still be divided between pieces or chunks).
// A negative length (an 8-byte argument of 2^63 or more) is an error, never an empty string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "codec/Bytes.hpp"
#include "codec/CborDecode.hpp"
#include "codec/CborHeader.hpp"
#include "codec/CborItems.hpp"
#include "codec/GetT.hpp"
#include "codec/GetTBytes.hpp"
#include "codec/HyloBytes.hpp"
#include "codec/HyloLeaf.hpp"
#include "codec/HyloText.hpp"
#include "codec/Text.hpp"

namespace zarn::codec {

// Checks UTF-8 as its bytes arrive in pieces (Unicode's well-formed sequences: no overlong
// form, no surrogate, nothing above U+10FFFF), and tells which byte showed a sequence to be
// ill-formed, so that a streamed text fails right there. Whole texts are checked with
// scanUtf8.
class Utf8Checker {
public:
  // Takes the next piece; false when it holds an ill-formed sequence (see errorOffset()).
  bool feed(const std::uint8_t* p, std::size_t n);
  bool feed(const Bytes& b) { return feed(b.data(), b.size()); }
  // Whether the bytes so far end on a character boundary.
  bool complete() const { return need_ == 0; }
  // Where the ill-formed (or unfinished) sequence starts, counted from the first byte fed.
  std::int64_t errorOffset() const { return need_ == 0 ? offset_ : seqStart_; }
  // After feed() returned false: the index, in that piece, of the byte that cannot continue.
  std::size_t failedAt() const { return failedAt_; }

private:
  std::int64_t offset_ = 0;    // bytes accepted so far
  std::int64_t seqStart_ = 0;  // start of the character in progress
  std::uint8_t need_ = 0;      // continuation bytes still due
  std::uint8_t lo_ = 0x80, hi_ = 0xBF;  // bounds of the next continuation byte
  std::size_t failedAt_ = 0;
};


namespace detail {

// How a strict string decoder reads its item and what it hands on.
struct TextKind {
  static constexpr std::uint8_t kMajor = 3;
};
struct BytesKind {
  static constexpr std::uint8_t kMajor = 2;
};

// Hands the payload of a strict string to the leaf callback.
template <class Kind, class F, class Convert>
struct StrictDeliver {
  using B = CallbackResult<F, std::invoke_result_t<const Convert&, Bytes>>;
  F f;
  Convert convert;
  ParseStep<B> operator()(Bytes payload, const Bytes&, std::size_t&) const {
    if constexpr (Kind::kMajor == 3) {
      Utf8Scan scan = scanUtf8(payload.data(), payload.size());
      if (scan.status != Utf8Scan::Ok)
        return ParseStep<B>::fail(invalidUtf8Message(static_cast<std::int64_t>(scan.offset)));
    }
    return performCallback<B>(f(convert(std::move(payload))));
  }
};

// After the header of a strict string: the payload, whole.
template <class Kind, class F, class Convert>
struct StrictPayload {
  StrictDeliver<Kind, F, Convert> deliver;
  using B = typename StrictDeliver<Kind, F, Convert>::B;
  ParseStep<B> operator()(std::optional<std::int64_t> arg, const Bytes& c, std::size_t& pos) const {
    if (!arg) return ParseStep<B>::fail(kIndefiniteAsSingleChunkMessage);
    std::int64_t n = *arg;
    if (n < 0) return ParseStep<B>::fail(kNegativeLengthMessage);
    if (n > kMaxStrictStringBytes) return ParseStep<B>::fail(stringTooLongMessage(n));
    std::size_t avail = c.size() - pos;
    if (static_cast<std::uint64_t>(n) <= avail) {
      Bytes payload = c.slice(pos, static_cast<std::size_t>(n));
      pos += static_cast<std::size_t>(n);
      return deliver(std::move(payload), c, pos);
    }
    // The payload straddles chunks: the byte reader keeps the pieces and joins them once.
    return thenFinish<B>(liftCerealGet(getBytes(n)), deliver).step(c, pos);
  }
};

template <class Kind, class F, class Convert>
auto strictString(F f, Convert convert) {
  using Payload = StrictPayload<Kind, F, Convert>;
  return thenFinish<typename Payload::B>(expectHeader(Kind::kMajor),
                                         Payload{{std::move(f), std::move(convert)}});
}

struct KeepBytes {
  Bytes operator()(Bytes b) const { return b; }
};
template <class Short>
struct CopyToShort {
  Short operator()(const Bytes& b) const { return Short::copy(b.data(), b.size()); }
};

}  // namespace detail

// Reads one definite-length text string, checks that it is well-formed UTF-8 and performs
// `callback(bytes)` with its payload (a slice of the input, not copied when it lies in one chunk).
template <class F>
auto getCborText(F callback) {
  return detail::strictString<detail::TextKind>(std::move(callback), detail::KeepBytes{});
}

// Reads one definite-length byte string and performs `callback(bytes)` with its payload, a
// slice of the input when it lies in one chunk.
template <class F>
auto getCborStrictByteString(F callback) {
  return detail::strictString<detail::BytesKind>(std::move(callback), detail::KeepBytes{});
}

// Reads one definite-length byte string and performs `callback(short)` with a compact copy of
// its payload (a ShortBytes, sharing nothing with the input).
template <class F>
auto getCborByteString(F callback) {
  return detail::strictString<detail::BytesKind>(std::move(callback), detail::CopyToShort<ShortBytes>{});
}

// The same, driven by the leaf visitors.
template <class B>
auto getCborText(const STXT_Hylo<B>& v) {
  return getCborText(v.callback);
}
template <class B>
auto getCborStrictByteString(const SBS_Hylo<B>& v) {
  return getCborStrictByteString(v.callback);
}
template <class B>
auto getCborByteString(const ShBS_Hylo<B>& v) {
  return getCborByteString(v.callback);
}

// ---- Lazy strings ---------------------------------------------------------------------------

namespace detail {

// The state of a lazy string in progress: the visitor's state and, for text, the UTF-8 check.
template <class S, bool Text>
struct LazyState {
  explicit LazyState(S s0) : s(std::move(s0)) {}
  S s;
};
template <class S>
struct LazyState<S, true> {
  explicit LazyState(S s0) : s(std::move(s0)) {}
  S s;
  Utf8Checker utf8;
};

// Hands exactly `remaining` payload bytes to `chunk(state, piece)`, one piece per input chunk
// (an empty piece when a chunk holds none of them), checking text as it goes.
template <class S, bool Text, class Chunk>
struct PiecesP {
  using value_type = LazyState<S, Text>;
  Chunk chunk;
  std::int64_t remaining;
  LazyState<S, Text> state;

  // Hands one piece (starting at pos) to chunk; ill-formed text fails at the byte that shows it.
  static bool take(const Chunk& chunk, LazyState<S, Text>& st, const Bytes& piece, std::size_t& pos,
                   Fail& failure) {
    if constexpr (Text) {
      if (!st.utf8.feed(piece)) {
        pos += st.utf8.failedAt();
        failure.message = invalidUtf8Message(st.utf8.errorOffset());
        return false;
      }
    }
    ParseStep<S> next = performCallback<S>(chunk(std::move(st.s), piece));
    if (!next.isDone()) {
      failure = std::move(next.failure());
      return false;
    }
    st.s = std::move(next.value());
    return true;
  }

  ParseStep<value_type> step(const Bytes& c, std::size_t& pos) const {
    return run(chunk, remaining, LazyState<S, Text>(state), c, pos);
  }

  static ParseStep<value_type> run(const Chunk& chunk, std::int64_t remaining, LazyState<S, Text> st,
                              const Bytes& c, std::size_t& pos) {
    std::size_t avail = c.size() - pos;
    Fail failure;
    if (static_cast<std::uint64_t>(remaining) <= avail) {
      auto n = static_cast<std::size_t>(remaining);
      std::size_t at = pos;
      if (!take(chunk, st, c.slice(pos, n), at, failure)) {
        pos = at;
        return ParseStep<value_type>::fail(std::move(failure));
      }
      pos += n;
      return ParseStep<value_type>::done(std::move(st));
    }
    if (!take(chunk, st, c.drop(pos), pos, failure)) return ParseStep<value_type>::fail(std::move(failure));
    return ParseStep<value_type>::partial(
        PiecesP{chunk, remaining - static_cast<std::int64_t>(avail), std::move(st)});
  }
};

// One definite-length chunk of an indefinite-length string: its header, then its payload.
template <std::uint8_t M, class S, bool Text, class Chunk>
struct StringChunkItem {
  Chunk chunk;
  using St = LazyState<S, Text>;
  auto operator()(St st) const {
    return thenFinish<St>(expectHeader(M), [chunk = chunk, st = std::move(st)](
                                               std::optional<std::int64_t> arg, const Bytes& c,
                                               std::size_t& pos) {
      if (!arg) return ParseStep<St>::fail(kIndefiniteChunkMessage);
      if (*arg < 0) return ParseStep<St>::fail(kNegativeLengthMessage);
      return PiecesP<S, Text, Chunk>::run(chunk, *arg, st, c, pos);
    });
  }
};

// A text must end on a character boundary.
template <class S, bool Text>
ParseStep<LazyState<S, Text>> endOfString(LazyState<S, Text> st) {
  if constexpr (Text) {
    if (!st.utf8.complete())
      return ParseStep<LazyState<S, Text>>::fail(invalidUtf8Message(st.utf8.errorOffset()));
  }
  return ParseStep<LazyState<S, Text>>::done(std::move(st));
}

// After the header of a lazy string: begin, the payload (definite) or the chunks up to the
// break byte (indefinite).
template <std::uint8_t M, class S, bool Text, class Begin, class Chunk>
struct StringChunksBody {
  Begin begin;
  Chunk chunk;
  using St = LazyState<S, Text>;
  ParseStep<St> operator()(std::optional<std::int64_t> arg, const Bytes& c, std::size_t& pos) const {
    if (arg && *arg < 0) return ParseStep<St>::fail(kNegativeLengthMessage);
    ParseStep<S> s0 = performCallback<S>(begin(arg));
    if (!s0.isDone()) return passFail<St>(s0);
    St st(std::move(s0.value()));
    if (arg) {
      ParseStep<St> r = PiecesP<S, Text, Chunk>::run(chunk, *arg, std::move(st), c, pos);
      if (!r.isDone()) {
        if (r.isPartial())
          return ParseStep<St>::partial(thenFinish<St>(std::move(r.next()), EndCheck{}));
        return r;
      }
      return endOfString<S, Text>(std::move(r.value()));
    }
    return thenFinish<St>(getCborItems(std::nullopt, std::move(st),
                                       StringChunkItem<M, S, Text, Chunk>{chunk}),
                          EndCheck{})
        .step(c, pos);
  }
  struct EndCheck {
    ParseStep<St> operator()(St st, const Bytes&, std::size_t&) const {
      return endOfString<S, Text>(std::move(st));
    }
  };
};

template <std::uint8_t M, bool Text, class Begin, class Chunk>
auto stringChunks(Begin begin, Chunk chunk) {
  using S = std::decay_t<std::invoke_result_t<std::invoke_result_t<const Begin&, std::optional<std::int64_t>>&>>;
  using Body = StringChunksBody<M, S, Text, Begin, Chunk>;
  return thenFinish<LazyState<S, Text>>(expectHeader(M), Body{std::move(begin), std::move(chunk)});
}

template <class S, bool Text, class End>
struct LazyEnd {
  using B = CallbackResult<End, S>;
  End end;
  ParseStep<B> operator()(LazyState<S, Text> st, const Bytes&, std::size_t&) const {
    return performCallback<B>(end(std::move(st.s)));
  }
};

template <std::uint8_t M, bool Text, class Begin, class Chunk, class End>
auto lazyString(Begin begin, Chunk chunk, End end) {
  auto body = stringChunks<M, Text>(std::move(begin), std::move(chunk));
  using St = parser_value_t<decltype(body)>;
  using S = decltype(std::declval<St>().s);
  using Fin = LazyEnd<S, Text, End>;
  return thenFinish<typename Fin::B>(std::move(body), Fin{std::move(end)});
}

}  // namespace detail

// Reads one string of major type M (2: bytes, 3: text, checked as UTF-8) in either form,
// performing begin and chunk as getCborLazyByteString does; yields the state after the last
// piece (end is the caller's).
template <std::uint8_t M, class Begin, class Chunk>
auto getCborStringChunks(Begin begin, Chunk chunk) {
  static_assert(M == 2 || M == 3, "strings are of major type 2 or 3");
  return fmapGetT([](auto st) { return std::move(st.s); },
                  detail::stringChunks<M, M == 3>(std::move(begin), std::move(chunk)));
}

// Reads one byte string in either form. begin(length or absent) starts the state, chunk(state,
// piece) takes each run of payload bytes in input order (a slice of the input chunk; possibly
// empty), end(state) gives the result. Each returns a step.
template <class Begin, class Chunk, class End>
auto getCborLazyByteString(Begin begin, Chunk chunk, End end) {
  return detail::lazyString<2, false>(std::move(begin), std::move(chunk), std::move(end));
}

// Reads one text string in either form, like getCborLazyByteString; the pieces are the text's
// UTF-8 bytes as they stand in the input (a character may be divided between pieces), checked
// for well-formed UTF-8 as they arrive.
template <class Begin, class Chunk, class End>
auto getCborLazyText(Begin begin, Chunk chunk, End end) {
  return detail::lazyString<3, true>(std::move(begin), std::move(chunk), std::move(end));
}

// The same, driven by the lazy visitors.
template <class B>
auto getCborLazyByteString(const LBS_Hylo<B>& v) {
  return getCborLazyByteString(v.begin, v.chunk, v.end);
}
template <class B>
auto getCborLazyText(const LTXT_Hylo<B>& v) {
  return getCborLazyText(v.begin, v.chunk, v.end);
}

}  // namespace zarn::codec
