// Leaf visitors: types visited in one piece by a single callback.
//
// `SimpleHasHylo<A>` is the leaf rule (run: the callback applied to the value; build: `pure`;
// hoist: the change after the callback; bind: the callback, then the continuation). Types of
// other modules that are visited by one callback (digests, system names, ...) get their
// implementation with
//   template <> struct zarn::codec::HasHylo<Digest> : zarn::codec::SimpleHasHylo<Digest> {};
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/Bytes.hpp"
#include "codec/Hylo.hpp"

namespace zarn::codec {

// A short byte string: a small owned byte buffer (digests, link targets, directory entry
// names). Ordered by unsigned bytes, a prefix first.
class ShortBytes {
public:
  ShortBytes() = default;
  explicit ShortBytes(std::string_view bytes) : bytes_(bytes) {}
  static ShortBytes copy(const void* data, std::size_t size) {
    return ShortBytes(std::string_view(static_cast<const char*>(data), size));
  }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(bytes_.data()); }
  std::uint8_t operator[](std::size_t i) const { return static_cast<std::uint8_t>(bytes_[i]); }
  std::string_view view() const { return bytes_; }
  Bytes toBytes() const { return Bytes::copy(bytes_); }
  friend bool operator==(const ShortBytes&, const ShortBytes&) = default;
  friend std::strong_ordering operator<=>(const ShortBytes& a, const ShortBytes& b) {
    int c = a.bytes_.compare(b.bytes_);  // char_traits<char>::compare is unsigned
    return c < 0 ? std::strong_ordering::less
                 : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }

private:
  std::string bytes_;
};

template <class A> struct SimpleHasHylo : Hylomorphism<SimpleHyloOf<A>> {};

template <class B> using Bool_Hylo = SimpleHylo<bool, B>;
template <class B> using Word8_Hylo = SimpleHylo<std::uint8_t, B>;
template <class B> using Int_Hylo = SimpleHylo<std::int64_t, B>;
template <class B> using Float_Hylo = SimpleHylo<float, B>;
template <class B> using Double_Hylo = SimpleHylo<double, B>;
template <class B> using SBS_Hylo = SimpleHylo<Bytes, B>;
template <class B> using ShBS_Hylo = SimpleHylo<ShortBytes, B>;

template <> struct HasHylo<bool> : SimpleHasHylo<bool> {};
template <> struct HasHylo<std::uint8_t> : SimpleHasHylo<std::uint8_t> {};
template <> struct HasHylo<std::int64_t> : SimpleHasHylo<std::int64_t> {};
template <> struct HasHylo<float> : SimpleHasHylo<float> {};
template <> struct HasHylo<double> : SimpleHasHylo<double> {};
template <> struct HasHylo<Bytes> : SimpleHasHylo<Bytes> {};
template <> struct HasHylo<ShortBytes> : SimpleHasHylo<ShortBytes> {};

using hasHyloBool = HasHylo<bool>;
using hasHyloWord8 = HasHylo<std::uint8_t>;
using hasHyloInt = HasHylo<std::int64_t>;
using hasHyloFloat = HasHylo<float>;
using hasHyloDouble = HasHylo<double>;
using hasHyloByteString = HasHylo<Bytes>;
using hasHyloShortByteString = HasHylo<ShortBytes>;

// The leaf rule as free functions.
template <class A, class B> Step<B> simpleRunHylo(SimpleHylo<A, B> v, A x) {
  return v.callback(std::move(x));
}
template <class A> SimpleHylo<A, A> simpleBuildHylo() { return SimpleHasHylo<A>::build(); }
template <class A, class B>
SimpleHylo<A, B> simpleHoistHylo(const ContextChange& c, const SimpleHylo<A, B>& v) {
  return SimpleHasHylo<A>::hoist(c, v);
}
template <class A, class B, class K> auto simpleBindHylo(const SimpleHylo<A, B>& v, K k) {
  return SimpleHasHylo<A>::bind(v, std::move(k));
}

}  // namespace zarn::codec
