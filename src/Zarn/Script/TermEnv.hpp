// The evaluation environment: the variables in scope, the script's own directory, and the
// handles through which builtins reach the temporary directory, the source-ID cache, the table
// of builtins and the realize configuration.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/Zarn/Script/Common_Once.hpp"
#include "src/Zarn/Script/TermBase.hpp"

namespace zarn::realize {
struct RealizeConfig;
}

namespace zarn::script {

// The table of builtins that scripts are parsed with; defined by the syntax tree.
template <class Builtin>
struct ParseBuiltins;

struct Env;
// A builtin definition: its label is "builtin:" and the builtin's internal name; its function is
// applied to the environment of the place that names it.
using BuiltinDef = Showing<RawString, std::function<Term(const Env&)>>;

// Where a variable reference found its binding the last time: the binding's index among the
// entries of the scope that held it, which a scope keeping its entries in an array tries first on
// the next lookup (taking it only where the entry there has the name looked up, so that a stale
// or foreign index costs one compare). The reference's syntax node keeps it; a copy of the node
// starts afresh. Lookups from several threads may set it at once: any value is safe to read.
class SlotHint {
public:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  SlotHint() noexcept = default;
  SlotHint(const SlotHint&) noexcept {}
  SlotHint& operator=(const SlotHint&) noexcept { return *this; }
  std::uint32_t get() const noexcept { return slot_.load(std::memory_order_relaxed); }
  void set(std::size_t slot) const noexcept {
    if (slot < kNone) slot_.store(static_cast<std::uint32_t>(slot), std::memory_order_relaxed);
  }

private:
  mutable std::atomic<std::uint32_t> slot_{kNone};
};

// The variables of one scope: a map of its own or shared with a value, a pending map (produced
// the first time a lookup reaches it, and shared from then on; a failure or a self-demand fails
// as a memo cell does), or a view of fields held elsewhere whose terms the view hands out.
class Scope {
public:
  using Map = std::map<std::string, Term>;
  // Fields kept by someone else; `entry` is the term a lookup yields for one of `fields()`.
  // Either may throw, as a pending scope does.
  class View {
  public:
    virtual ~View() = default;
    virtual const Map& fields() const = 0;
    virtual Term entry(const Term& field) const = 0;
    // The field of `name` among fields(), or null: the field at the reference's hint where the
    // view's entries are at hand and the hint names an entry of `name` there (read without a
    // call), otherwise what findElsewhere finds.
    const Term* findField(const std::string& name, const SlotHint* hint) const {
      if (const Term* field = fieldAtHint(name, hint)) return field;
      return findElsewhere(name, hint);
    }
    // Whether the view's fields are there from the start and each is the binding itself
    // (`entry` hands it out as it is), so that a lookup may read them as a settled scope's.
    virtual bool settled() const noexcept { return false; }
  protected:
    // findField where the hint has not given the field: a view whose entries are at hand has had
    // the hint tried already. A view may keep an index of its own, and may update `hint` (which
    // may be null).
    virtual const Term* findElsewhere(const std::string& name, const SlotHint* hint) const;
    // Set by a view that keeps its fields in a dictionary's array, as long as its lookups read
    // them there; null for any other view.
    const DictEntries* entriesAtHand_ = nullptr;

  private:
    const Term* fieldAtHint(const std::string& name, const SlotHint* hint) const noexcept {
      if (!entriesAtHand_ || !hint) return nullptr;
      const DictEntries::value_type* e = entriesAtHand_->sortedAt(hint->get());
      return e && DictEntries::keyEqualLikely(e->first, name) ? &e->second : nullptr;
    }
  };

  Scope(Map map) : map_(std::make_shared<const Map>(std::move(map))) {}
  // A map that is not copied (it may live inside another object that `map` keeps alive).
  static Scope shared(std::shared_ptr<const Map> map) { return Scope(std::move(map), {}, nullptr); }
  static Scope pending(std::function<Map()> make) {
    return Scope(nullptr, Lazy<Map>(std::move(make)), nullptr);
  }
  static Scope viewOf(std::shared_ptr<const View> view) { return Scope(nullptr, {}, std::move(view)); }

  // The binding of `name`, if the scope has one.
  std::optional<Term> find(const std::string& name) const;
  // Where the binding of `name` is kept, if the scope has one: the field, and the view whose
  // `entry` makes the binding from it (null where the field is the binding). The field lives as
  // long as the scope.
  struct Field {
    const Term* field;
    const View* view;
  };
  std::optional<Field> findField(const std::string& name, const SlotHint* hint = nullptr) const;
  // Appends the scope's names in ascending order.
  void appendNames(std::vector<std::string>& names) const;
  // Adds the bindings whose names `all` does not hold yet.
  void addMissing(Map& all) const;
  // The scope's own or shared map; null for a pending scope or a view.
  const Map* settled() const noexcept { return map_.get(); }
  // The view the scope reads, or null.
  const View* view() const noexcept { return view_.get(); }
  // The binding of `name` in a scope whose bindings are there already (its own or shared map, or
  // a settled view), or null where it has none; `known` is false for any other scope (nothing is
  // read then).
  const Term* findSettled(const std::string& name, bool& known, const SlotHint* hint = nullptr) const;

private:
  Scope(std::shared_ptr<const Map> map, Lazy<Map> lazy, std::shared_ptr<const View> view)
      : map_(std::move(map)), lazy_(std::move(lazy)), view_(std::move(view)) {}
  const Map& fields() const { return map_ ? *map_ : view_ ? view_->fields() : lazy_.demand(); }
  Term entry(const Term& field) const { return view_ ? view_->entry(field) : field; }

  std::shared_ptr<const Map> map_;
  Lazy<Map> lazy_;  // copies share one cell
  std::shared_ptr<const View> view_;
};

using SourceIDCache = std::map<PackageID<SystemName>, SourceID>;

// Access to the source-ID cache. The callback receives the whole cache as it is when the
// operation starts and yields its result and the new cache; the new cache is stored whether or
// not it changed and the callback's result is returned. A failure anywhere inside is a failure
// of the operation, and one before the new cache is stored leaves the stored cache as it was.
struct WithSourceIDCache {
  std::function<std::any(const std::function<std::pair<std::any, SourceIDCache>(const SourceIDCache&)>&)> run;

  template <class T, class F>
  T with(F&& callback) const {
    std::any r = run([&](const SourceIDCache& cache) {
      std::pair<T, SourceIDCache> p = callback(cache);
      return std::pair<std::any, SourceIDCache>(std::any(std::move(p.first)), std::move(p.second));
    });
    return std::any_cast<T>(std::move(r));
  }
};

// A script file that is being loaded: the file's identity on its device and the path it was
// named by.
struct LoadingFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string path;
};

// What an environment shares with every environment derived from it by adding scopes: the
// script's directory and the builtins' handles. Immutable once shared.
struct EnvContext {
  std::string envCWD;
  std::string envTempDir;
  Showing<RawString, WithSourceIDCache> envWithSourceIDCache;
  Showing<RawString, std::shared_ptr<const ParseBuiltins<BuiltinDef>>> envParseBuiltins;
  std::shared_ptr<const realize::RealizeConfig> envRealizeConfig;
  // The script files whose loading led to this environment, the latest first: a file that is
  // among them cannot be loaded again from here (an import cycle). Kept by every derived
  // environment; scripts cannot see it.
  PList<LoadingFile> envLoading;
};

struct Env;

namespace detail {

// One link of an environment's chain: a scope, or a context that holds for the links above it.
// Immutable once made; each link holds one count of its parent and points at the context in
// force (its own, or its parent's, which the chain keeps alive).
class EnvLink {
public:
  enum class Kind : std::uint8_t { Context, Scope, Map, Binding, Bindings };
  // Where a single binding lies in a pair of them made in one block (see BindingLink::makePair).
  enum class Pair : std::uint8_t { None, Outer, Inner };
  EnvLink(const EnvLink&) = delete;
  EnvLink& operator=(const EnvLink&) = delete;

  Kind kind() const noexcept { return kind_; }
  const EnvLink* parent() const noexcept { return parent_; }
  const EnvContext& context() const noexcept { return *context_; }

protected:
  // Takes over one count of `parent` (which may be null).
  EnvLink(Kind kind, const EnvLink* parent, const EnvContext* context, Pair pair = Pair::None) noexcept
      : kind_(kind), pair_(pair), parent_(parent), context_(context) {}
  ~EnvLink() = default;
  Pair pairPlace() const noexcept { return pair_; }

private:
  friend struct zarn::script::Env;
  friend void freeEnvLinks(const EnvLink* link) noexcept;
  SharedCount count_;
  const Kind kind_;
  // The inner link of a pair of single bindings made in one block lies in its parent's block,
  // the outer link's, which it holds alone; the outer link's block is the pair's.
  const Pair pair_;
  const EnvLink* parent_;
  const EnvContext* context_;
};

// Frees `link`, whose last handle is gone, and goes on with each parent whose last handle that
// was, in a loop.
void freeEnvLinks(const EnvLink* link) noexcept;

// A scope of one binding; the name's bytes follow the link in the same allocation.
class BindingLink final : public EnvLink {
public:
  static const BindingLink* make(const EnvLink* parent, std::string_view name, Term value);
  // Two such links, the second's parent the first, in one block (the names' bytes follow them):
  // the second, which holds the first, is returned. A call that binds two parameters at once
  // makes them; lookups read them as any two links.
  static const BindingLink* makePair(const EnvLink* parent, std::string_view outerName, Term outerValue,
                                     std::string_view innerName, Term innerValue);
  static void free(const BindingLink* link) noexcept;
  // Destroys the inner link of a pair, whose storage goes with the outer one.
  static void destroyInner(const BindingLink* inner) noexcept;

  const std::string_view name;
  const Term value;

private:
  BindingLink(const EnvLink* parent, std::string_view name, Term value, Pair pair = Pair::None);
  ~BindingLink() = default;
};

}  // namespace detail

// Immutable: a handle to a chain of scopes, innermost first, and the context they are read in.
// Deriving an environment (a function call, a scope, a loaded script) adds one link in front and
// shares the rest: a call's scope of one binding is a single allocation, and copying an
// environment copies one pointer.
struct Env {
  // The scopes, innermost first (with the contexts among them, which lookups pass over).
  class Scopes {
  public:
    // Whether the chain holds no scope at all.
    bool empty() const noexcept;

  private:
    friend struct Env;
    const detail::EnvLink* link_ = nullptr;
  };

  Env() = default;
  Env(const Env& o) : Env(o.envDicts.link_, true) {}
  Env(Env&& o) noexcept : Env(o.envDicts.link_, false) { o.envDicts.link_ = nullptr; }
  Env& operator=(const Env& o) {
    Env(o).swap(*this);
    return *this;
  }
  Env& operator=(Env&& o) noexcept {
    Env(std::move(o)).swap(*this);
    return *this;
  }
  ~Env() {
    if (envDicts.link_ && envDicts.link_->count_.release()) detail::freeEnvLinks(envDicts.link_);
  }
  void swap(Env& o) noexcept { std::swap(envDicts.link_, o.envDicts.link_); }

  Scopes envDicts;

  const EnvContext& context() const noexcept {
    return envDicts.link_ ? envDicts.link_->context() : emptyEnvContext();
  }
  const std::string& envCWD() const { return context().envCWD; }
  const std::string& envTempDir() const { return context().envTempDir; }
  const Showing<RawString, WithSourceIDCache>& envWithSourceIDCache() const { return context().envWithSourceIDCache; }
  const Showing<RawString, std::shared_ptr<const ParseBuiltins<BuiltinDef>>>& envParseBuiltins() const {
    return context().envParseBuiltins;
  }
  const std::shared_ptr<const realize::RealizeConfig>& envRealizeConfig() const { return context().envRealizeConfig; }
  const PList<LoadingFile>& envLoading() const { return context().envLoading; }

  // The innermost link, or null for an environment with no scopes and the empty context.
  const detail::EnvLink* link() const noexcept { return envDicts.link_; }
  // The environment whose chain starts at `link`, taking over one count of it.
  static Env adopt(const detail::EnvLink* link) noexcept { return Env(link, false); }
  // Gives up the chain without letting go of its count, which the caller takes over.
  const detail::EnvLink* detach() noexcept {
    const detail::EnvLink* link = envDicts.link_;
    envDicts.link_ = nullptr;
    return link;
  }

  // The context of an environment made without one: every field empty.
  static const EnvContext& emptyEnvContext() noexcept;

private:
  Env(const detail::EnvLink* link, bool acquire) {
    if (link && acquire) link->count_.acquire();
    envDicts.link_ = link;
  }
};

inline constexpr const char* kWithSourceIDCacheLabel = "<withSourceIDCache>";
inline constexpr const char* kParseBuiltinsLabel = "<parseBuiltins>";

// The client's first environment: no scopes, an empty directory.
Env firstEnv(std::string tempDir, WithSourceIDCache cache,
             std::shared_ptr<const ParseBuiltins<BuiltinDef>> builtins,
             std::shared_ptr<const realize::RealizeConfig> realizeConfig);
// The environment a loaded script is evaluated in: no scopes, `cwd` as its directory, the
// handles of the loading environment.
Env scriptEnv(const Env& loader, std::string cwd);
// A copy with `scope` in front of the scopes. The scope is not read.
Env pushScope(const Env& env, Scope scope);
// A copy with a scope of these bindings in front, held in the environment's own link.
Env pushBindings(const Env& env, Scope::Map bindings);
// A copy with a scope of the one binding of `name` to `value` in front: one allocation.
Env pushBinding(const Env& env, std::string_view name, Term value);
// pushBinding(pushBinding(env, outerName, outerValue), innerName, innerValue), in one allocation.
Env pushBindingPair(const Env& env, std::string_view outerName, Term outerValue, std::string_view innerName,
                    Term innerValue);
// One binding of a scope that pushSortedBindings makes.
struct NamedTerm {
  std::string_view name;
  Term value{std::shared_ptr<const Term::Cell>()};
};
// A copy with a scope of these bindings in front, whose names are distinct and in ascending
// order: one allocation, which the values move into. It reads as the scope of a map of them.
Env pushSortedBindings(const Env& env, NamedTerm* bindings, std::size_t count);
// A copy with the same scopes and a context of its own: `env`'s, as `change` leaves it.
Env changeContext(const Env& env, const std::function<void(EnvContext&)>& change);

// The innermost binding of `name`; scopes after the first that holds it are not read.
std::optional<Term> lookupVariable(const Env& env, const std::string& name);
// lookupField and lookupSettled from `link` on.
std::optional<Scope::Field> lookupFieldFrom(const detail::EnvLink* link, const std::string& name, const SlotHint* hint);
const Term* lookupSettledFrom(const detail::EnvLink* link, const std::string& name, const SlotHint* hint);
// The link after the single bindings at the front of `env`'s chain, or the binding of `name`
// among them (`bound`): the commonest binding, a function's parameter, is found here, inline in
// the lookups.
inline const detail::EnvLink* pastLeadingBindings(const Env& env, const std::string& name, const Term*& bound) noexcept {
  const detail::EnvLink* l = env.link();
  for (; l && l->kind() == detail::EnvLink::Kind::Binding; l = l->parent()) {
    const auto& b = static_cast<const detail::BindingLink&>(*l);
    if (DictEntries::keyEqual(b.name, name)) {
      bound = &b.value;
      return l;
    }
  }
  return l;
}

// Where the innermost binding of `name` is kept (see Scope::findField); `hint`, where given, is
// the reference's own (see SlotHint).
inline std::optional<Scope::Field> lookupField(const Env& env, const std::string& name, const SlotHint* hint = nullptr) {
  const Term* bound = nullptr;
  const detail::EnvLink* l = pastLeadingBindings(env, name, bound);
  if (bound) return Scope::Field{bound, nullptr};
  if (!l) return std::nullopt;
  return lookupFieldFrom(l, name, hint);
}
// The innermost binding of `name` where it can be told without reading anything that is not
// there yet: every scope up to the one that binds it holds its bindings itself (no pending scope,
// no view). Null where a pending scope or a view comes first, or where no scope binds it. The
// term lives as long as the environment.
inline const Term* lookupSettled(const Env& env, const std::string& name, const SlotHint* hint = nullptr) {
  const Term* bound = nullptr;
  const detail::EnvLink* l = pastLeadingBindings(env, name, bound);
  if (bound || !l) return bound;
  return lookupSettledFrom(l, name, hint);
}
// The names of every scope, innermost scope first, each scope's names in ascending order; a name
// bound in several scopes is listed once per scope. This is the list an undefined-variable
// error carries.
std::vector<std::string> scopeNames(const Env& env);
// The undefined-variable error for `name` in `env` (depth 0, no trace).
TermError undefinedVariable(const Env& env, const std::string& name);
// All visible bindings: the union of the scopes, an inner binding hiding an outer one.
Scope::Map visibleBindings(const Env& env);

}  // namespace zarn::script
