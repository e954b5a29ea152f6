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

// Hands a piece (starting at pos) to `chunk(state, piece)`, checking text as it goes; ill-formed
// text fails at the byte that shows it.
template <class S, bool Text, class Chunk>
bool takePiece(const Chunk& chunk, LazyState<S, Text>& st, const Bytes& piece, std::size_t& pos,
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

// A text must end on a character boundary.
template <class S, bool Text>
bool endsOnBoundary(const LazyState<S, Text>& st, Fail& failure) {
  if constexpr (Text) {
    if (!st.utf8.complete()) {
      failure.message = invalidUtf8Message(st.utf8.errorOffset());
      return false;
    }
  }
  return true;
}

// The body of a lazy string after its header and begin: the payload of a definite string, or
// the definite chunks of an indefinite one up to the break byte, each run of payload handed to
// `chunk` as one piece per input chunk (an empty piece when an input chunk holds none of it).
// The whole body is one parser, so that an input chunk that ends inside it costs one stored
// continuation, whatever the nesting of runs and chunk headers. `Fin` gives the final step from
// the state after the last piece.
template <std::uint8_t M, class S, bool Text, class Chunk, class Fin>
struct LazyBodyP {
  using St = LazyState<S, Text>;
  using value_type = typename Fin::value_type;
  using Header = GetT<std::optional<std::int64_t>>;

  Chunk chunk;
  Fin fin;
  St st;
  bool indefinite;
  bool inRun;                     // inside a run of payload
  std::int64_t remaining;         // payload bytes of the run still due
  std::optional<Header> header;   // a chunk header divided between input chunks

  ParseStep<value_type> step(const Bytes& c, std::size_t& pos) const {
    return run(chunk, fin, St(st), indefinite, inRun, remaining, header, c, pos);
  }

  static ParseStep<value_type> run(const Chunk& chunk, const Fin& fin, St st, bool indefinite, bool inRun,
                                   std::int64_t remaining, std::optional<Header> header, const Bytes& c,
                                   std::size_t& pos) {
    Fail failure;
    for (;;) {
      if (inRun) {
        std::size_t avail = c.size() - pos;
        if (static_cast<std::uint64_t>(remaining) > avail) {
          if (!takePiece(chunk, st, c.drop(pos), pos, failure)) return ParseStep<value_type>::fail(std::move(failure));
          pos = c.size();
          return ParseStep<value_type>::partial(LazyBodyP{chunk, fin, std::move(st), indefinite, true,
                                                          remaining - static_cast<std::int64_t>(avail), {}});
        }
        auto n = static_cast<std::size_t>(remaining);
        std::size_t at = pos;
        if (!takePiece(chunk, st, c.slice(pos, n), at, failure)) {
          pos = at;
          return ParseStep<value_type>::fail(std::move(failure));
        }
        pos += n;
        inRun = false;
        if (!indefinite) break;
        continue;
      }
      // Between the chunks of an indefinite string: a chunk header or the break byte.
      ParseStep<std::optional<std::int64_t>> h = ParseStep<std::optional<std::int64_t>>::fail(std::string());
      if (header) {
        h = header->step(c, pos);
        header.reset();
      } else {
        if (pos == c.size())
          return ParseStep<value_type>::partial(LazyBodyP{chunk, fin, std::move(st), true, false, 0, {}});
        if (c[pos] == 0xFF) {
          ++pos;
          break;
        }
        h = expectHeader(M).step(c, pos);
      }
      if (h.isPartial())
        return ParseStep<value_type>::partial(LazyBodyP{chunk, fin, std::move(st), true, false, 0, std::move(h.next())});
      if (h.isFail()) return passFail<value_type>(h);
      std::optional<std::int64_t> arg = h.value();
      if (!arg) return ParseStep<value_type>::fail(kIndefiniteChunkMessage);
      if (*arg < 0) return ParseStep<value_type>::fail(kNegativeLengthMessage);
      inRun = true;
      remaining = *arg;
    }
    if (!endsOnBoundary(st, failure)) return ParseStep<value_type>::fail(std::move(failure));
    return fin(std::move(st), c, pos);
  }
};

// After the header of a lazy string: begin, then the body.
template <std::uint8_t M, class S, bool Text, class Begin, class Chunk, class Fin>
struct StringChunksBody {
  Begin begin;
  Chunk chunk;
  Fin fin;
  using St = LazyState<S, Text>;
  using B = typename Fin::value_type;
  ParseStep<B> operator()(std::optional<std::int64_t> arg, const Bytes& c, std::size_t& pos) const {
    if (arg && *arg < 0) return ParseStep<B>::fail(kNegativeLengthMessage);
    ParseStep<S> s0 = performCallback<S>(begin(arg));
    if (!s0.isDone()) return passFail<B>(s0);
    return LazyBodyP<M, S, Text, Chunk, Fin>::run(chunk, fin, St(std::move(s0.value())), !arg, arg.has_value(),
                                                  arg.value_or(0), std::nullopt, c, pos);
  }
};

// The state of the visitor after the last piece, as it stands.
template <class S>
struct KeepState {
  using value_type = S;
  template <bool Text>
  ParseStep<S> operator()(LazyState<S, Text> st, const Bytes&, std::size_t&) const {
    return ParseStep<S>::done(std::move(st.s));
  }
};

// The visitor's end step on the state after the last piece.
template <class S, class End>
struct LazyEnd {
  using value_type = CallbackResult<End, S>;
  End end;
  template <bool Text>
  ParseStep<value_type> operator()(LazyState<S, Text> st, const Bytes&, std::size_t&) const {
    return performCallback<value_type>(end(std::move(st.s)));
  }
};

template <class Begin>
using LazyBeginState =
    std::decay_t<std::invoke_result_t<std::invoke_result_t<const Begin&, std::optional<std::int64_t>>&>>;

template <std::uint8_t M, bool Text, class Begin, class Chunk, class Fin>
auto stringChunks(Begin begin, Chunk chunk, Fin fin) {
  using S = LazyBeginState<Begin>;
  using Body = StringChunksBody<M, S, Text, Begin, Chunk, Fin>;
  return thenFinish<typename Fin::value_type>(expectHeader(M), Body{std::move(begin), std::move(chunk), std::move(fin)});
}

template <std::uint8_t M, bool Text, class Begin, class Chunk, class End>
auto lazyString(Begin begin, Chunk chunk, End end) {
  using Fin = LazyEnd<LazyBeginState<Begin>, End>;
  return stringChunks<M, Text>(std::move(begin), std::move(chunk), Fin{std::move(end)});
}

}  // namespace detail

// Reads one string of major type M (2: bytes, 3: text, checked as UTF-8) in either form,
// performing begin and chunk as getCborLazyByteString does; yields the state after the last
// piece (end is the caller's).
template <std::uint8_t M, class Begin, class Chunk>
auto getCborStringChunks(Begin begin, Chunk chunk) {
  static_assert(M == 2 || M == 3, "strings are of major type 2 or 3");
  using S = detail::LazyBeginState<Begin>;
  return detail::stringChunks<M, M == 3>(std::move(begin), std::move(chunk), detail::KeepState<S>{});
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
