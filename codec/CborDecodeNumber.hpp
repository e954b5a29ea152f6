// Decoders of CBOR numbers: unsigned 8-bit and signed 64-bit integers (major types 0 and 1) and
// IEEE 754 floating point of fixed width (0xfb doubles, 0xfa floats), plus the encoders of the
// two floating-point types.
//
// Each decoder reads exactly its one item and then performs the visitor's leaf callback once
// with the value; it never reads a tag, an array around the value or a break byte. An integer
// argument that does not fit the decoded type is an error, never wrapped.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "codec/Bytes.hpp"
#include "codec/CborDecode.hpp"
#include "codec/CborHeader.hpp"
#include "codec/GetT.hpp"
#include "codec/GetTBytes.hpp"
#include "codec/HyloLeaf.hpp"

namespace zarn::codec {

namespace detail {

struct IsIntMajor {
  bool operator()(std::uint8_t major) const { return major <= 1; }
};
struct IntMajorMessage {
  std::string operator()(std::uint8_t major) const { return intMajorTypeMessage(major); }
};

// The value of an integer header, or the reason it has none.
struct IntValue {
  std::int64_t value = 0;
  const char* indefinite = nullptr;  // set when the argument is absent
  bool outOfRange = false;
};

inline IntValue intOfHeader(std::uint8_t major, const std::optional<std::int64_t>& arg) {
  if (!arg) return {0, kIndefiniteIntMessage, false};
  // The argument arrives as the 64 bits of the wire; 2^63 and above come out negative and fit
  // no Int, whether as n (major 0) or as -1 - n (major 1).
  if (*arg < 0) return {0, nullptr, true};
  return {major == 0 ? *arg : -1 - *arg, nullptr, false};
}

template <class F>
struct IntFinish {
  using B = CallbackResult<F, std::int64_t>;
  F f;
  ParseStep<B> operator()(CborHeader h, const Bytes&, std::size_t&) const {
    IntValue v = intOfHeader(h.major, h.argument);
    if (v.indefinite) return ParseStep<B>::fail(v.indefinite);
    if (v.outOfRange)
      return ParseStep<B>::fail(
          integerRangeMessage("Int", h.major, static_cast<std::uint64_t>(*h.argument)));
    return performCallback<B>(f(v.value));
  }
};

template <class F>
struct Word8Finish {
  using B = CallbackResult<F, std::uint8_t>;
  F f;
  ParseStep<B> operator()(std::optional<std::int64_t> arg, const Bytes&, std::size_t&) const {
    if (!arg) return ParseStep<B>::fail(kIndefiniteWord8Message);
    auto n = static_cast<std::uint64_t>(*arg);
    if (n > 0xFF) return ParseStep<B>::fail(integerRangeMessage("Word8", 0, n));
    return performCallback<B>(f(static_cast<std::uint8_t>(n)));
  }
};

// A floating-point item: the fixed initial byte, then the bit pattern of the value.
template <class F, class T, std::uint8_t Initial, int Width>
struct CborFloatP {
  using B = CallbackResult<F, T>;
  using value_type = B;
  F f;
  const char* badHeader;

  static T load(const std::uint8_t* p) {
    if constexpr (Width == 8) return std::bit_cast<T>(detail::loadBE(p, 8));
    else return std::bit_cast<T>(static_cast<std::uint32_t>(detail::loadBE(p, 4)));
  }

  ParseStep<B> step(const Bytes& c, std::size_t& pos) const {
    if (pos == c.size()) return ParseStep<B>::partial(*this);
    if (c[pos++] != Initial) return ParseStep<B>::fail(badHeader);
    if (c.size() - pos >= Width) {
      T v = load(c.data() + pos);
      pos += Width;
      return performCallback<B>(f(v));
    }
    // The payload straddles chunks: the byte reader gathers it.
    using R = std::conditional_t<Width == 8, GetFloat64BE, GetFloat32BE>;
    return thenFinish<B>(liftCerealGet(R{}), [f = f](T v, const Bytes&, std::size_t&) {
             return performCallback<B>(f(v));
           }).step(c, pos);
  }
};

}  // namespace detail

namespace detail {
// The integer decoder. Integers are the most frequent items, so a header that lies whole in the
// chunk is read here directly; any other case goes through the header reader.
template <class F>
struct CborIntP {
  using B = CallbackResult<F, std::int64_t>;
  using value_type = B;
  IntFinish<F> finish;
  ParseStep<B> step(const Bytes& c, std::size_t& pos) const {
    if (pos < c.size()) {
      std::uint8_t b = c[pos];
      unsigned aux = b & 0x1Fu;
      auto major = static_cast<std::uint8_t>(b >> 5);
      if (major <= 1 && aux < 28) {
        std::size_t w = aux < 24 ? 0 : std::size_t{1} << (aux - 24);
        if (c.size() - pos > w) {
          std::int64_t arg =
              w == 0 ? aux : static_cast<std::int64_t>(loadBE(c.data() + pos + 1, static_cast<int>(w)));
          pos += 1 + w;
          return finish(CborHeader{major, arg}, c, pos);
        }
      }
    }
    return thenFinish<B>(expectMajorType(IsIntMajor{}, IntMajorMessage{}), finish).step(c, pos);
  }
};
}  // namespace detail

// Reads one integer of major type 0 or 1 and performs `callback(value)` (a callable that returns
// a step of the visitor's result). Arguments of 2^63 and above do not fit and are an error.
template <class F>
detail::CborIntP<F> getCborInt(F callback) {
  return {{std::move(callback)}};
}

// Reads one unsigned integer (major type 0) of at most 255 and performs `callback(value)`.
template <class F>
auto getCborWord8(F callback) {
  using B = CallbackResult<F, std::uint8_t>;
  return thenFinish<B>(expectHeader(0), detail::Word8Finish<F>{std::move(callback)});
}

// Reads one double-precision item (0xfb and 8 bytes) and performs `callback(value)`, bit for bit.
template <class F>
detail::CborFloatP<F, double, 0xFB, 8> getCborDouble(F callback) {
  return {std::move(callback), kDoubleHeaderMessage};
}

// Reads one single-precision item (0xfa and 4 bytes) and performs `callback(value)`, bit for bit.
template <class F>
detail::CborFloatP<F, float, 0xFA, 4> getCborFloat(F callback) {
  return {std::move(callback), kFloatHeaderMessage};
}

// The same, driven by the leaf visitors.
template <class B>
auto getCborInt(const Int_Hylo<B>& v) {
  return getCborInt(v.callback);
}
template <class B>
auto getCborWord8(const Word8_Hylo<B>& v) {
  return getCborWord8(v.callback);
}
template <class B>
auto getCborDouble(const Double_Hylo<B>& v) {
  return getCborDouble(v.callback);
}
template <class B>
auto getCborFloat(const Float_Hylo<B>& v) {
  return getCborFloat(v.callback);
}

// The 9-byte item of a double: 0xfb and its bit pattern, most significant byte first.
Bytes cborDoubleChunk(double v);
// The 5-byte item of a float: 0xfa and its bit pattern, most significant byte first.
Bytes cborFloatChunk(float v);

// Hands the consumer the item of v as one chunk; yields what the consumer yields.
template <class Consume>
auto encodeCborDouble(Consume&& consume, double v) {
  return std::forward<Consume>(consume)(cborDoubleChunk(v));
}
template <class Consume>
auto encodeCborFloat(Consume&& consume, float v) {
  return std::forward<Consume>(consume)(cborFloatChunk(v));
}

}  // namespace zarn::codec
