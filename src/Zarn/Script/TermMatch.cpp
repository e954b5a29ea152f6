#include "src/Zarn/Script/TermMatch.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <typeinfo>
#include <optional>

#include "src/Zarn/Script/TermMemo.hpp"
#include "src/Zarn/Script/TermRunner.hpp"

namespace zarn::script {

namespace {

using AnyResult = MatchResult<std::any>;

// The forced form of the one term that the alternatives of a choice all look at. The term is
// forced by the first alternative that looks at its node, as it would be without the choice; the
// result is kept for the other alternatives only when every deferred layer was a memo cell, whose
// second run would yield the same term and run nothing.
struct Forcing {
  const Term& term;
  std::optional<Term> forced;

  Term force() {
    if (forced) return *forced;
    bool memo = true;
    Term t = term;
    while (const auto* thunk = t.unMu().attachNode.getIf<TermNode::TThunk>()) {
      if (!isMemoThunk(thunk->thunk.value)) memo = false;
      Term r = thunk->thunk.value();
      t = appendAnnotations(t, r);
    }
    if (memo) forced = t;
    return t;
  }
};

// A failure inside the matcher whose trace is not built yet: the error's trace is `pending`'s
// annotations followed by `error.trace`. The failures of alternatives are mostly dropped for one
// that matches, and only the depth decides between two failures, so the trace is built when the
// failure leaves the matcher.
struct Failure {
  TermError error;
  Annotations pending;
};
using Result = std::variant<Failure, std::any>;

Result matchWith(const PatternRef& p, Forcing& forcing);

TermError settle(Failure f) {
  if (!f.pending.empty()) f.error.trace = flattenTrace(f.pending, f.error.trace);
  return std::move(f.error);
}
AnyResult settled(Result r) {
  if (r.index() == 1) return AnyResult(std::in_place_index<1>, std::get<1>(std::move(r)));
  return AnyResult(std::in_place_index<0>, settle(std::get<0>(std::move(r))));
}

// The error tied to a value with these annotations (see mkTermError).
Result failed(const Annotations& annotations, TermError e) {
  return Result(std::in_place_index<0>, Failure{std::move(e), annotations});
}
// A failure already settled, taken as it is.
Result failed(TermError e) { return Result(std::in_place_index<0>, Failure{std::move(e), {}}); }
// The error one container level further out (see deepenError).
Result deepened(const Annotations& annotations, const TermError& e) {
  return failed(annotations, TermError{e.depth + 1, e.trace, e.shape});
}
Result matched(std::any a) { return Result(std::in_place_index<1>, std::move(a)); }
AnyResult settledFailure(TermError e) { return AnyResult(std::in_place_index<0>, std::move(e)); }
AnyResult settledMatch(std::any a) { return AnyResult(std::in_place_index<1>, std::move(a)); }
Result fromAny(AnyResult r) {
  if (r.index() == 1) return matched(std::get<1>(std::move(r)));
  return failed(std::get<0>(std::move(r)));
}

// A new error at depth 0 whose trace is the annotations.
Result fresh(const Annotations& annotations, ErrorShape shape) {
  return failed(annotations, TermError{0, {}, std::move(shape)});
}

Result matchAtomIn(AtomPattern kind, const Atom& atom, const Annotations& annotations);
AnyResult matchStructNode(const StructRef& chain, const TermNode& dictNode);
class RestFieldsCell;
const RestFieldsCell* pendingRest(const Term& t);
AnyResult matchStructRest(const StructRef& chain, const RestFieldsCell& rest);

template <class Values, class K = std::remove_cv_t<typename Values::value_type::first_type>>
MatchResult<std::map<K, std::any>> matchValues(const PatternRef& pattern, const Values& values) {
  using R = MatchResult<std::map<K, std::any>>;
  std::map<K, std::any> out;
  for (const auto& [key, value] : values) {
    AnyResult r = matchPatternNow(pattern, value);
    if (r.index() == 0) return R(std::in_place_index<0>, std::get<0>(std::move(r)));
    out.emplace_hint(out.end(), key, std::get<1>(std::move(r)));
  }
  return R(std::in_place_index<1>, std::move(out));
}

// The kinds that look at the node, after forcing.
Result matchForced(const PatternRef& p, const Term& forced) {
  const TermLayer& layer = forced.unMu();
  const Annotations& anns = layer.attachVal;
  const TermNode& node = layer.attachNode;
  if (const auto* e = node.getIf<TermNode::Error>()) return failed(anns, e->error);
  auto invalid = [&] { return fresh(anns, ErrorShape{ErrorShape::InvalidShape{SomePattern{p}}}); };

  return std::visit(
      [&](const auto& k) -> Result {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, PatternNode::FailPattern>) {
          return failed(anns, k.error);
        } else if constexpr (std::is_same_v<K, PatternNode::ListPattern>) {
          const auto* list = node.getIf<TermNode::List>();
          if (!list) return invalid();
          auto r = matchListElems(k.elem, list->elems);
          if (r.index() == 0) return deepened(anns, std::get<0>(r));
          return matched(k.build(std::get<1>(std::move(r))));
        } else if constexpr (std::is_same_v<K, PatternNode::DictPattern>) {
          const auto* dict = node.getIf<TermNode::Dict>();
          if (!dict) return invalid();
          auto r = matchDictValues(k.value, dict->entries);
          if (r.index() == 0) return deepened(anns, std::get<0>(r));
          return matched(k.build(std::get<1>(std::move(r))));
        } else if constexpr (std::is_same_v<K, PatternNode::PerSysPattern>) {
          const auto* ps = node.getIf<TermNode::PerSystem>();
          if (!ps) return invalid();
          AnyResult d = matchPatternNow(k.value, ps->values.defaultMapVal);
          if (d.index() == 0) return deepened(anns, std::get<0>(d));
          auto m = matchDictValues(k.value, ps->values.defaultMapMap);
          if (m.index() == 0) return deepened(anns, std::get<0>(m));
          return matched(k.build(DefaultMap<SystemName, std::any>{std::get<1>(std::move(d)), std::get<1>(std::move(m))}));
        } else if constexpr (std::is_same_v<K, PatternNode::TaggedPattern>) {
          const auto* tagged = node.getIf<TermNode::Tagged>();
          if (!tagged) return invalid();
          auto it = k.cases.find(tagged->tag);
          if (it == k.cases.end()) {
            std::vector<std::string> names;
            names.reserve(k.cases.size());
            for (const auto& c : k.cases) names.push_back(c.first);
            return fresh(anns, ErrorShape{ErrorShape::MissingCase{tagged->tag, std::move(names)}});
          }
          AnyResult r = matchPatternNow(it->second, plainTerm(TermNode::List{std::vector<Term>(tagged->args)}));
          if (r.index() == 0) return deepened(anns, std::get<0>(r));
          return matched(std::get<1>(std::move(r)));
        } else if constexpr (std::is_same_v<K, PatternNode::SomeTaggedPattern>) {
          const auto* tagged = node.getIf<TermNode::Tagged>();
          if (!tagged) return invalid();
          auto r = matchListElems(k.arg, tagged->args);
          if (r.index() == 0) return failed(anns, std::get<0>(r));
          return matched(k.build(tagged->tag, std::get<1>(std::move(r))));
        } else if constexpr (std::is_same_v<K, PatternNode::StructPattern>) {
          const auto* dict = node.getIf<TermNode::Dict>();
          if (!dict) return invalid();
          AnyResult r = matchStructNode(k.chain, node);
          if (r.index() == 0) return deepened(anns, std::get<0>(r));
          return matched(std::get<1>(std::move(r)));
        } else if constexpr (std::is_same_v<K, PatternNode::AtomPattern>) {
          const auto* atom = node.getIf<TermNode::Atom>();
          if (!atom) return invalid();
          return matchAtomIn(k.kind, atom->atom, anns);
        } else if constexpr (std::is_same_v<K, PatternNode::FunPattern>) {
          const auto* f = node.getIf<TermNode::Function>();
          if (!f) return invalid();
          return matched(f->fn.value);
        } else if constexpr (std::is_same_v<K, PatternNode::ActionPattern>) {
          const auto* a = node.getIf<TermNode::Action>();
          if (!a) return invalid();
          return matched(a->action.value);
        } else if constexpr (std::is_same_v<K, PatternNode::EvalTerm>) {
          return matched(plainTerm(node));
        } else {
          return invalid();  // the combinators never get here
        }
      },
      p->v);
}

}  // namespace

Trace traceOfTerm(const Annotations& annotations) { return flattenTrace(annotations, {}); }

TermError deepenError(const Annotations& annotations, const TermError& error) {
  return TermError{error.depth + 1, flattenTrace(annotations, error.trace), error.shape};
}

namespace {
template <class Items>
MatchResult<std::vector<std::any>> matchElems(const PatternRef& pattern, const Items& items) {
  using R = MatchResult<std::vector<std::any>>;
  std::vector<std::any> out;
  out.reserve(items.size());
  for (const Term& item : items) {
    AnyResult r = matchPatternNow(pattern, item);
    if (r.index() == 0) return R(std::in_place_index<0>, std::get<0>(std::move(r)));
    out.push_back(std::get<1>(std::move(r)));
  }
  return R(std::in_place_index<1>, std::move(out));
}
}  // namespace

MatchResult<std::vector<std::any>> matchListElems(const PatternRef& pattern, const std::vector<Term>& items) {
  return matchElems(pattern, items);
}
MatchResult<std::vector<std::any>> matchListElems(const PatternRef& pattern, const ListElems& items) {
  if (const std::vector<Term>* terms = items.terms()) return matchElems(pattern, *terms);
  return matchElems(pattern, items);
}

MatchResult<std::map<std::string, std::any>> matchDictValues(const PatternRef& pattern,
                                                             const std::map<std::string, Term>& values) {
  return matchValues(pattern, values);
}
MatchResult<std::map<std::string, std::any>> matchDictValues(const PatternRef& pattern, const DictEntries& values) {
  return matchValues(pattern, values);
}
MatchResult<std::map<SystemName, std::any>> matchDictValues(const PatternRef& pattern,
                                                            const std::map<SystemName, Term>& values) {
  return matchValues(pattern, values);
}

namespace {

using FieldIt = DictEntries::const_iterator;

// The fields of a dictionary but some, taken out by a struct chain, as one dictionary without
// annotations: the dictionary (shared) and the names taken out, the rest made only when its layer
// is first read. A struct chain that goes on with it (the next entry of a parameter pattern)
// reads it through the shared dictionary instead (see FieldsView), so that a chain of n entries
// takes n lookups, not n copies.
class RestFieldsCell final : public Term::Cell {
public:
  RestFieldsCell(TermNode dict, std::vector<std::string> gone) : dict_(std::move(dict)), gone_(std::move(gone)) {}
  const TermLayer& get() const override {
    std::call_once(once_, [this] {
      const DictEntries& all = dict_.getIf<TermNode::Dict>()->entries;
      std::vector<DictEntries::value_type> fields;
      fields.reserve(all.size() - std::min(all.size(), gone_.size()));
      for (const auto& entry : all)
        if (std::find(gone_.begin(), gone_.end(), entry.first) == gone_.end()) fields.push_back(entry);
      layer_.emplace(TermLayer{Annotations{}, TermNode::Dict{DictEntries::fromSorted(std::move(fields))}});
      made_.store(true, std::memory_order_release);
    });
    return *layer_;
  }
  const TermLayer* ready() const noexcept override {
    return made_.load(std::memory_order_acquire) ? &*layer_ : nullptr;
  }
  const TermNode& dict() const { return dict_; }
  const std::vector<std::string>& gone() const { return gone_; }

private:
  TermNode dict_;
  std::vector<std::string> gone_;
  mutable std::once_flag once_;
  mutable std::optional<TermLayer> layer_;
  mutable std::atomic<bool> made_{false};
};

// The cell of `t` where it is a RestFieldsCell whose layer is not made yet.
const RestFieldsCell* pendingRest(const Term& t) {
  const Term::Cell* c = t.deferredCell();
  if (!c || typeid(*c) != typeid(RestFieldsCell)) return nullptr;
  const auto* rest = static_cast<const RestFieldsCell*>(c);
  return rest->ready() ? nullptr : rest;
}

// The fields of a dictionary as a struct chain sees them while it takes its required fields out:
// the dictionary itself, shared, and the entries taken so far. Nothing is copied; the rest is
// made only where the chain's terminator asks for it as one dictionary.
struct FieldsView {
  const TermNode& node;  // a Dict node
  const DictEntries& all;
  std::vector<FieldIt> taken;

  bool isTaken(FieldIt it) const {
    for (const auto& t : taken)
      if (t == it) return true;
    return false;
  }
  // The value under `name` unless taken already; it is taken now.
  std::optional<Term> take(const std::string& name) {
    auto it = all.find(name);
    if (it == all.end() || isTaken(it)) return std::nullopt;
    taken.push_back(it);
    return it->second;
  }
  std::size_t restSize() const { return all.size() - taken.size(); }
  std::vector<std::string> restKeys() const {
    std::vector<std::string> keys;
    keys.reserve(restSize());
    for (auto it = all.begin(); it != all.end(); ++it)
      if (!isTaken(it)) keys.push_back(it->first);
    return keys;
  }
  // The fields not taken as one dictionary without annotations: the dictionary's own node while
  // nothing is taken, else a RestFieldsCell.
  Term rest() const {
    if (taken.empty()) return plainTerm(node);
    std::vector<std::string> gone;
    gone.reserve(taken.size());
    for (const auto& t : taken) gone.push_back(t->first);
    return Term(std::make_shared<const RestFieldsCell>(node, std::move(gone)));
  }
};

AnyResult matchStructIn(const StructRef& chain, FieldsView& fields) {
  guardNesting();
  return std::visit(
      [&](const auto& link) -> AnyResult {
        using L = std::decay_t<decltype(link)>;
        if constexpr (std::is_same_v<L, StructNode::Field>) {
          std::optional<Term> value = fields.take(link.name);
          if (!value)
            return settledFailure(TermError{0, {}, ErrorShape{ErrorShape::NotAField{link.name, fields.restKeys()}}});
          AnyResult inner = matchStructIn(link.rest, fields);
          if (inner.index() == 0) return inner;
          AnyResult x = matchPatternNow(link.pattern, *value);
          if (x.index() == 0) return x;
          return settledMatch(link.pair(std::get<1>(std::move(inner)), std::get<1>(std::move(x))));
        } else if constexpr (std::is_same_v<L, StructNode::OptField>) {
          std::optional<Term> value = fields.take(link.name);
          AnyResult inner = matchStructIn(link.rest, fields);
          if (inner.index() == 0) return inner;
          if (!value) return settledMatch(link.pair(std::get<1>(std::move(inner)), link.fallback()));
          AnyResult x = matchPatternNow(link.pattern, *value);
          if (x.index() == 0) return x;
          return settledMatch(link.pair(std::get<1>(std::move(inner)), std::get<1>(std::move(x))));
        } else if constexpr (std::is_same_v<L, StructNode::WholePattern>) {
          return matchPatternNow(link.pattern, fields.rest());
        } else {
          if (fields.restSize() != 0)
            return settledFailure(TermError{0, {}, ErrorShape{ErrorShape::ExcessStructFields{fields.restKeys()}}});
          return settledMatch(Unit{});
        }
      },
      chain->v);
}

AnyResult matchStructNode(const StructRef& chain, const TermNode& dictNode) {
  FieldsView view{dictNode, dictNode.getIf<TermNode::Dict>()->entries, {}};
  return matchStructIn(chain, view);
}

// matchStructNode on the fields a RestFieldsCell stands for, read through its dictionary.
AnyResult matchStructRest(const StructRef& chain, const RestFieldsCell& rest) {
  const auto& all = rest.dict().getIf<TermNode::Dict>()->entries;
  FieldsView view{rest.dict(), all, {}};
  view.taken.reserve(rest.gone().size() + 1);
  for (const std::string& g : rest.gone()) view.taken.push_back(all.find(g));
  return matchStructIn(chain, view);
}

}  // namespace

MatchResult<std::any> matchStruct(const StructRef& chain, std::map<std::string, Term> fields) {
  return matchStructNode(chain, TermNode(TermNode::Dict{DictEntries(std::move(fields))}));
}

namespace {

Result matchAtomIn(AtomPattern kind, const Atom& atom, const Annotations& annotations) {
  using AP = AtomPattern;
  const auto& a = atom.v;
  auto mainOf = [](const PlanID& plan) { return ComponentID{plan, "main"}; };
  switch (kind) {
    case AP::PackagePattern:
      if (const auto* o = std::get_if<Atom::Out>(&a)) return matched(o->out->value);
      if (const auto* p = std::get_if<Atom::Pl>(&a))
        return matched(PackageID<MetaSystemName>{vorl::DefaultSystem{}, p->plan->label, "main"});
      if (const auto* c = std::get_if<Atom::PlComponent>(&a))
        return matched(PackageID<MetaSystemName>{vorl::DefaultSystem{}, c->component->label.plan, c->component->label.name});
      break;
    case AP::SourcePattern:
      if (const auto* s = std::get_if<Atom::P>(&a)) return matched(s->source);
      break;
    case AP::PlanPattern:
      if (const auto* p = std::get_if<Atom::Pl>(&a)) return matched(AtomResult<AP::PlanPattern>(p->plan->label, p->plan->value));
      break;
    case AP::ComponentPattern:
      if (const auto* c = std::get_if<Atom::PlComponent>(&a))
        return matched(AtomResult<AP::ComponentPattern>(c->component->label, c->component->value));
      if (const auto* p = std::get_if<Atom::Pl>(&a))
        return matched(AtomResult<AP::ComponentPattern>(mainOf(p->plan->label), p->plan->value));
      break;
    case AP::IntPattern:
      if (const auto* i = std::get_if<Atom::I>(&a)) return matched(i->value);
      break;
    case AP::StringPattern:
      if (const auto* s = std::get_if<Atom::S>(&a)) return matched(s->text);
      if (const auto* path = std::get_if<Atom::Path>(&a))
        if (const auto* root = std::get_if<PathRoot::AbsolutePath>(&path->root->v)) {
          std::string text = root->path;
          for (const std::string& c : *path->components) text = vorl::appendPathComponent(text, c);
          return matched(std::move(text));
        }
      break;
    case AP::ByteStringPattern:
      if (const auto* b = std::get_if<Atom::BS>(&a)) return matched(b->bytes);
      break;
    case AP::MetaIDPattern:
      if (const auto* m = std::get_if<Atom::StandaloneMeta>(&a)) return matched(m->meta);
      break;
    case AP::PathPattern: {
      using R = AtomResult<AP::PathPattern>;
      if (const auto* path = std::get_if<Atom::Path>(&a)) return matched(R(*path->root, *path->components));
      if (const auto* s = std::get_if<Atom::S>(&a)) return matched(R(PathRoot{PathRoot::AbsolutePath{s->text}}, {}));
      if (const auto* p = std::get_if<Atom::Pl>(&a))
        return matched(R(PathRoot{PathRoot::ComponentRoot{mainOf(p->plan->label)}}, {}));
      if (const auto* c = std::get_if<Atom::PlComponent>(&a))
        return matched(R(PathRoot{PathRoot::ComponentRoot{c->component->label}}, {}));
      break;
    }
    case AP::AnyAtom:
      return matched(atom);
  }
  return fresh(annotations, ErrorShape{ErrorShape::InvalidAtomShape{kind}});
}

}  // namespace

MatchResult<std::any> matchAtomKind(AtomPattern kind, const Atom& atom, const Annotations& annotations) {
  return settled(matchAtomIn(kind, atom, annotations));
}

namespace {

struct Shortcut {
  const PatternNode* node;
  MatchShortcut match;
};
// Published once its fields are written; read on every match.
std::atomic<const Shortcut*> gShortcut{nullptr};

}  // namespace

void setMatchShortcut(const PatternNode* node, MatchShortcut shortcut) {
  // The previous record may still be read by another thread: it is kept.
  gShortcut.store(new Shortcut{node, shortcut}, std::memory_order_release);
}

MatchResult<std::any> matchPatternWalk(const PatternRef& p, const Term& term) {
  Forcing forcing{term, std::nullopt};
  return settled(matchWith(p, forcing));
}

MatchResult<std::any> matchPatternNow(const PatternRef& p, const Term& term) {
  if (const Shortcut* s = gShortcut.load(std::memory_order_acquire); s && s->node == p.get())
    if (std::optional<std::any> r = s->match(term)) return settledMatch(std::move(*r));
  return matchPatternWalk(p, term);
}

namespace {

Result matchWith(const PatternRef& p, Forcing& forcing) {
  guardNesting();
  const Term& term = forcing.term;
  return std::visit(
      [&](const auto& k) -> Result {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, PatternNode::AnyTerm>) {
          return matched(term);
        } else if constexpr (std::is_same_v<K, PatternNode::NamedPattern>) {
          return matchWith(k.inner, forcing);
        } else if constexpr (std::is_same_v<K, PatternNode::MapPattern>) {
          Result r = matchWith(k.inner, forcing);
          if (r.index() == 0) return r;
          return fromAny(k.fn(std::get<1>(r)));
        } else if constexpr (std::is_same_v<K, PatternNode::JoinPattern>) {
          Result r = matchWith(k.outer, forcing);
          if (r.index() == 0) return r;
          return matchWith(k.inner(std::get<1>(r)), forcing);
        } else if constexpr (std::is_same_v<K, PatternNode::WithError>) {
          Result r = matchWith(k.inner, forcing);
          if (r.index() == 1) return r;
          Failure& f = std::get<0>(r);
          return Result(std::in_place_index<0>,
                        Failure{TermError{f.error.depth, std::move(f.error.trace), k.error.shape}, std::move(f.pending)});
        } else if constexpr (std::is_same_v<K, PatternNode::StructPattern>) {
          // The rest of a struct chain that goes on into another struct chain: read in place.
          if (const RestFieldsCell* rest = pendingRest(term)) {
            AnyResult r = matchStructRest(k.chain, *rest);
            if (r.index() == 0) return deepened(Annotations{}, std::get<0>(r));
            return matched(std::get<1>(std::move(r)));
          }
          return matchForced(p, forcing.force());
        } else if constexpr (std::is_same_v<K, PatternNode::Alt>) {
          Result l = matchWith(k.left, forcing);
          if (l.index() == 1) return matched(k.inLeft(std::get<1>(std::move(l))));
          Result r = matchWith(k.right, forcing);
          if (r.index() == 1) return matched(k.inRight(std::get<1>(std::move(r))));
          // The second failure if it is strictly deeper, else the first (as deeperError).
          if (std::get<0>(r).error.depth > std::get<0>(l).error.depth) return r;
          return l;
        } else {
          return matchForced(p, forcing.force());
        }
      },
      p->v);
}

}  // namespace

MatchResult<std::any> matchSomePatternNow(const SomePattern& pattern, const Term& term) {
  return matchPatternNow(pattern.node, term);
}

IO<MatchResult<std::any>> matchSomePattern(const SomePattern& pattern, const Term& term) {
  return [node = pattern.node, term] { return matchPatternNow(node, term); };
}

}  // namespace zarn::script
