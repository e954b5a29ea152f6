// Codecs of the pieces that plans are made of: texts, integers, booleans, byte strings, lists,
// maps and the plan model's own leaves (digests, system names, dependency kinds), plus the
// generically encoded records inside a plan.
//
// These are the smallest instances the plan codecs need while the shared instances of base
// types, containers and model leaves are not in the tree yet; they are meant to give way to
// those (same bytes, same messages) once they land.
//
// Bytes: texts and byte strings definite; integers shortest form; lists indefinite (9f ... ff),
// read in either form; maps definite, in the map's key order; a digest is a byte string of
// exactly 32 bytes; a system name is its one-byte code.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/CborDecode.hpp"
#include "codec/CborDecodeContainer.hpp"
#include "codec/CborDecodeNumber.hpp"
#include "codec/CborDecodeString.hpp"
#include "codec/CborEncode.hpp"
#include "codec/CborHeader.hpp"
#include "codec/GenericCodec.hpp"
#include "codec/HyloTuple.hpp"
#include "codec/Incremental.hpp"
#include "codec/InstancesBool.hpp"
#include "src/Data/VORL/PlanHylo.hpp"

namespace zarn::vorl {

// "Expected a digest of 32 bytes, got %d"
std::string digestLengthMessage(std::size_t got);
// "Invalid system name code %d" / "Invalid meta system name code %d"
std::string systemNameCodeMessage(unsigned code);
std::string metaSystemNameCodeMessage(unsigned code);

}  // namespace zarn::vorl

namespace zarn::codec {

namespace plan_codec_detail {
// Reads one item of C into the visitor a layer hands out, the way containers read their items.
template <class C>
struct DecodeItem {
  template <class V>
  auto operator()(const V& v) const {
    return decodeIncremental<C>(v);
  }
};
// The encoder of C as a layer whose result is a Box, made when first needed.
template <class C>
Lazy<FreeHylo<DefaultHyloOf<C>, Box>> boxedEncoder(const ChunkConsumer& c) {
  return Lazy<FreeHylo<DefaultHyloOf<C>, Box>>::deferred([c] {
    return FreeHylo<DefaultHyloOf<C>, Box>{
        Lazy<DefaultHylo<C, Box>>::deferred(
            [c] { return HasHylo<C>::bind(encodeIncremental<C>(c), [](Unit) { return pure(Box()); }); }),
        [](Box b) { return pure(std::move(b)); }};
  });
}
}  // namespace plan_codec_detail

template <>
struct Incremental<std::string> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborText(v);
  }
  static DefaultHylo<std::string, Unit> encodeIncremental(const ChunkConsumer& c) {
    return {[c](Bytes utf8) { return encodeCborText(c, utf8); }};
  }
};

template <>
struct Incremental<std::int64_t> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborInt(v.callback);
  }
  static DefaultHylo<std::int64_t, Unit> encodeIncremental(const ChunkConsumer& c) {
    return {[c](std::int64_t n) { return encodeCborInt(c, n); }};
  }
};

template <>
struct Incremental<bool> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborBool(v.callback);
  }
  static DefaultHylo<bool, Unit> encodeIncremental(const ChunkConsumer& c) {
    return {[c](bool b) { return c(b ? Bytes::copy("\xf5", 1) : Bytes::copy("\xf4", 1)); }};
  }
};

template <>
struct Incremental<Bytes> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborStrictByteString(v.callback);
  }
  static DefaultHylo<Bytes, Unit> encodeIncremental(const ChunkConsumer& c) {
    return {[c](Bytes b) { return encodeCborByteString(c, b); }};
  }
};

// A list: written indefinite, read in either form.
template <class E>
struct Incremental<std::vector<E>> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborList(plan_codec_detail::DecodeItem<E>{}, v);
  }
  static DefaultHylo<std::vector<E>, Unit> encodeIncremental(const ChunkConsumer& c) {
    auto layer = plan_codec_detail::boxedEncoder<E>(c);
    return {[c] {
              c(indefiniteArrayChunk())();
              return Box();
            },
            [layer](Box) { return layer.get(); }, [c](Box) { return c(breakByteChunk()); }};
  }
};

// A map: definite, entries in the map's order (which is the encoding's key order).
template <class K, class V, class Cmp>
struct Incremental<std::map<K, V, Cmp>> : IncrementalDefaults {
  template <class Vis>
  static auto decodeIncremental(const Vis& v) {
    return getCborMap(plan_codec_detail::DecodeItem<K>{}, plan_codec_detail::DecodeItem<V>{}, v);
  }
  static DefaultHylo<std::map<K, V, Cmp>, Unit> encodeIncremental(const ChunkConsumer& c) {
    auto key = plan_codec_detail::boxedEncoder<K>(c);
    auto value = plan_codec_detail::boxedEncoder<V>(c);
    return {[c](std::int64_t n) -> Step<Box> {
              return [c, n] {
                c(cborHeaderChunk(5, n))();
                return Box();
              };
            },
            [key](Box) { return key.get(); }, [value](Box) { return value.get(); },
            [](Box) { return pure(Unit{}); }};
  }
};

template <class A, class B>
struct Incremental<std::pair<A, B>> : GenericIncremental<std::pair<A, B>> {};

// A digest: a byte string of exactly 32 bytes.
template <>
struct Incremental<vorl::Sha2_256> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborStrictByteString([cb = v.callback](Bytes b) {
      return [cb, b = std::move(b)] {
        auto d = vorl::Sha2_256::fromBytes(std::span<const std::uint8_t>(b.data(), b.size()));
        if (b.size() != vorl::Sha2_256::kSize || !d) throw StepFailure(vorl::digestLengthMessage(b.size()));
        return cb(*d)();
      };
    });
  }
  static DefaultHylo<vorl::Sha2_256, Unit> encodeIncremental(const ChunkConsumer& c) {
    return {[c](vorl::Sha2_256 d) { return encodeCborByteString(c, Bytes::copy(d.span())); }};
  }
};

// A system name: its one-byte code, any other code refused with the message of `Message`.
template <class T, auto FromCode, auto ToCode, auto Message>
struct SystemCodeIncremental : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborWord8([cb = v.callback](std::uint8_t code) {
      return [cb, code] {
        auto s = FromCode(code);
        if (!s) throw StepFailure(Message(code));
        return cb(*s)();
      };
    });
  }
  static DefaultHylo<T, Unit> encodeIncremental(const ChunkConsumer& c) {
    return {[c](T s) { return encodeCborInt(c, ToCode(s)); }};
  }
};

template <>
struct Incremental<vorl::SystemName>
    : SystemCodeIncremental<vorl::SystemName, &vorl::systemNameFromCode, &vorl::systemNameCode,
                            &vorl::systemNameCodeMessage> {};
template <>
struct Incremental<vorl::MetaSystemName>
    : SystemCodeIncremental<vorl::MetaSystemName, &vorl::metaSystemNameFromCode, &vorl::metaSystemNameCode,
                            &vorl::metaSystemNameCodeMessage> {};

// TargetDep is true, BuildDep false.
template <>
struct Incremental<vorl::DepType> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return getCborBool([cb = v.callback](bool b) {
      return cb(b ? vorl::DepType::TargetDep : vorl::DepType::BuildDep);
    });
  }
  static DefaultHylo<vorl::DepType, Unit> encodeIncremental(const ChunkConsumer& c) {
    return {[c](vorl::DepType d) {
      return c(d == vorl::DepType::TargetDep ? Bytes::copy("\xf5", 1) : Bytes::copy("\xf4", 1));
    }};
  }
};

// The generically encoded records inside plans.
template <class Kind>
struct Incremental<vorl::DigestID<Kind>> : GenericIncremental<vorl::DigestID<Kind>> {};
template <>
struct Incremental<vorl::ComponentID> : GenericIncremental<vorl::ComponentID> {};
template <class S>
struct Incremental<vorl::PackageID<S>> : GenericIncremental<vorl::PackageID<S>> {};
template <class R>
struct Incremental<vorl::PathFrom<R>> : GenericIncremental<vorl::PathFrom<R>> {};
template <class K, class V, class C>
struct Incremental<vorl::DefaultMap<K, V, C>> : GenericIncremental<vorl::DefaultMap<K, V, C>> {};
template <>
struct Incremental<vorl::EnvString> : GenericIncremental<vorl::EnvString> {};
template <>
struct Incremental<vorl::CommandLimits> : GenericIncremental<vorl::CommandLimits> {};

}  // namespace zarn::codec
