/*
 * Supplies the values behind package conversion, path segments, the current directory, tags and
 * the context dictionary. Each builtin is a definition record, and the records differ in what
 * their value depends on: subPath shares one value, package and tag records carry their own, and
 * dotPath and context build theirs from the environment of each reference. Work is put off where
 * possible: container elements, path arguments and the context dictionary are looked at only when
 * a result needs them.
 */
#include "src/Zarn/Script/BuiltinsCore.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "src/Zarn/Script/BuiltinsCommon.hpp"
#include "src/Zarn/Script/TermEval.hpp"
#include "src/Zarn/Script/TermMemo.hpp"

namespace zarn::script {

namespace {

Term packageAtom(const Annotations& annotations, const MetaSystemName& system, const PlanID& plan, std::string name) {
  return atomTerm(Atom{Atom::Out{mkOutShowing(PackageID<MetaSystemName>{system, plan, std::move(name)})}}, annotations);
}

// The thunk holds copies of the system and the element, so it can run after the container it came
// from is gone. Nested containers are handled by the recursion this sets up, one level per
// forcing.
Term deferredPackage(const MetaSystemName& system, const Term& element) {
  return memoThunkTerm(Annotations{}, RawString("<!package _>"),
                       [system = system, element = element] { return convertToPackage(system, element); });
}

}  // namespace

Term convertToPackage(const MetaSystemName& system, const Term& value) {
  static const ErrorShape invalid{ErrorShape::CustomError{kInvalidPackage}};
  Term forced = forceTerm(value);
  const TermLayer& layer = forced.unMu();
  const Annotations& annotations = layer.attachVal;
  // An atom that is neither a plan nor a plan component returns from no branch here and drops to
  // the error at the end. A package atom is such an atom, so converting twice fails.
  if (const auto* atom = layer.attachNode.getIf<TermNode::Atom>()) {
    if (const auto* pl = std::get_if<Atom::Pl>(&atom->atom.v)) return packageAtom(annotations, system, pl->plan->label, "main");
    if (const auto* c = std::get_if<Atom::PlComponent>(&atom->atom.v))
      return packageAtom(annotations, system, c->component->label.plan, c->component->label.name);
  } else if (const auto* list = layer.attachNode.getIf<TermNode::List>()) {
    std::vector<Term> out;
    out.reserve(list->elems.size());
    for (const Term& x : list->elems) out.push_back(deferredPackage(system, x));
    return mkTerm(annotations, TermNode::List{std::move(out)});
  } else if (const auto* dict = layer.attachNode.getIf<TermNode::Dict>()) {
    std::vector<DictEntries::value_type> out;
    out.reserve(dict->entries.size());
    for (const auto& [key, x] : dict->entries) out.emplace_back(key, deferredPackage(system, x));
    // Entries are copied in the dictionary's own order with their keys untouched, which is the
    // order fromSorted relies on.
    return mkTerm(annotations, TermNode::Dict{DictEntries::fromSorted(std::move(out))});
  } else if (const auto* e = layer.attachNode.getIf<TermNode::Error>()) {
    return errorTerm(mkTermError(annotations, e->error));
  }
  return errorTerm(TermError{0, flattenTrace(annotations, {}), invalid});
}

BuiltinDef packageBuiltin(const MetaSystemName& system) {
  return ownValueBuiltin("package", [system] {
    return builtinFunction(RawString("<!package>"), [system](const Term& t) -> TermAction {
      return [system, t] { return convertToPackage(system, t); };
    });
  });
}

const BuiltinDef& subPathBuiltin() {
  static const BuiltinDef def = sharedValueBuiltin("subPath", [] {
    return builtinFunction(RawString("<!subpath>"), [](const Term& path) -> TermAction {
      return [path] {
        return builtinFunction(RawString("<!subpath _>"), [path](const Term& segment) -> TermAction {
          return [path, segment] {
            // Both arguments are matched only here, once the second has been applied and the
            // action runs. An unsuitable path therefore still yields a function after one
            // argument, and its error wins when both are unsuitable.
            auto p = matchPattern(atomPattern<AtomPattern::PathPattern>(), path)();
            if (p.index() == 0) return errorTerm(std::get<0>(std::move(p)));
            auto s = matchPattern(atomPattern<AtomPattern::StringPattern>(), segment)();
            if (s.index() == 0) return errorTerm(std::get<0>(std::move(s)));
            auto [root, components] = std::get<1>(std::move(p));
            components.push_back(std::get<1>(std::move(s)));
            return atomTerm(Atom{Atom::Path{std::move(root), std::move(components)}});
          };
        });
      };
    });
  });
  return def;
}

const BuiltinDef& dotPathBuiltin() {
  static const BuiltinDef def{RawString("builtin:dotPath"), [](const Env& env) {
    return atomTerm(Atom{Atom::Path{PathRoot{PathRoot::AbsolutePath{env.envCWD()}}, {}}});
  }};
  return def;
}

namespace {

// A tag's record reads the same tagged value in every environment.
struct TagValue {
  Term tagged;
  Term operator()(const Env&) const { return tagged; }
};

}  // namespace

BuiltinDef tagBuiltin(const std::string& name) {
  return BuiltinDef{RawString::lazy([name] { return fillName("builtin:tag:%s", name); }),
                    TagValue{plainTerm(TermNode::Tagged{name, {}})}};
}

const Term* tagBuiltinValue(const BuiltinDef& def) {
  // The record is recognised by the type of the callable it stores, not by its label. The pointer
  // leads into that callable, so it dangles once this record is destroyed or reassigned.
  const auto* tag = def.value.target<TagValue>();
  return tag ? &tag->tagged : nullptr;
}

const BuiltinDef& contextBuiltin() {
  static const BuiltinDef def{RawString("builtin:context"), [](const Env& env) {
    // The environment is copied into the lazy term, and its bindings are gathered only when the
    // dictionary is forced.
    return lazyTerm([env] { return TermLayer{Annotations{}, TermNode::Dict{visibleBindings(env)}}; });
  }};
  return def;
}

}  // namespace zarn::script
