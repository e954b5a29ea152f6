// The CBOR codecs (Incremental implementations) of the plan model's identifiers and small
// records. Their bytes are part of every plan, metadata value and install request, and so of
// every plan and metadata digest.
//
//   digest            a definite byte string of exactly 32 bytes (58 20 ...)
//   PlanID ...        the digest alone
//   SystemName        its code as an unsigned integer: 01, 02, 03; MetaSystemName 00 for default
//   DepType           TargetDep f5, BuildDep f4
//   ComponentID       82, plan, name
//   PackageID         83, system, plan, name
//   PathFrom          82, root, components as an indefinite list of texts
//   DefaultMap        82, default, overrides as a definite map in ascending key order
//   EnvString         82, flag, text
//   CommandLimits     82, per-system memory, extra paths
//   PlanMeta          tag 6 + alternative index, then the alternative's field
// Decoders read exactly these forms; a system code that names no system and a digest of any
// length but 32 are decoding errors.
#pragma once

#include <cstdint>
#include <string>

#include "codec/GenericCodec.hpp"
#include "codec/Incremental.hpp"
#include "codec/IncrementalChunks.hpp"
#include "codec/CborDecodeNumber.hpp"
#include "codec/CborDecodeString.hpp"
#include "codec/CborEncode.hpp"
#include "codec/Instances.hpp"
#include "src/Data/VORL/Plan.hpp"
#include "src/Data/VORL/PlanHylo.hpp"

namespace zarn::vorl {

// "Invalid SHA-256 digest length (expected 32, got %d)"
std::string digestLengthMessage(std::size_t got);
// "Invalid system name code %d"
std::string systemCodeMessage(std::uint8_t code);

}  // namespace zarn::vorl

namespace zarn::codec {

// A digest: one definite-length byte string that must hold exactly 32 bytes.
template <> struct Incremental<vorl::Sha2_256> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    using B = typename V::Result;
    return getCborStrictByteString([cb = v.callback](Bytes b) -> Step<B> {
      return [cb, b = std::move(b)]() -> B {
        auto d = vorl::Sha2_256::fromBytes(b.span());
        if (!d) throw StepFailure(vorl::digestLengthMessage(b.size()));
        return cb(*d)();
      };
    });
  }
  static SimpleHylo<vorl::Sha2_256, Unit> encodeIncremental(const ChunkConsumer& consumer) {
    return {[consumer](vorl::Sha2_256 d) { return encodeCborShortByteString(consumer, d.bytes); }};
  }
};
using incrementalSha2_256 = Incremental<vorl::Sha2_256>;

// The identifiers: one constructor of one field, so the digest is written bare (compiled codecs,
// PlanHylo.hpp).
using incrementalPlanID = Incremental<vorl::PlanID>;
using incrementalSourceID = Incremental<vorl::SourceID>;
using incrementalMetaID = Incremental<vorl::MetaID>;

namespace plan_codec_detail {
// A system-name type read as its one-byte code and turned into a value by `fromCode`.
template <class S, auto FromCode, auto ToCode>
struct SystemCodeIncremental : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    using B = typename V::Result;
    return getCborWord8([cb = v.callback](std::uint8_t code) -> Step<B> {
      return [cb, code]() -> B {
        auto s = FromCode(code);
        if (!s) throw StepFailure(vorl::systemCodeMessage(code));
        return cb(*s)();
      };
    });
  }
  static SimpleHylo<S, Unit> encodeIncremental(const ChunkConsumer& consumer) {
    return {[consumer](S s) { return encodeViaBuilder(consumer, ToCode(s)); }};
  }
};
}  // namespace plan_codec_detail

template <>
struct Incremental<vorl::SystemName>
    : plan_codec_detail::SystemCodeIncremental<vorl::SystemName, &vorl::systemNameFromCode,
                                               &vorl::systemNameCode> {};
using incrementalSystemName = Incremental<vorl::SystemName>;

template <>
struct Incremental<vorl::MetaSystemName>
    : plan_codec_detail::SystemCodeIncremental<vorl::MetaSystemName, &vorl::metaSystemNameFromCode,
                                               &vorl::metaSystemNameCode> {};
using incrementalMetaSystemName = Incremental<vorl::MetaSystemName>;

// A dependency kind: CBOR true for TargetDep, false for BuildDep; no tag.
template <> struct Incremental<vorl::DepType> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    using B = typename V::Result;
    return getCborBool([cb = v.callback](bool b) -> Step<B> {
      return cb(b ? vorl::DepType::TargetDep : vorl::DepType::BuildDep);
    });
  }
  static SimpleHylo<vorl::DepType, Unit> encodeIncremental(const ChunkConsumer& consume) {
    return {[consume](vorl::DepType d) { return encodeCborBool(consume, d == vorl::DepType::TargetDep); }};
  }
};
using incrementalDepType = Incremental<vorl::DepType>;

// Records, each through its generic shape with the default tag settings. The instances the plan
// model uses are compiled codecs (PlanHylo.hpp); these are for any other parameters.
using incrementalComponentID = Incremental<vorl::ComponentID>;

template <class S>
struct Incremental<vorl::PackageID<S>> : GenericIncremental<vorl::PackageID<S>> {};
template <class S>
using incrementalPackageID = Incremental<vorl::PackageID<S>>;

template <class R>
struct Incremental<vorl::PathFrom<R>> : GenericIncremental<vorl::PathFrom<R>> {};
template <class R>
using incrementalPathFrom = Incremental<vorl::PathFrom<R>>;

template <class K, class V, class C>
struct Incremental<vorl::DefaultMap<K, V, C>> : GenericIncremental<vorl::DefaultMap<K, V, C>> {};
template <class K, class V, class C = std::less<K>>
using incrementalDefaultMap = Incremental<vorl::DefaultMap<K, V, C>>;

using incrementalEnvString = Incremental<vorl::EnvString>;

using incrementalCommandLimits = Incremental<vorl::CommandLimits>;

// Metadata: a tag 6 + alternative index before each alternative's field (a compiled codec);
// nested values go through this same codec.
using incrementalPlanMeta = Incremental<vorl::PlanMeta>;

}  // namespace zarn::codec
