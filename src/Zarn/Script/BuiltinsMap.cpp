#include "src/Zarn/Script/BuiltinsMap.hpp"

#include <optional>

#include "src/Zarn/Script/BuiltinsCommon.hpp"
#include "src/Zarn/Script/TermEval.hpp"
#include "src/Zarn/Script/TermMemo.hpp"

namespace zarn::script {

const TermPattern<MapStructure>& mapStructurePattern() {
  static const TermPattern<MapStructure> p = withErrorPattern(
      altPattern(altPattern(listPattern(anyTerm()), dictPattern(anyTerm())), perSysPattern(anyTerm())),
      TermError{0, {}, ErrorShape{ErrorShape::CustomError{kNonMappableMessage}}});
  return p;
}

namespace {

// The element labels, each made once and shared by every element.
const RawString& listEltLabel() {
  static const RawString l(kMapListEltLabel);
  return l;
}
const RawString& dictEltLabel() {
  static const RawString l(kMapDictEltLabel);
  return l;
}
const RawString& perSysEltLabel() {
  static const RawString l(kMapPerSysEltLabel);
  return l;
}

}  // namespace

struct MappedFunction::Held {
  detail::SharedCount count;
  TermFun fn;
  // The elements of the list held with the function, if one is: its terms, or those read once
  // off a literal's elements (`read`).
  const std::vector<Term>* inputs = nullptr;
  std::optional<TermNode> list;
  std::vector<Term> read;
};

MappedFunction::MappedFunction(TermFun fn) : held_(new Held{{}, std::move(fn), nullptr, std::nullopt, {}}) {}
MappedFunction::MappedFunction(TermFun fn, TermNode list)
    : held_(new Held{{}, std::move(fn), nullptr, std::move(list), {}}) {
  const ListElems& elems = held_->list->getIf<TermNode::List>()->elems;
  if (const std::vector<Term>* terms = elems.terms()) {
    held_->inputs = terms;
  } else {
    held_->read = elems.toVector();
    held_->inputs = &held_->read;
  }
}
// The count refuses to wrap (std::length_error), as a wrapped one would free the function while
// elements still hold it.
MappedFunction::MappedFunction(const MappedFunction& o) : held_(o.held_) {
  if (held_) held_->count.acquire();
}
MappedFunction::~MappedFunction() {
  if (held_ && held_->count.release()) delete held_;
}
const TermFun& MappedFunction::operator*() const noexcept { return held_->fn; }
const Term& MappedFunction::input(std::size_t index) const noexcept { return (*held_->inputs)[index]; }

Term deferMapElement(const RawString& label, const MappedFunction& f, const Term& x) {
  // Whoever runs the element forces what it yields at once; forcing the call's deferred layers
  // here lets the element keep just the result, and lets those layers go.
  return memoThunkTerm(Annotations{}, label, [f = f, x = x] { return callTermFunForced(*f, x); });
}

Term deferListElement(const RawString& label, const MappedFunction& f, std::size_t index) {
  return memoThunkTerm(Annotations{}, label, [f = f, index] { return callTermFunForced(*f, f.input(index)); });
}

namespace {

Term mappedList(const MappedFunction& f, const std::vector<Term>& xs) {
  const RawString& label = listEltLabel();
  std::vector<Term> out;
  out.reserve(xs.size());
  for (const Term& x : xs) out.push_back(deferMapElement(label, f, x));
  return plainTerm(TermNode::List{std::move(out)});
}

}  // namespace

TermAction mapBuiltin(const std::pair<TermFun, MapStructure>& args) {
  return [args]() -> Term {
    // One copy of the function, shared by every element.
    const MappedFunction f(args.first);
    const MapStructure& s = args.second;
    if (s.index() == 1) {
      const RawString& label = perSysEltLabel();
      const DefaultMap<SystemName, Term>& in = std::get<1>(s);
      DefaultMap<SystemName, Term> out{deferMapElement(label, f, in.defaultMapVal), {}};
      for (const auto& [system, value] : in.defaultMapMap)
        out.defaultMapMap.emplace_hint(out.defaultMapMap.end(), system, deferMapElement(label, f, value));
      return plainTerm(TermNode::PerSystem{std::move(out)});
    }
    const auto& listOrDict = std::get<0>(s);
    if (listOrDict.index() == 1) {
      const RawString& label = dictEltLabel();
      std::vector<DictEntries::value_type> out;
      out.reserve(std::get<1>(listOrDict).size());
      for (const auto& [key, value] : std::get<1>(listOrDict)) out.emplace_back(key, deferMapElement(label, f, value));
      return plainTerm(TermNode::Dict{DictEntries::fromSorted(std::move(out))});
    }
    return mappedList(f, std::get<0>(listOrDict));
  };
}

namespace {

// The structure is taken as it is and forced here: a list is mapped without a match result per
// element; every other value goes through the structure pattern, which sees the same forced term.
TermAction mapAnyStructure(const std::pair<TermFun, Term>& args) {
  return [args]() -> Term {
    Term forced = forceTerm(args.second);
    if (const auto* list = forced.unMu().attachNode.getIf<TermNode::List>()) {
      // The elements read their inputs from the list, which they share with the function.
      const MappedFunction f(args.first, forced.unMu().attachNode);
      const RawString& label = listEltLabel();
      std::vector<Term> out;
      out.reserve(list->elems.size());
      for (std::size_t i = 0; i < list->elems.size(); ++i) out.push_back(deferListElement(label, f, i));
      return plainTerm(TermNode::List{std::move(out)});
    }
    MatchResult<MapStructure> s = matchAtOnce(mapStructurePattern(), forced);
    if (s.index() == 0) return errorTerm(std::get<0>(std::move(s)));
    return mapBuiltin({args.first, std::get<1>(std::move(s))})();
  };
}

}  // namespace

const BuiltinDef& mapBuiltinDef() {
  static const BuiltinDef d =
      sharedBuiltin<std::pair<TermFun, Term>>("map", stage2(funPattern(), stage1(anyTerm())), mapAnyStructure);
  return d;
}

}  // namespace zarn::script
