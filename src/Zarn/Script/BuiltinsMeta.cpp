/*
 * Reads script values as `PlanMeta` through one choice of patterns that refers to itself, and
 * builds script values from `PlanMeta` by a recursive visit. The nested pattern asks for the whole
 * pattern again only while matching, after that constant has been built. In the other direction
 * the entire value is made at once except for stored plans: each becomes a thunk holding the
 * environment and the id, and forcing it runs loadMetaPlan against the store.
 */
#include "src/Zarn/Script/BuiltinsMeta.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec/Exception.hpp"
#include "src/Realize/Client.hpp"
#include "src/Realize/ClientStore.hpp"
#include "src/Zarn/Script/TermRunner.hpp"

namespace zarn::script {

namespace {

// Lifts a function that has no way to fail into a pattern: index 1 of MatchResult is the match
// alternative, and R(...) widens a single kind such as MetaDict to the common result type.
template <class R, class A, class F>
TermPattern<R> always(F f, const TermPattern<A>& p) {
  return mapPattern<R, A>([f](const A& a) { return MatchResult<R>(std::in_place_index<1>, R(f(a))); }, p);
}

// The whole pattern again, for the values and elements of dictionaries and lists: looked up
// when matched, so that the constant can refer to itself.
TermPattern<PlanMeta> nestedMeta() {
  // Calling metaValuePattern() directly here would re-enter the initialisation of its own static;
  // the lambda puts the call off until a match runs.
  auto self = detail::pattern<PlanMeta>(PatternNode::JoinPattern{
      anyTerm().node(), [](const std::any&) { return metaValuePattern().node(); }});
  return namedPattern("<meta>", self);
}

TermPattern<PlanMeta> makeMetaValuePattern() {
  using Map = std::map<std::string, PlanMeta>;
  using Bytes = AtomResult<AtomPattern::ByteStringPattern>;
  using PlanPair = AtomResult<AtomPattern::PlanPattern>;
  const TermPattern<PlanMeta> nested = nestedMeta();
  auto truth = [](bool b) { return replacePattern(b, anyTerm()); };
  // Of a plan value only the id, the first half of the pair, goes into the metadata; the plan
  // itself is dropped.
  return choicePattern<PlanMeta>({
      always<PlanMeta>([](const Map& m) { return vorl::MetaDict{m}; }, dictPattern(nested)),
      always<PlanMeta>([](const std::vector<PlanMeta>& xs) { return vorl::MetaList{xs}; }, listPattern(nested)),
      always<PlanMeta>([](const std::string& t) { return vorl::MetaString{t}; }, atomPattern<AtomPattern::StringPattern>()),
      always<PlanMeta>([](const Bytes& b) { return vorl::MetaByteString{b}; }, atomPattern<AtomPattern::ByteStringPattern>()),
      always<PlanMeta>([](const std::int64_t& n) { return vorl::MetaNumber{n}; }, atomPattern<AtomPattern::IntPattern>()),
      always<PlanMeta>([](const PlanPair& p) { return vorl::MetaPlan{p.first}; }, atomPattern<AtomPattern::PlanPattern>()),
      always<PlanMeta>([](const MetaID& id) { return vorl::MetaRef{id}; }, atomPattern<AtomPattern::MetaIDPattern>()),
      always<PlanMeta>([](const bool& b) { return vorl::MetaBool{b}; },
                       taggedPattern<bool>({{"False", truth(false)}, {"True", truth(true)}})),
  });
}

}  // namespace

const TermPattern<PlanMeta>& metaValuePattern() {
  static const TermPattern<PlanMeta> p = makeMetaValuePattern();
  return p;
}

Term loadMetaPlan(const Env& env, const PlanID& id) {
  // Checked when a plan is forced, not when the metadata is converted, so metadata naming plans
  // can still be converted without a store.
  if (!env.envRealizeConfig() || !env.envRealizeConfig()->rcStore)
    throw codec::MessageException("no store to load plan " + vorl::encodeBase64Text(id.digest) + " from");
  auto plan = std::make_shared<const Plan>(realize::getStoredPlan(*env.envRealizeConfig()->rcStore, id));
  return atomTerm(Atom{Atom::Pl{{id, std::move(plan)}}});
}

Term metaToTerm(const Env& env, const PlanMeta& meta) {
  // Runs once per nesting level, before going deeper, so that overly deep metadata ends in
  // EvaluationTooDeep instead of exhausting the stack.
  guardNesting();
  return std::visit(
      [&](const auto& m) -> Term {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, vorl::MetaDict>) {
          std::map<std::string, Term> out;
          // The source map yields its keys in ascending order, so the end is the right hint for
          // each insertion.
          for (const auto& [k, v] : m.metaDict) out.emplace_hint(out.end(), k, metaToTerm(env, v));
          return plainTerm(TermNode::Dict{std::move(out)});
        } else if constexpr (std::is_same_v<M, vorl::MetaList>) {
          std::vector<Term> out;
          out.reserve(m.metaList.size());
          for (const PlanMeta& x : m.metaList) out.push_back(metaToTerm(env, x));
          return plainTerm(TermNode::List{std::move(out)});
        } else if constexpr (std::is_same_v<M, vorl::MetaString>) {
          return atomTerm(Atom{Atom::S{m.metaString}});
        } else if constexpr (std::is_same_v<M, vorl::MetaNumber>) {
          return atomTerm(Atom{Atom::I{m.metaNumber}});
        } else if constexpr (std::is_same_v<M, vorl::MetaBool>) {
          return plainTerm(TermNode::Tagged{m.metaBool ? "True" : "False", {}});
        } else if constexpr (std::is_same_v<M, vorl::MetaPlan>) {
          PlanID id = m.metaPlan;
          // The environment and id are captured by value because the thunk may be forced long
          // after this call has returned.
          Term deferred = plainTerm(TermNode::TThunk{{RawString("<plan>"), [env, id] { return loadMetaPlan(env, id); }}});
          return plainTerm(TermNode::Tagged{"Plan", {std::move(deferred)}});
        } else if constexpr (std::is_same_v<M, vorl::MetaRef>) {
          return atomTerm(Atom{Atom::StandaloneMeta{m.metaRef}});
        } else {
          // Byte strings are the one kind left. A kind added to PlanMeta without its own branch
          // would land here and fail to compile.
          return atomTerm(Atom{Atom::BS{m.metaByteString}});
        }
      },
      meta.value);
}

}  // namespace zarn::script
