#include "src/Zarn/Script/TermEvalField.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "src/Zarn/Script/BuiltinsCommon.hpp"
#include "src/Zarn/Script/Common_Once.hpp"
#include "src/Zarn/Script/TermEval.hpp"
#include "src/Zarn/Script/TermMemo.hpp"

namespace zarn::script {

namespace {

using DictField = std::pair<Term, Term>;  // (the other fields as one dictionary, the field)
using PerSys = DefaultMap<SystemName, Term>;
using PlanPair = AtomResult<AtomPattern::PlanPattern>;
using FieldSource = Either<Either<DictField, PerSys>, PlanPair>;

TermPattern<FieldSource> fieldSourcePattern(const std::string& name) {
  auto dict = structPattern(fieldPattern(wholePattern(anyTerm()), name, anyTerm()));
  auto source = altPattern(altPattern(dict, perSysPattern(anyTerm())), atomPattern<AtomPattern::PlanPattern>());
  return withErrorPattern(source, TermError{0, {}, ErrorShape{ErrorShape::CustomError{fillName(kCannotGetFieldFormat, name)}}});
}

// fieldBuiltin where the dictionary read is forced already (`forced`), and has not the field.
Term fieldFromSource(const std::string& name, const Term& forced);

// fieldBuiltin, with `find` giving the field's value among a dictionary's entries (null where it has none).
template <class Find>
Term fieldWith(const std::string& name, const Term& value, const Find& find) {
  // A dictionary that has the field yields its value: one lookup, nothing else is built. Every
  // other case takes the general match, on the value forced once here.
  // Where only memo cells stand in the way, the dictionary is read off the innermost layer,
  // without building the annotations of the layers passed.
  if (std::optional<Term> layer = forcedLayerThroughMemos(value))
    if (const auto* dict = layer->unMu().attachNode.getIf<TermNode::Dict>()) {
      if (const Term* field = find(dict->entries)) return *field;
    }
  Term forced = forceTerm(value);
  if (const auto* dict = forced.unMu().attachNode.getIf<TermNode::Dict>())
    if (const Term* field = find(dict->entries)) return *field;
  return fieldFromSource(name, forced);
}

Term fieldFromSource(const std::string& name, const Term& forced) {
  MatchResult<FieldSource> r = matchPattern(fieldSourcePattern(name), forced)();
  if (r.index() == 0) return errorTerm(std::get<0>(std::move(r)));
  const FieldSource& source = std::get<1>(r);
  if (source.index() == 1) {
    const PlanPair& plan = std::get<1>(source);
    return atomTerm(Atom{Atom::PlComponent{{ComponentID{plan.first, name}, plan.second}}});
  }
  const auto& inner = std::get<0>(source);
  if (inner.index() == 0) return std::get<0>(inner).second;
  const PerSys& values = std::get<1>(inner);
  std::optional<SystemName> system = lookupSystemName(name);
  if (!system)
    return errorTerm(TermError{0, {}, ErrorShape{ErrorShape::CustomError{fillName(kUnhandledFieldSourceFormat, name)}}});
  auto it = values.defaultMapMap.find(*system);
  return it == values.defaultMapMap.end() ? values.defaultMapVal : it->second;
}

}  // namespace

Term fieldBuiltin(const std::string& name, const Term& value) {
  return fieldWith(name, value, [&name](const DictEntries& entries) { return entries.lookup(name); });
}

Term fieldBuiltin(const FieldName& field, const Term& value) {
  return fieldWith(field.name(), value, [&field](const DictEntries& entries) { return field.lookup(entries); });
}

const Term* FieldName::search(const DictEntries& entries) const noexcept {
  if (entries.isLayered()) return entries.lookup(name_);
  const DictEntries::const_iterator it = entries.find(name_);
  if (it == entries.end()) return nullptr;
  at_.store(static_cast<std::uint32_t>(it - entries.begin()), std::memory_order_relaxed);
  return &it->second;
}

namespace {

// The field accessor "<!field <name>>": a function value that applies fieldBuiltin with the name
// to its argument. Its label is made only when it is shown.
Term readField(const std::shared_ptr<const void>& s, const Term& t) {
  return fieldBuiltin(*static_cast<const FieldName*>(s.get()), t);
}

Term fieldAccessor(std::string name) {
  auto state = std::make_shared<const FieldName>(std::move(name));
  DirectFun read{readField, state};
  return plainTerm(TermNode::Function{
      {RawString::lazy([state] { return fillName("<!field %s>", state->name()); }), std::move(read)}});
}

// The accessor for a key that lookup-in is given: the same value for the same name, so the first
// names asked for keep theirs, shared by every later lookup of that name (a script reads the
// same few keys again and again), instead of one made per lookup. A slot is filled once, on any
// thread (the first one published wins), and kept for the whole run; a name whose slot holds
// another gets an accessor of its own.
Term lookupAccessor(const std::string& name) {
  static KeptByText<Term, 64> kept;
  return kept.get(name, [&] { return fieldAccessor(name); });
}

}  // namespace

const FieldName* fieldAccessorField(const TermFun& fn) {
  const auto* direct = fn.target<DirectFun>();
  if (!direct || direct->call != readField) return nullptr;
  return static_cast<const FieldName*>(direct->state.get());
}

const std::string* fieldAccessorName(const TermFun& fn) {
  const FieldName* field = fieldAccessorField(fn);
  return field ? &field->name() : nullptr;
}

namespace {

// A field's record reads the same accessor in every environment.
struct FieldValue {
  FieldRecord record;
  Term operator()(const Env&) const { return record.accessor; }
};

}  // namespace

BuiltinDef fieldBuiltinDef(const std::string& name) {
  Term accessor = fieldAccessor(name);
  const FieldName* field = fieldAccessorField(accessor.unMu().attachNode.getIf<TermNode::Function>()->fn.value);
  return BuiltinDef{RawString::lazy([name] { return fillName("builtin:field:%s", name); }),
                    FieldValue{FieldRecord{std::move(accessor), field}}};
}

const FieldRecord* fieldBuiltinRecord(const BuiltinDef& def) {
  const auto* value = def.value.target<FieldValue>();
  return value ? &value->record : nullptr;
}

namespace {

void walkChain(const SyntaxTree& x, FieldChainSteps& steps) {
  using Node = Syntax;
  steps.n = 1;
  steps.end = FieldChainSteps::End::Leaf;
  const Node::SAp* last = std::get_if<Node::SAp>(&x.unMu().attachNode.v);
  while (last) {
    // A field's record reads the same accessor in every environment, which the record keeps.
    const auto* builtin = std::get_if<Node::SBuiltin>(&last->fun.unMu().attachNode.v);
    if (!builtin || steps.n == kFieldChain) {
      steps.end = FieldChainSteps::End::Application;
      return;
    }
    const FieldRecord* record = fieldBuiltinRecord(*builtin->builtin);
    if (!record) {
      steps.end = FieldChainSteps::End::Builtin;
      return;
    }
    steps.names[steps.n] = record->field;
    steps.accessors[steps.n] = &record->accessor;
    steps.args[steps.n] = &last->arg;
    ++steps.n;
    last = std::get_if<Node::SAp>(&last->arg.unMu().attachNode.v);
  }
}

}  // namespace

const FieldChainSteps& fieldChainSteps(const SyntaxTree& x, FieldChainSteps& mine) {
  if (!std::holds_alternative<Syntax::SAp>(x.unMu().attachNode.v)) return mine;
  struct Kept {
    SyntaxTree site;
    FieldChainSteps steps;
  };
  static KeptSlots<Kept, 256> kept;
  const void* site = x.cell().get();
  const std::size_t at = kept.slotOf(site);
  auto same = [&](const Kept& k) { return k.site.cell().get() == site; };
  if (const Kept* k = kept.find(at, same)) return k->steps;
  walkChain(x, mine);
  kept.offer(at, Kept{x, mine});
  return mine;
}

const BuiltinDef& lookupBuiltin() {
  // The function reads nothing of the environment: one value, made on first use, serves them all.
  static const BuiltinDef def = sharedValueBuiltin("lookup", [] {
    DirectFun lookup{[](const std::shared_ptr<const void>&, const Term& key) -> Term {
                       // A text key is read off the forced node; anything else is matched for
                       // the matcher's error value.
                       Term forced = key;
                       if (const std::string* text = forcedText(key, forced)) return lookupAccessor(*text);
                       MatchResult<std::string> r = matchPattern(atomPattern<AtomPattern::StringPattern>(), forced)();
                       if (r.index() == 0) return errorTerm(std::get<0>(std::move(r)));
                       return lookupAccessor(std::get<1>(r));
                     },
                     nullptr, nullptr, nullptr, true};
    return plainTerm(TermNode::Function{{RawString("<!lookup>"), std::move(lookup)}});
  });
  return def;
}

}  // namespace zarn::script
