// How the visitor framework walks the plan model: generic representations of the records and
// variants, the leaf types visited in one piece, and which types have compiled codecs (their
// visitor operations, decoder and encoder are compiled once, in the plan codec units, and
// called from everywhere else; see codec/Compiled.hpp).
//
// ORDER: the member lists below are the field order of each record and the alternative order of
// each variant as the encoding writes them; they fix plan digests. Never reorder.
#pragma once

#include <cstdint>

#include "codec/Compiled.hpp"
#include "codec/Generic.hpp"
#include "codec/Hylo.hpp"
#include "codec/HyloLeaf.hpp"
#include "codec/HyloList.hpp"
#include "codec/HyloMap.hpp"
#include "codec/HyloText.hpp"
#include "codec/Incremental.hpp"
#include "src/Data/VORL/Plan.hpp"

namespace zarn::codec {

// Leaves: a digest (its 32 bytes), a system name (its code), a dependency kind (a boolean).
template <> struct HasHylo<vorl::Sha2_256> : SimpleHasHylo<vorl::Sha2_256> {};
template <> struct HasHylo<vorl::SystemName> : SimpleHasHylo<vorl::SystemName> {};
template <> struct HasHylo<vorl::MetaSystemName> : SimpleHasHylo<vorl::MetaSystemName> {};
template <> struct HasHylo<vorl::DepType> : SimpleHasHylo<vorl::DepType> {};

// Identifiers: one constructor, one field (the digest).
template <class Kind>
struct Generic<vorl::DigestID<Kind>> : Record<vorl::DigestID<Kind>, &vorl::DigestID<Kind>::digest> {};

template <> struct Generic<vorl::ComponentID>
    : Record<vorl::ComponentID, &vorl::ComponentID::plan, &vorl::ComponentID::name> {};

template <class S>
struct Generic<vorl::PackageID<S>>
    : Record<vorl::PackageID<S>, &vorl::PackageID<S>::system, &vorl::PackageID<S>::plan,
             &vorl::PackageID<S>::name> {};

template <class R>
struct Generic<vorl::PathFrom<R>>
    : Record<vorl::PathFrom<R>, &vorl::PathFrom<R>::root, &vorl::PathFrom<R>::components> {};

template <class K, class V, class C>
struct Generic<vorl::DefaultMap<K, V, C>>
    : Record<vorl::DefaultMap<K, V, C>, &vorl::DefaultMap<K, V, C>::defaultMapVal,
             &vorl::DefaultMap<K, V, C>::defaultMapMap> {};

template <> struct Generic<vorl::EnvString>
    : Record<vorl::EnvString, &vorl::EnvString::envStringIsFile, &vorl::EnvString::envStringText> {};

template <> struct Generic<vorl::CommandLimits>
    : Record<vorl::CommandLimits, &vorl::CommandLimits::limitsMemory,
             &vorl::CommandLimits::limitsExtraPaths> {};

// Metadata: eight constructors of one field each.
template <> struct Generic<vorl::MetaDict> : Record<vorl::MetaDict, &vorl::MetaDict::metaDict> {};
template <> struct Generic<vorl::MetaList> : Record<vorl::MetaList, &vorl::MetaList::metaList> {};
template <> struct Generic<vorl::MetaString> : Record<vorl::MetaString, &vorl::MetaString::metaString> {};
template <> struct Generic<vorl::MetaNumber> : Record<vorl::MetaNumber, &vorl::MetaNumber::metaNumber> {};
template <> struct Generic<vorl::MetaBool> : Record<vorl::MetaBool, &vorl::MetaBool::metaBool> {};
template <> struct Generic<vorl::MetaPlan> : Record<vorl::MetaPlan, &vorl::MetaPlan::metaPlan> {};
template <> struct Generic<vorl::MetaRef> : Record<vorl::MetaRef, &vorl::MetaRef::metaRef> {};
template <> struct Generic<vorl::MetaByteString>
    : Record<vorl::MetaByteString, &vorl::MetaByteString::metaByteString> {};
template <> struct Generic<vorl::PlanMeta> : WrappedVariant<vorl::PlanMeta, &vorl::PlanMeta::value> {};

// Builds, environment values and plans.
template <> struct Generic<vorl::Dependencies>
    : Record<vorl::Dependencies, &vorl::Dependencies::depType, &vorl::Dependencies::depPackages> {};
template <> struct Generic<vorl::VarValue> : Record<vorl::VarValue, &vorl::VarValue::varValue> {};
// ORDER: Dependencies (tag 6), VarValue (tag 7).
template <> struct Generic<vorl::EnvValue> : Variant<vorl::EnvValue> {};

// Five fields, grouped (path, args) * (components, (env, limits)).
template <> struct Generic<vorl::CommandBuild>
    : Record<vorl::CommandBuild, &vorl::CommandBuild::builderPath, &vorl::CommandBuild::builderArgs,
             &vorl::CommandBuild::builderComponents, &vorl::CommandBuild::builderEnv,
             &vorl::CommandBuild::builderLimits> {};
template <> struct Generic<vorl::SourceBuild>
    : Record<vorl::SourceBuild, &vorl::SourceBuild::sourceComponents> {};
template <> struct Generic<vorl::IndirectBuild>
    : Record<vorl::IndirectBuild, &vorl::IndirectBuild::indirectComponent> {};
// ORDER: CommandBuild (tag 6), SourceBuild (tag 7), IndirectBuild (tag 8).
template <> struct Generic<vorl::Build> : Variant<vorl::Build> {};

template <> struct Generic<vorl::Plan>
    : Record<vorl::Plan, &vorl::Plan::planBuild, &vorl::Plan::planMeta> {};

// A plan is always tagged, and its tag is 800 whatever the index; any other tag is refused when
// read, so that a plan that decodes has the bytes its identifier is the digest of.
struct PlanTags : IncrementalDefaults {
  static constexpr std::int64_t tagOffsetEncode(std::int64_t) { return 800; }
  static constexpr std::int64_t tagOffsetDecode(std::int64_t) { return 0; }
  static constexpr bool alwaysTagged() { return true; }
};

// ---- Compiled codecs ------------------------------------------------------------------------
// Every type that is a field of another gets its own compiled codec, so that no unit
// instantiates the tree of types below a field. (The records that are alternatives of a
// variant are part of the variant's representation and compiled with it.) Each is compiled in
// one of the plan codec units, PlanCodec*.cpp; the largest are split by operation.
ZARN_COMPILED_CODEC(vorl::PlanID)
ZARN_COMPILED_CODEC(vorl::SourceID)
ZARN_COMPILED_CODEC(vorl::MetaID)
ZARN_COMPILED_CODEC(vorl::ComponentID)
ZARN_COMPILED_CODEC(vorl::PackageID<vorl::SystemName>)
ZARN_COMPILED_CODEC(vorl::PackageID<vorl::MetaSystemName>)
ZARN_COMPILED_CODEC(vorl::PathFrom<vorl::ComponentID>)
ZARN_COMPILED_CODEC(vorl::PackageRef)
ZARN_COMPILED_CODEC(vorl::PerSystem<vorl::EnvString>)
ZARN_COMPILED_CODEC(vorl::PerSystem<std::int64_t>)
ZARN_COMPILED_CODEC(vorl::PerSystem<vorl::SourceID>)
ZARN_COMPILED_CODEC(vorl::EnvString)
ZARN_COMPILED_CODEC(vorl::CommandLimits)
ZARN_COMPILED_CODEC(vorl::EnvValue)
ZARN_COMPILED_CODEC(vorl::Build)
ZARN_COMPILED_CODEC(vorl::PlanMeta)
ZARN_COMPILED_CODEC(vorl::Plan, PlanTags)

}  // namespace zarn::codec
