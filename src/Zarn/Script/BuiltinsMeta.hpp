// Metadata as script values, both ways: metaValuePattern reads a script value as `PlanMeta`,
// metaToTerm turns `PlanMeta` into a script value.
//
//   PlanMeta          script value
//   MetaDict m        dictionary of the converted values
//   MetaList xs       list of the converted elements
//   MetaString t      text (a path rooted at an absolute path is read as its text)
//   MetaNumber n      integer
//   MetaBool b        tag "True" or "False" (read with any arguments, which are not looked at)
//   MetaPlan id       tag "Plan" holding a deferred plan value "<plan>" that loads the plan from
//                     the store each time it is forced (read back from a plan value: its id)
//   MetaRef id        metadata reference
//   MetaByteString b  byte string
#pragma once

#include "src/Data/VORL/Plan.hpp"
#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::script {

using vorl::PlanMeta;

// The metadata of a script value. Matching forces the value and every value and element of its
// dictionaries and lists, at every level. A value of none of the kinds above fails with the
// dictionary alternative's InvalidShape error (depth 0); a bad element fails with that element's
// error, deeper than the container's. Nested parts show as "<meta>".
const TermPattern<PlanMeta>& metaValuePattern();

// The script value of `meta`, built whole now (no annotations at any level); only the plans
// behind MetaPlan references are left to be loaded, through the store of `env`'s realize
// configuration, when forced. Reads nothing and cannot fail.
Term metaToTerm(const Env& env, const PlanMeta& meta);

// The plan value of the plan stored under `id` in the store of `env`, labelled with the id. Raises
// the store's failure (no such entry, content that does not match the id or does not decode).
Term loadMetaPlan(const Env& env, const PlanID& id);

}  // namespace zarn::script
