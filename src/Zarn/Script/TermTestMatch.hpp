// A small matcher for the tests of this folder: enough of matching values against patterns to
// exercise patterns, choices and display text before the evaluator's matcher exists.
#pragma once

#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermMemo.hpp"

namespace zarn::script::testing {

// Declared ahead because it and matchChain call each other. In a result, index 0 holds the error
// and index 1 the value.
MatchResult<std::any> standInMatch(const PatternRef& p, const Term& term);

// Carries an error out of a child: the depth grows by one per enclosing value, so a failure two
// lists down with depth 0 arrives with depth 2, and the enclosing annotations are joined to its
// trace.
inline TermError nested(const TermError& e, const Annotations& as) {
  return TermError{e.depth + 1, flattenTrace(as, e.trace), e.shape};
}

// Picks the alternative by position, as the callers test index() rather than types.
inline MatchResult<std::any> fail(TermError e) { return MatchResult<std::any>(std::in_place_index<0>, std::move(e)); }
inline MatchResult<std::any> ok(std::any a) { return MatchResult<std::any>(std::in_place_index<1>, std::move(a)); }

inline MatchResult<std::any> matchAtom(AtomPattern kind, const Atom& atom, const Annotations& as) {
  auto wrong = [&] { return fail(TermError{0, flattenTrace(as, {}), ErrorShape{ErrorShape::InvalidAtomShape{kind}}}); };
  switch (kind) {
    case AtomPattern::StringPattern:
      if (auto* s = std::get_if<Atom::S>(&atom.v)) return ok(s->text);
      if (auto* p = std::get_if<Atom::Path>(&atom.v))
        if (auto* r = std::get_if<PathRoot::AbsolutePath>(&p->root.v)) {
          // An absolute path also counts as text: root "/src" with components "lib" and "a.c"
          // yields "/src/lib/a.c". Paths with another root are refused.
          std::string t = r->path;
          for (const auto& c : p->components) t += "/" + c;
          return ok(t);
        }
      return wrong();
    case AtomPattern::IntPattern:
      if (auto* i = std::get_if<Atom::I>(&atom.v)) return ok(i->value);
      return wrong();
    case AtomPattern::PlanPattern:
      if (auto* p = std::get_if<Atom::Pl>(&atom.v)) return ok(AtomResult<AtomPattern::PlanPattern>(p->plan.label, p->plan.value));
      return wrong();
    case AtomPattern::MetaIDPattern:
      if (auto* m = std::get_if<Atom::StandaloneMeta>(&atom.v)) return ok(m->meta);
      return wrong();
    case AtomPattern::AnyAtom:
      return ok(atom);
    default:
      return wrong();
  }
}

// Matches a field chain against the fields left in `fields`, consuming those it names.
inline MatchResult<std::any> matchChain(const StructRef& c, std::map<std::string, Term>& fields, const Annotations& as) {
  if (auto* f = std::get_if<StructNode::Field>(&c->v)) {
    // The outermost link holds the last field: take it out, then match the rest of the chain
    // against the fields that remain, so that NilPattern sees only the leftovers.
    auto [old, left] = lookupFieldText(f->name, dropEntry<Term>, fields);
    if (!old) {
      // Lists the fields still left, not all that were given: for a chain of a then b matched on
      // fields b and c, b is taken first and the error about a names c alone.
      std::vector<std::string> names;
      for (auto& e : fields) names.push_back(e.first);
      return fail(TermError{0, {}, ErrorShape{ErrorShape::NotAField{f->name, names}}});
    }
    fields = std::move(left);
    // This field is matched before the rest, so when several fields are bad, the error reported is
    // that of the one added last to the chain.
    auto r = standInMatch(f->pattern, *old);
    if (r.index() == 0) return r;
    auto rest = matchChain(f->rest, fields, as);
    if (rest.index() == 0) return rest;
    // The rest goes first in the pair, which rebuilds the nesting in which the chain was composed.
    return ok(f->pair(std::get<1>(rest), std::get<1>(r)));
  }
  if (auto* f = std::get_if<StructNode::OptField>(&c->v)) {
    auto [old, left] = lookupFieldText(f->name, dropEntry<Term>, fields);
    std::any value;
    if (old) {
      fields = std::move(left);
      auto r = standInMatch(f->pattern, *old);
      if (r.index() == 0) return r;
      value = std::get<1>(r);
    }
    auto rest = matchChain(f->rest, fields, as);
    if (rest.index() == 0) return rest;
    // The fallback runs when the field is absent and the rest of the chain has matched, not
    // earlier.
    return ok(f->pair(std::get<1>(rest), old ? value : f->fallback()));
  }
  if (auto* w = std::get_if<StructNode::WholePattern>(&c->v)) {
    // Takes whatever the outer links left over as one dictionary without annotations.
    auto r = standInMatch(w->pattern, plainTerm(TermNode::Dict{fields}));
    fields.clear();
    return r;
  }
  // The end of the chain accepts no leftovers; an unclaimed field fails the match.
  if (!fields.empty()) {
    std::vector<std::string> names;
    for (auto& e : fields) names.push_back(e.first);
    return fail(TermError{0, {}, ErrorShape{ErrorShape::ExcessStructFields{names}}});
  }
  return ok(Unit{});
}

inline MatchResult<std::any> standInMatch(const PatternRef& p, const Term& term) {
  const auto& v = p->v;
  if (auto* a = std::get_if<PatternNode::Alt>(&v)) {
    // The right side is tried just when the left has failed, so the left wins if both would match.
    auto l = standInMatch(a->left, term);
    if (l.index() == 1) return ok(a->inLeft(std::get<1>(l)));
    auto r = standInMatch(a->right, term);
    if (r.index() == 1) return ok(a->inRight(std::get<1>(r)));
    return fail(deeperError(std::get<0>(l), std::get<0>(r)));
  }
  if (auto* w = std::get_if<PatternNode::WithError>(&v)) {
    auto r = standInMatch(w->inner, term);
    if (r.index() == 1) return r;
    const TermError& e = std::get<0>(r);
    // Replaces the shape but keeps depth and trace, so a surrounding alternative can still compare
    // how deep the failure lay.
    return fail(TermError{e.depth, e.trace, w->error.shape});
  }
  if (auto* n = std::get_if<PatternNode::NamedPattern>(&v)) return standInMatch(n->inner, term);
  if (auto* m = std::get_if<PatternNode::MapPattern>(&v)) {
    auto r = standInMatch(m->inner, term);
    if (r.index() == 0) return r;
    // The function returns a match result itself and may thus turn a successful inner match into a
    // failure.
    return m->fn(std::get<1>(r));
  }
  if (auto* j = std::get_if<PatternNode::JoinPattern>(&v)) {
    auto r = standInMatch(j->outer, term);
    if (r.index() == 0) return r;
    // The pattern obtained from the outer match is applied to the same term again, not to a part
    // of it.
    return standInMatch(j->inner(std::get<1>(r)), term);
  }
  // Must stand before the forcing below: a deferred term is handed on as it is, and an error term
  // is accepted as a value.
  if (std::holds_alternative<PatternNode::AnyTerm>(v)) return ok(term);

  // The local copy keeps the forced term alive for the two references taken into it.
  Term t = forceTerm(term);
  const Annotations& as = t.unMu().attachVal;
  const TermNode& node = t.unMu().attachNode;
  // Checked ahead of the node patterns, so an error term fails with its own error, not as a wrong
  // shape, even for EvalTerm.
  if (auto* e = node.getIf<TermNode::Error>()) return fail(mkTermError(as, e->error));
  auto invalid = [&] { return fail(TermError{0, flattenTrace(as, {}), ErrorShape{ErrorShape::InvalidShape{SomePattern{p}}}}); };

  if (auto* f = std::get_if<PatternNode::FailPattern>(&v)) return fail(mkTermError(as, f->error));
  // Gives back the forced node without its annotations.
  if (std::holds_alternative<PatternNode::EvalTerm>(v)) return ok(plainTerm(node));
  if (std::holds_alternative<PatternNode::FunPattern>(v)) {
    if (auto* f = node.getIf<TermNode::Function>()) return ok(f->fn.value);
    return invalid();
  }
  if (std::holds_alternative<PatternNode::ActionPattern>(v)) {
    if (auto* a = node.getIf<TermNode::Action>()) return ok(a->action.value);
    return invalid();
  }
  if (auto* l = std::get_if<PatternNode::ListPattern>(&v)) {
    auto* list = node.getIf<TermNode::List>();
    if (!list) return invalid();
    std::vector<std::any> xs;
    for (const Term& x : list->elems) {
      auto r = standInMatch(l->elem, x);
      // The first failing element ends the match; later ones are not looked at.
      if (r.index() == 0) return fail(nested(std::get<0>(r), as));
      xs.push_back(std::get<1>(r));
    }
    return ok(l->build(std::move(xs)));
  }
  if (auto* d = std::get_if<PatternNode::DictPattern>(&v)) {
    auto* dict = node.getIf<TermNode::Dict>();
    if (!dict) return invalid();
    std::map<std::string, std::any> xs;
    for (const auto& [k, x] : dict->entries) {
      auto r = standInMatch(d->value, x);
      if (r.index() == 0) return fail(nested(std::get<0>(r), as));
      xs.emplace(k, std::get<1>(r));
    }
    return ok(d->build(std::move(xs)));
  }
  if (auto* s = std::get_if<PatternNode::SomeTaggedPattern>(&v)) {
    auto* tagged = node.getIf<TermNode::Tagged>();
    if (!tagged) return invalid();
    std::vector<std::any> xs;
    for (const Term& x : tagged->args) {
      auto r = standInMatch(s->arg, x);
      if (r.index() == 0) return fail(mkTermError(as, std::get<0>(r)));
      xs.push_back(std::get<1>(r));
    }
    return ok(s->build(tagged->tag, std::move(xs)));
  }
  if (auto* s = std::get_if<PatternNode::StructPattern>(&v)) {
    auto* dict = node.getIf<TermNode::Dict>();
    if (!dict) return invalid();
    // A copy, because matchChain removes the fields it consumes and the term's own entries must
    // stay whole.
    std::map<std::string, Term> fields = dict->entries;
    auto r = matchChain(s->chain, fields, as);
    if (r.index() == 0) return fail(nested(std::get<0>(r), as));
    return r;
  }
  if (auto* a = std::get_if<PatternNode::AtomPattern>(&v)) {
    auto* atom = node.getIf<TermNode::Atom>();
    if (!atom) return invalid();
    return matchAtom(a->kind, atom->atom, as);
  }
  return invalid();
}

template <class R>
MatchResult<R> standInMatch(const TermPattern<R>& p, const Term& term) {
  auto r = standInMatch(p.node(), term);
  if (r.index() == 0) return MatchResult<R>(std::in_place_index<0>, std::get<0>(r));
  // The cast needs the stored type to be exactly R; anything else, even a convertible type, throws
  // std::bad_any_cast.
  return MatchResult<R>(std::in_place_index<1>, std::any_cast<R>(std::get<1>(r)));
}

}  // namespace zarn::script::testing
