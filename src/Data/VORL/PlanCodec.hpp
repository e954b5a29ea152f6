// The plan codecs: how environment values, builds, metadata and whole plans are visited, written
// and read. Every plan type has exactly one CBOR form, so the identifiers (PlanID, MetaID) that
// are digests of these bytes are fixed by this module.
//
// ORDER: the field and alternative lists (PlanHylo.hpp) fix the bytes of every plan and so every
// digest. A plan is tag 800 then [build, meta]; a build, an environment value and a metadata value start
// with tag 6 + the alternative index; a record is one definite array of its fields, one field is
// written bare; lists are indefinite, maps definite in ascending key order.
//
// This header declares compiled entry points only: the codecs themselves are compiled once, in
// the plan codec units (PlanCodec*.cpp), and no includer instantiates them again.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/GetT.hpp"
#include "codec/Hylo.hpp"
#include "codec/Incremental.hpp"
#include "src/Data/VORL/Plan.hpp"
#include "src/Data/VORL/PlanHylo.hpp"

namespace zarn::vorl {

// ---- Layer views under their own names -----------------------------------------------------------

using textListHylo = codec::HasHylo<std::vector<std::string>>;
using hasHyloComponentID = codec::HasHylo<ComponentID>;
using hasHyloComponentPath = codec::HasHylo<PathFrom<ComponentID>>;
using hasHyloMetaPackageID = codec::HasHylo<PackageID<MetaSystemName>>;
template <class R> using hasHyloPathFrom = codec::HasHylo<PathFrom<R>>;
template <class S> using hasHyloPackageID = codec::HasHylo<PackageID<S>>;
using metaDictHylo = codec::HasHylo<std::map<std::string, PlanMeta>>;
using metaListHylo = codec::HasHylo<std::vector<PlanMeta>>;
using envValueHylo = codec::HasHylo<EnvValue>;
using buildHylo = codec::HasHylo<Build>;
using planMetaHylo = codec::HasHylo<PlanMeta>;
using planHylo = codec::HasHylo<Plan>;

// The walk of an identifier through its view (digest step, then the field-value, field,
// constructor, type and outer continuations): what a traversal runs for a field that holds one.
template <class V> codec::Step<typename V::Result> planIdHyloStep(V visitor, const PlanID& id) {
  return codec::runHylo(std::move(visitor), id);
}
template <class V> codec::Step<typename V::Result> metaIdHyloStep(V visitor, const MetaID& id) {
  return codec::runHylo(std::move(visitor), id);
}
template <class V> codec::Step<typename V::Result> sourceIdHyloStep(V visitor, const SourceID& id) {
  return codec::runHylo(std::move(visitor), id);
}

// The walk of a package identifier (system, plan, name) and its rebuilding visitor.
template <class S, class V>
codec::Step<typename V::Result> productFieldHylo(V visitor, const PackageID<S>& p) {
  return codec::runHylo(std::move(visitor), p);
}
template <class S> codec::DefaultHylo<PackageID<S>, PackageID<S>> packageIdGenericHylo() {
  return codec::buildHylo<PackageID<S>>();
}

// The walk of a metadata value: the alternative's side of each choice, its begin step, then its
// field through the field's own view, then the continuations innermost first.
template <class V> codec::Step<typename V::Result> hyloPlanMetaM(V visitor, const PlanMeta& m) {
  return codec::runHylo(std::move(visitor), m);
}

// ---- Entry points ------------------------------------------------------------------------------

// An encoder: the visitor that, walked over a value, hands the value's bytes to the consumer.
// A decoder: the parser that reads one value and drives the given visitor with it (the
// rebuilding visitor buildHylo<T>() to obtain the value), leaving the bytes after it unread.
// Each runs the type's one compiled codec.

codec::DefaultHylo<PlanID, codec::Unit> planIdEncoderFor(const codec::ChunkConsumer& c);
codec::DefaultHylo<SourceID, codec::Unit> sourceIdEncoderFor(const codec::ChunkConsumer& c);
codec::DefaultHylo<MetaID, codec::Unit> metaIdEncoderFor(const codec::ChunkConsumer& c);
codec::DefaultHylo<ComponentID, codec::Unit> componentIdEncoderFor(const codec::ChunkConsumer& c);
// The package identifier's encoder for a system type S: SystemName (install requests,
// progress) or MetaSystemName (package references in plans).
template <class S>
codec::DefaultHylo<PackageID<S>, codec::Unit> packageIdEncoderFor(const codec::ChunkConsumer& c) {
  return codec::encodeIncremental<PackageID<S>>(c);
}
codec::DefaultHylo<PathFrom<ComponentID>, codec::Unit> pathFromEncoderFor(const codec::ChunkConsumer& c);
codec::DefaultHylo<EnvString, codec::Unit> envStringEncoderFor(const codec::ChunkConsumer& c);
codec::DefaultHylo<EnvValue, codec::Unit> envValueEncoderFor(const codec::ChunkConsumer& c);
codec::DefaultHylo<Build, codec::Unit> buildEncoderFor(const codec::ChunkConsumer& c);
codec::DefaultHylo<PlanMeta, codec::Unit> planMetaEncoderFor(const codec::ChunkConsumer& c);
codec::DefaultHylo<Plan, codec::Unit> planEncoder(const codec::ChunkConsumer& c);

template <class V> codec::GetT<typename V::Result> planIdDecoderFor(const V& visitor) {
  return codec::decodeIncremental<PlanID>(visitor);
}
template <class V> codec::GetT<typename V::Result> sourceIdDecoderFor(const V& visitor) {
  return codec::decodeIncremental<SourceID>(visitor);
}
template <class V> codec::GetT<typename V::Result> metaIdDecoderFor(const V& visitor) {
  return codec::decodeIncremental<MetaID>(visitor);
}
template <class V> codec::GetT<typename V::Result> componentIdDecoderFor(const V& visitor) {
  return codec::decodeIncremental<ComponentID>(visitor);
}
// V is the visitor of PackageID<S> for the system type S.
template <class S, class V> codec::GetT<typename V::Result> packageIdDecoderFor(const V& visitor) {
  return codec::decodeIncremental<PackageID<S>>(visitor);
}
template <class V> codec::GetT<typename V::Result> pathFromDecoderFor(const V& visitor) {
  return codec::decodeIncremental<PathFrom<ComponentID>>(visitor);
}
template <class V> codec::GetT<typename V::Result> envStringDecoderFor(const V& visitor) {
  return codec::decodeIncremental<EnvString>(visitor);
}
template <class V> codec::GetT<typename V::Result> envValueDecoderFor(const V& visitor) {
  return codec::decodeIncremental<EnvValue>(visitor);
}
template <class V> codec::GetT<typename V::Result> buildDecoderFor(const V& visitor) {
  return codec::decodeIncremental<Build>(visitor);
}
template <class V> codec::GetT<typename V::Result> planMetaDecoderFor(const V& visitor) {
  return codec::decodeIncremental<PlanMeta>(visitor);
}
template <class V> codec::GetT<typename V::Result> planDecoder(const V& visitor) {
  return codec::decodeIncremental<Plan>(visitor);
}

// The decoders that rebuild the value (the direct decoders of PlanDirect.hpp).
codec::GetT<EnvValue> envValueValueDecoder();
codec::GetT<Build> buildValueDecoder();
codec::GetT<PlanMeta> planMetaValueDecoder();
codec::GetT<Plan> planValueDecoder();

// The same decoders on the visitor path, driven by the rebuilding visitor: the reference that
// the direct decoders are checked against.
codec::GetT<EnvValue> envValueVisitorDecoder();
codec::GetT<Build> buildVisitorDecoder();
codec::GetT<PlanMeta> planMetaVisitorDecoder();
codec::GetT<Plan> planVisitorDecoder();

// The chunks the visitor encoders hand to their consumer, in order: the reference of the
// direct encoders behind encodePlan and the others (no nesting check).
std::vector<codec::Bytes> envValueVisitorChunks(const EnvValue& e);
std::vector<codec::Bytes> buildVisitorChunks(const Build& b);
std::vector<codec::Bytes> planMetaVisitorChunks(const PlanMeta& m);
std::vector<codec::Bytes> planVisitorChunks(const Plan& p);

// ---- Whole values ------------------------------------------------------------------------------

// Metadata nested deeper than the decoders accept is refused before a byte is written.
class PlanEncodeError : public codec::MessageException {
public:
  using codec::MessageException::MessageException;
};

// The nesting of a metadata value as the decoder counts it: 1 for a leaf; a dictionary or
// list one more than its deepest element's nesting plus one (1 when empty). Computed without
// recursion.
std::int64_t planMetaNesting(const PlanMeta& m);
// The deepest metadata nesting that a plan (and so a metadata value on its own) may have.
inline constexpr std::int64_t kMaxPlanMetaNesting = codec::kMaxNestingDepth - 1;

// The step that writes the value's bytes to the consumer; raises PlanEncodeError (at once,
// before any output) for metadata nested past kMaxPlanMetaNesting.
codec::Step<codec::Unit> encodePlan(const Plan& p, const codec::ChunkConsumer& c);
codec::Step<codec::Unit> encodePlanMeta(const PlanMeta& m, const codec::ChunkConsumer& c);
codec::Step<codec::Unit> encodeBuild(const Build& b, const codec::ChunkConsumer& c);
codec::Step<codec::Unit> encodeEnvValue(const EnvValue& e, const codec::ChunkConsumer& c);

// The encoding as one byte string (PlanEncodeError as above).
codec::Bytes planBytes(const Plan& p);
codec::Bytes planMetaBytes(const PlanMeta& m);
codec::Bytes buildBytes(const Build& b);
codec::Bytes envValueBytes(const EnvValue& e);

// The identifiers: SHA-256 of exactly the encoded bytes (for a plan, tag 800 included).
PlanID planIdOf(const Plan& p);
MetaID metaIdOf(const PlanMeta& m);

}  // namespace zarn::vorl
