// How the visitor framework walks the plan model: generic representations of the records and
// variants, and the leaf types visited in one piece.
//
// ORDER: the member lists below are the field order of each record and the alternative order of
// each variant as the encoding writes them; they fix plan digests. Never reorder.
#pragma once

#include "codec/Generic.hpp"
#include "codec/Hylo.hpp"
#include "codec/HyloLeaf.hpp"
#include "codec/HyloList.hpp"
#include "codec/HyloMap.hpp"
#include "codec/HyloText.hpp"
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

}  // namespace zarn::codec
