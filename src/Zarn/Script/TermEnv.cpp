/*
 * Keeps the bindings and the context that a term is evaluated under as a chain of counted,
 * immutable links, where the front link is the innermost scope. Pushing builds one new link that
 * takes over a count of the old chain, so older environments stay as they were and share their
 * tails. Lookups walk from the front towards the parents and stop at the first link that has the
 * name. A context link changes what lies in front of it but binds no names, so walks pass over it.
 * When the last count of a link goes, freeEnvLinks unwinds the chain in a loop.
 */
#include "src/Zarn/Script/TermEnv.hpp"

#include <cstring>
#include <new>

namespace zarn::script {

namespace detail {

namespace {

using Kind = EnvLink::Kind;

// Copies the `n` bytes at `from` to `to`. A parameter's name is mostly a few bytes, which a call
// of memcpy would take longer to set up than to copy: up to 16 bytes are copied in two pieces of
// fixed size that overlap where they must.
inline void copyName(char* to, const char* from, std::size_t n) noexcept {
  // For 11 bytes the two copies cover 0 to 7 and 3 to 10, with bytes 3 to 7 written twice to the
  // same values. Below 8 bytes the second copy would start before the name, so shorter ones need
  // their own branches.
  if (n >= 8 && n <= 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0 && n < 4) {
    // The three single bytes cover lengths 1 to 3: for 3 they are 0, 1 and 2; for 2 they are 0, 1
    // and 1; for 1 all are byte 0. A length of 0 enters no branch, so `from` may then be null.
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  } else if (n > 16) {
    std::memcpy(to, from, n);
  }
}

// A link copies the context pointer of its parent, so reading the context needs no walk. The
// pointer stays good because the link's count on its parent keeps the context link further up
// alive.
const EnvContext* contextAbove(const EnvLink* parent) noexcept {
  return parent ? &parent->context() : &Env::emptyEnvContext();
}

// A context of its own for the links above it; the scopes below are those of the parent.
class ContextLink final : public EnvLink {
public:
  // The base gets the address of `context_` before that member is built, so its constructor may
  // keep the pointer but must not read through it.
  ContextLink(const EnvLink* parent, EnvContext context)
      : EnvLink(Kind::Context, parent, &context_), context_(std::move(context)) {}
  ~ContextLink() = default;

private:
  const EnvContext context_;
};

class ScopeLink final : public EnvLink {
public:
  ScopeLink(const EnvLink* parent, Scope scope)
      : EnvLink(Kind::Scope, parent, contextAbove(parent)), scope(std::move(scope)) {}
  ~ScopeLink() = default;
  const Scope scope;
};

// A scope whose bindings the link holds itself.
class MapLink final : public EnvLink {
public:
  MapLink(const EnvLink* parent, Scope::Map map)
      : EnvLink(Kind::Map, parent, contextAbove(parent)), map(std::move(map)) {}
  ~MapLink() = default;
  const Scope::Map map;
};

// A scope of a few bindings with distinct names in ascending order; the bindings and then their
// names' bytes follow the link in the same allocation.
class BindingsLink final : public EnvLink {
public:
  // Moves the values out of the caller's array and copies the names, so the array is needed only
  // until this returns. The caller must have the names distinct and in order already; nothing here
  // checks it.
  static const BindingsLink* make(const EnvLink* parent, NamedTerm* bindings, std::size_t count) {
    std::size_t text = 0;
    for (std::size_t i = 0; i < count; ++i) text += bindings[i].name.size();
    // For two names of 1 and 2 bytes this is the link, two entries and 3 bytes of text. `free` has
    // to arrive at the same sum, so a change to the layout must be made in both.
    void* block = ::operator new(sizeof(BindingsLink) + count * sizeof(NamedTerm) + text);
    auto* link = new (block) BindingsLink(parent, count);
    NamedTerm* entries = link->entries();
    char* at = reinterpret_cast<char*>(entries + count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view name = bindings[i].name;
      copyName(at, name.data(), name.size());
      // The entry's name has to view the copied bytes in this block, not the caller's, which may
      // be gone before the link is.
      new (entries + i) NamedTerm{std::string_view(at, name.size()), std::move(bindings[i].value)};
      at += name.size();
    }
    return link;
  }
  static void free(const BindingsLink* link) noexcept {
    const std::size_t count = link->count_;
    std::size_t text = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // The length is read before the entry is destroyed, as the size of the block can't be worked
      // out afterwards.
      text += link->entries()[i].name.size();
      link->entries()[i].~NamedTerm();
    }
    link->~BindingsLink();
    freeSized(const_cast<BindingsLink*>(link), sizeof(BindingsLink) + count * sizeof(NamedTerm) + text);
  }

  const NamedTerm* begin() const noexcept { return entries(); }
  const NamedTerm* end() const noexcept { return entries() + count_; }
  // The binding at the reference's hint where it has the name, else the one a scan finds. Out of
  // line, so that the lookups' loops over the links, which mostly pass single bindings, keep
  // their own code small.
  [[gnu::noinline]] const Term* find(std::string_view name, const SlotHint* hint) const noexcept {
    const NamedTerm* all = entries();
    if (hint) {
      const std::uint32_t at = hint->get();
      // A hint may come from another link that the same reference met earlier, so it is trusted
      // only after both checks. With a hint of 2 and a link of two bindings, 2 < 2 fails and the
      // scan runs; a stale hint costs time but can't give a wrong binding.
      if (at < count_ && DictEntries::keyEqualLikely(all[at].name, name)) return &all[at].value;
    }
    for (std::size_t i = 0; i < count_; ++i)
      if (DictEntries::keyEqual(all[i].name, name)) {
        // Left for the next lookup by the same reference, which then finds the binding without a
        // scan if it meets a link of the same shape.
        if (hint) hint->set(i);
        return &all[i].value;
      }
    return nullptr;
  }

private:
  BindingsLink(const EnvLink* parent, std::size_t count)
      : EnvLink(Kind::Bindings, parent, contextAbove(parent)), count_(count) {}
  ~BindingsLink() = default;
  NamedTerm* entries() const noexcept {
    // The entries start right behind the link object, so this class can't be derived from with
    // more fields, and the assertion below must hold for them to be aligned.
    return reinterpret_cast<NamedTerm*>(const_cast<BindingsLink*>(this) + 1);
  }

  const std::size_t count_;
};
static_assert(alignof(NamedTerm) <= alignof(BindingsLink) && sizeof(BindingsLink) % alignof(NamedTerm) == 0);

// These casts are unchecked: the caller must have looked at `kind()` first.
const ScopeLink& asScope(const EnvLink& l) { return static_cast<const ScopeLink&>(l); }
const MapLink& asMap(const EnvLink& l) { return static_cast<const MapLink&>(l); }
const BindingLink& asBinding(const EnvLink& l) { return static_cast<const BindingLink&>(l); }
const BindingsLink& asBindings(const EnvLink& l) { return static_cast<const BindingsLink&>(l); }

// `env` with the link that `make` builds on its chain (given the parent) in front.
template <class Make>
Env linkOnto(const Env& env, Make make) {
  // If `make` throws, `parent` still owns its count and gives it back on the way out. Only once
  // the link exists does `detach` leave that count to it; detaching earlier would leak the chain
  // on a throw, and not detaching would release a count the link relies on.
  Env parent = env;  // the count of the parent that the new link takes over
  const EnvLink* link = make(parent.link());
  parent.detach();
  return Env::adopt(link);
}

}  // namespace

// The name's bytes follow the link in one allocation, so the caller's name need not outlive the
// call.
const BindingLink* BindingLink::make(const EnvLink* parent, std::string_view name, Term value) {
  void* block = ::operator new(sizeof(BindingLink) + name.size());
  char* text = static_cast<char*>(block) + sizeof(BindingLink);
  copyName(text, name.data(), name.size());
  return new (block) BindingLink(parent, std::string_view(text, name.size()), std::move(value));
}

namespace {

// The block of a pair of single bindings: the outer link (freed as a link of its own, which frees
// the block), then the inner one, then the names.
struct BindingPairBlock {
  // Has to stay first: the address of the outer link is then also that of the block, which is what
  // `free` hands to operator delete.
  alignas(BindingLink) unsigned char outer[sizeof(BindingLink)];
  alignas(BindingLink) unsigned char inner[sizeof(BindingLink)];
};

}  // namespace

// Both links are built in one allocation and the inner one is returned, with the outer as its
// parent. Names of 4 and 5 bytes add 9 to the block, the second starting 4 bytes into the text.
const BindingLink* BindingLink::makePair(const EnvLink* parent, std::string_view outerName, Term outerValue,
                                         std::string_view innerName, Term innerValue) {
  void* block = ::operator new(sizeof(BindingPairBlock) + outerName.size() + innerName.size());
  auto* pair = static_cast<BindingPairBlock*>(block);
  char* outerText = static_cast<char*>(block) + sizeof(BindingPairBlock);
  char* innerText = outerText + outerName.size();
  copyName(outerText, outerName.data(), outerName.size());
  copyName(innerText, innerName.data(), innerName.size());
  const BindingLink* outer = new (pair->outer)
      BindingLink(parent, std::string_view(outerText, outerName.size()), std::move(outerValue), Pair::Outer);
  return new (pair->inner)
      BindingLink(outer, std::string_view(innerText, innerName.size()), std::move(innerValue), Pair::Inner);
}

void BindingLink::free(const BindingLink* link) noexcept {
  // Size and place are read before the destructor runs, since both live in the link. The size is
  // right only for a link with a block of its own; an outer link's block also holds the inner link
  // and both names.
  const std::size_t bytes = sizeof(BindingLink) + link->name.size();
  const bool pairBlock = link->pairPlace() == Pair::Outer;
  link->~BindingLink();
  // The outer link of a pair frees the pair's block, whose size is not kept.
  if (pairBlock) [[unlikely]]
    ::operator delete(const_cast<BindingLink*>(link));
  else
    freeSized(const_cast<BindingLink*>(link), bytes);
}

// Runs the destructor only. The memory belongs to the outer link's block and must stay until that
// link is freed, as the outer link may still be in use.
void BindingLink::destroyInner(const BindingLink* inner) noexcept { inner->~BindingLink(); }

BindingLink::BindingLink(const EnvLink* parent, std::string_view name, Term value, Pair pair)
    : EnvLink(Kind::Binding, parent, contextAbove(parent), pair), name(name), value(std::move(value)) {}

// Expects a link whose last count is already gone. It loops instead of recursing, so a very long
// chain can't exhaust the stack.
void freeEnvLinks(const EnvLink* link) noexcept {
  while (link) {
    // Read now because the link is gone after the switch.
    const EnvLink* parent = link->parent_;
    // The kinds are allocated in different ways, so each must go back the matching way; a new kind
    // needs its own case here, or its links would leak.
    switch (link->kind_) {
      case Kind::Context: delete static_cast<const ContextLink*>(link); break;
      case Kind::Scope: delete static_cast<const ScopeLink*>(link); break;
      case Kind::Map: delete static_cast<const MapLink*>(link); break;
      case Kind::Binding:
        // The inner link of a pair lies in the outer one's block, which it held alone: that goes
        // next, and the block with it.
        if (link->pair_ == EnvLink::Pair::Inner) [[unlikely]]
          BindingLink::destroyInner(static_cast<const BindingLink*>(link));
        else
          BindingLink::free(static_cast<const BindingLink*>(link));
        break;
      case Kind::Bindings: BindingsLink::free(static_cast<const BindingsLink*>(link)); break;
    }
    // Gives up the freed link's count on its parent and goes on only if that was the last. If
    // another environment still holds the parent, the walk ends there and the rest of the chain
    // stays.
    link = parent && parent->count_.release() ? parent : nullptr;
  }
}

}  // namespace detail

using detail::EnvLink;
using Kind = EnvLink::Kind;

// Tells whether the chain has any scope link at all; a scope that binds no names still counts as
// one.
bool Env::Scopes::empty() const noexcept {
  for (const EnvLink* l = link_; l; l = l->parent())
    if (l->kind() != Kind::Context) return false;
  return true;
}

const EnvContext& Env::emptyEnvContext() noexcept {
  // Never deleted, so links that outlive the other statics at exit can still point at it.
  static const EnvContext* empty = new EnvContext;
  return *empty;
}

Env firstEnv(std::string tempDir, WithSourceIDCache cache,
             std::shared_ptr<const ParseBuiltins<BuiltinDef>> builtins,
             std::shared_ptr<const realize::RealizeConfig> realizeConfig) {
  EnvContext context{std::string(),
                     std::move(tempDir),
                     {RawString(kWithSourceIDCacheLabel), std::move(cache)},
                     {RawString(kParseBuiltinsLabel), std::move(builtins)},
                     std::move(realizeConfig),
                     {}};
  return Env::adopt(new detail::ContextLink(nullptr, std::move(context)));
}

// Copies only the loader's context and starts a new chain, so the loader's bindings can't be seen
// from the script.
Env scriptEnv(const Env& loader, std::string cwd) {
  EnvContext context = loader.context();
  context.envCWD = std::move(cwd);
  return Env::adopt(new detail::ContextLink(nullptr, std::move(context)));
}

Env pushScope(const Env& env, Scope scope) {
  return detail::linkOnto(env, [&](const EnvLink* parent) { return new detail::ScopeLink(parent, std::move(scope)); });
}

Env pushBindings(const Env& env, Scope::Map bindings) {
  return detail::linkOnto(env, [&](const EnvLink* parent) { return new detail::MapLink(parent, std::move(bindings)); });
}

Env pushBinding(const Env& env, std::string_view name, Term value) {
  return detail::linkOnto(env, [&](const EnvLink* parent) {
    return detail::BindingLink::make(parent, name, std::move(value));
  });
}

// Gives the same lookups as pushing the outer binding and then the inner one, with one allocation
// instead of two. If both names are equal, the inner value hides the outer.
Env pushBindingPair(const Env& env, std::string_view outerName, Term outerValue, std::string_view innerName,
                    Term innerValue) {
  return detail::linkOnto(env, [&](const EnvLink* parent) {
    return detail::BindingLink::makePair(parent, outerName, std::move(outerValue), innerName, std::move(innerValue));
  });
}

Env pushSortedBindings(const Env& env, NamedTerm* bindings, std::size_t count) {
  return detail::linkOnto(env, [&](const EnvLink* parent) { return detail::BindingsLink::make(parent, bindings, count); });
}

// The change is made to a copy, so `env` and others sharing its chain keep their context. If
// `change` throws, no link has been built.
Env changeContext(const Env& env, const std::function<void(EnvContext&)>& change) {
  EnvContext context = env.context();
  change(context);
  return detail::linkOnto(env, [&](const EnvLink* parent) { return new detail::ContextLink(parent, std::move(context)); });
}

std::optional<Term> Scope::find(const std::string& name) const {
  const Map& m = fields();
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return entry(it->second);
}

const Term* Scope::View::findElsewhere(const std::string& name, const SlotHint*) const {
  const Map& m = fields();
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// A field that comes with a view is still raw and has to go through the view's `entry` to become a
// value; with a null view it can be used as it is. The pointers are borrowed from the scope.
std::optional<Scope::Field> Scope::findField(const std::string& name, const SlotHint* hint) const {
  if (view_) {
    if (const Term* field = view_->findField(name, hint)) return Field{field, view_.get()};
    return std::nullopt;
  }
  const Map& m = fields();
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return Field{&it->second, nullptr};
}

// `known` tells a null result apart: true means the scope lacks the name, so outer scopes may be
// asked, and false means this scope can't answer without more work.
const Term* Scope::findSettled(const std::string& name, bool& known, const SlotHint* hint) const {
  known = true;
  if (map_) {
    auto it = map_->find(name);
    return it == map_->end() ? nullptr : &it->second;
  }
  if (view_ && view_->settled()) return view_->findField(name, hint);
  known = false;
  return nullptr;
}

void Scope::appendNames(std::vector<std::string>& names) const {
  for (const auto& binding : fields()) names.push_back(binding.first);
}

void Scope::addMissing(Map& all) const {
  // The check comes before `entry`, so hidden fields are not turned into values for nothing.
  for (const auto& [name, field] : fields())
    if (all.find(name) == all.end()) all.emplace(name, entry(field));
}

namespace {

const Term* findIn(const Scope::Map& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// The result points into the link that has the name, so it is good only while the caller holds the
// chain.
std::optional<Scope::Field> lookupFieldFrom(const EnvLink* link, const std::string& name, const SlotHint* hint) {
  for (const EnvLink* l = link; l; l = l->parent()) {
    switch (l->kind()) {
      case Kind::Context: break;
      case Kind::Binding:
        if (DictEntries::keyEqual(detail::asBinding(*l).name, name)) return Scope::Field{&detail::asBinding(*l).value, nullptr};
        break;
      case Kind::Bindings:
        if (const Term* t = detail::asBindings(*l).find(name, hint)) return Scope::Field{t, nullptr};
        break;
      case Kind::Map:
        if (const Term* t = findIn(detail::asMap(*l).map, name)) return Scope::Field{t, nullptr};
        break;
      case Kind::Scope: {
        // A view, the commonest scope of this kind (a recursive literal's, a dictionary's under
        // `with`), is asked here at once.
        const Scope& scope = detail::asScope(*l).scope;
        if (const Scope::View* view = scope.view()) {
          if (const Term* field = view->findField(name, hint)) return Scope::Field{field, view};
          break;
        }
        if (std::optional<Scope::Field> found = scope.findField(name, hint)) return found;
        break;
      }
    }
  }
  return std::nullopt;
}

std::optional<Term> lookupVariable(const Env& env, const std::string& name) {
  std::optional<Scope::Field> found = lookupField(env, name);
  if (!found) return std::nullopt;
  // The field is copied or made into a value here, so the result doesn't depend on `env` staying
  // alive.
  return found->view ? found->view->entry(*found->field) : *found->field;
}

const Term* lookupSettledFrom(const EnvLink* link, const std::string& name, const SlotHint* hint) {
  for (const EnvLink* l = link; l; l = l->parent()) {
    switch (l->kind()) {
      case Kind::Context: break;
      case Kind::Binding:
        if (DictEntries::keyEqual(detail::asBinding(*l).name, name)) return &detail::asBinding(*l).value;
        break;
      case Kind::Bindings:
        if (const Term* t = detail::asBindings(*l).find(name, hint)) return t;
        break;
      case Kind::Map:
        if (const Term* t = findIn(detail::asMap(*l).map, name)) return t;
        break;
      case Kind::Scope: {
        bool known = false;
        const Term* t = detail::asScope(*l).scope.findSettled(name, known, hint);
        // The walk must stop: going on could find an outer binding that this scope hides. Callers
        // therefore get null both for a missing name and for one that can't be settled here, and
        // can't take null as proof that the name is undefined.
        if (!known) return nullptr;
        if (t) return t;
        break;
      }
    }
  }
  return nullptr;
}

// Lists names from the innermost scope outwards. A name bound in several scopes appears once for
// each.
std::vector<std::string> scopeNames(const Env& env) {
  std::vector<std::string> names;
  for (const EnvLink* l = env.link(); l; l = l->parent()) {
    switch (l->kind()) {
      case Kind::Context: break;
      case Kind::Binding: names.emplace_back(detail::asBinding(*l).name); break;
      case Kind::Bindings:
        for (const NamedTerm& b : detail::asBindings(*l)) names.emplace_back(b.name);
        break;
      case Kind::Map:
        for (const auto& binding : detail::asMap(*l).map) names.push_back(binding.first);
        break;
      case Kind::Scope: detail::asScope(*l).scope.appendNames(names); break;
    }
  }
  return names;
}

TermError undefinedVariable(const Env& env, const std::string& name) {
  return TermError{0, {}, ErrorShape{ErrorShape::UndefinedVariable{name, scopeNames(env)}}};
}

Scope::Map visibleBindings(const Env& env) {
  Scope::Map all;
  // Inner scopes come first, so a binding already there hides the one being looked at.
  for (const EnvLink* l = env.link(); l; l = l->parent()) {
    switch (l->kind()) {
      case Kind::Context: break;
      case Kind::Binding: {
        const auto& b = detail::asBinding(*l);
        // Nothing is inserted and the value isn't copied if an inner scope already gave the name.
        all.try_emplace(std::string(b.name), b.value);
        break;
      }
      case Kind::Bindings:
        for (const NamedTerm& b : detail::asBindings(*l)) all.try_emplace(std::string(b.name), b.value);
        break;
      case Kind::Map:
        for (const auto& [name, value] : detail::asMap(*l).map)
          if (all.find(name) == all.end()) all.emplace(name, value);
        break;
      case Kind::Scope: detail::asScope(*l).scope.addMissing(all); break;
    }
  }
  return all;
}

}  // namespace zarn::script
