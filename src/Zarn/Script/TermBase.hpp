// The value model of the script language: terms (annotated nodes), atoms, path roots, errors
// carried as values, and the typed value patterns through which consumers state the form they
// expect of a value.
//
// A `Term` is a handle to an immutable cell holding its annotation list and its node. The cell
// of a term may be pending (the result of a deferred value that is still being computed):
// reading its annotations or node then waits for the value, or fails with CyclicEvaluation when
// the value can never be produced (see TermMemo.hpp). Building values never reads their fields.
//
// The variant alternatives below are in their declared order; the shown texts and the choice of
// patterns depend on it (ORDER TERM).
#pragma once

#include <algorithm>
#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <new>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/Step.hpp"
#include "jobs/Async.hpp"
#include "src/Data/VORL/HashUtils.hpp"
#include "src/Data/VORL/Plan.hpp"
#include "src/Zarn/Script/Common_Attach.hpp"
#include "src/Zarn/Script/Common_PList.hpp"
#include "src/Zarn/Script/Common_Counted.hpp"
#include "src/Zarn/Script/Common_Showing.hpp"
#include "src/Zarn/Script/Common_SourcePos.hpp"

namespace zarn::script {

using vorl::ComponentID;
using vorl::DefaultMap;
using vorl::MetaID;
using vorl::MetaSystemName;
using vorl::PackageID;
using vorl::Plan;
using vorl::PlanID;
using vorl::SourceID;
using vorl::SystemName;

// An I/O action in the direct-execution context: running it performs its effects.
using jobs::IO;

// The label of an annotation or a trace entry. Its text lives as long as the process: it is a
// literal of the program (taken as it is) or interned once, so a label is one pointer to a
// NUL-terminated text that copies without allocating (an annotation is then a word smaller).
// A text that holds a NUL itself is interned behind an empty-looking mark that names it (see
// markedText). Labels compare and show by their text.
class AnnotationLabel {
public:
  AnnotationLabel() = default;
  // Only a literal converts this way: its text is there for the whole run.
  consteval AnnotationLabel(const char* literal) : text_(literal) {}
  AnnotationLabel(std::string_view text) : text_(interned(text)) {}
  AnnotationLabel(const std::string& text) : AnnotationLabel(std::string_view(text)) {}

  std::string_view str() const noexcept {
    if (!text_) return {};
    if (*text_ == '\0') return markedText(text_);
    return std::string_view(text_);
  }
  operator std::string_view() const noexcept { return str(); }
  operator std::string() const { return std::string(str()); }
  bool empty() const noexcept { return str().empty(); }

  friend bool operator==(const AnnotationLabel& a, const AnnotationLabel& b) noexcept {
    return a.text_ == b.text_ || a.str() == b.str();
  }
  friend bool operator==(const AnnotationLabel& a, std::string_view b) noexcept { return a.str() == b; }
  friend bool operator==(const AnnotationLabel& a, const std::string& b) noexcept { return a.str() == b; }
  friend bool operator==(const AnnotationLabel& a, const char* b) noexcept { return a.str() == b; }
  friend std::string operator+(const AnnotationLabel& a, std::string_view b) {
    std::string out(a.str());
    out += b;
    return out;
  }
  friend std::string operator+(std::string a, const AnnotationLabel& b) {
    a += b.str();
    return a;
  }
  friend std::string operator+(const char* a, const AnnotationLabel& b) { return std::string(a) + b; }
  friend std::ostream& operator<<(std::ostream& out, const AnnotationLabel& label) { return out << label.str(); }

private:
  // The interned copy of `text`: its NUL-terminated characters, or for a text holding a NUL the
  // mark that names it.
  static const char* interned(std::string_view text);
  // The text named by a label that reads as empty up to its first NUL: that of a mark, or the
  // empty text for anything else.
  static std::string_view markedText(const char* text) noexcept;

  const char* text_ = nullptr;
};

// One labelled source span that a value was made at or passed through.
struct Annotation {
  AnnotationLabel label;
  SourceSpan span;
  friend bool operator==(const Annotation&, const Annotation&) = default;
};
// Newest first: code that passes a value on puts its annotation in front.
using Annotations = PList<Annotation>;

class TermNode;
template <class>
using TermNodeOf = TermNode;
// A value held from the start is held in place, without a cell of its own (see Mu).
using Term = Mu<Annotations, TermNodeOf, true>;
using TermLayer = Term::Layer;  // Attach<Annotations, TermNode>
using TermAction = IO<Term>;
// Applying passes the argument unchanged (it may still be deferred); running the action yields
// the result.
//
// The callable of a function value, as a std::function of that signature but held in place up
// to six words (every function value the evaluator and the builtins make fits, so that a
// function value costs no block beside its node), and asked for its kind by the address of a
// table of its operations instead of a compare of type names: `target<T>()` is a load and a
// compare whether or not the callable is a T. Copies copy the callable.
class TermFun {
public:
  TermFun() noexcept = default;
  TermFun(std::nullptr_t) noexcept {}
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, TermFun> && std::is_invocable_r_v<TermAction, const D&, const Term&>>>
  TermFun(F&& f) {
    if constexpr (kInPlace<D>) {
      ::new (static_cast<void*>(store_)) D(std::forward<F>(f));
    } else {
      D* p = new D(std::forward<F>(f));
      ::new (static_cast<void*>(store_)) D*(p);
    }
    ops_ = &kOps<D>;
  }
  TermFun(const TermFun& o) : ops_(o.ops_) {
    if (ops_) ops_->copy(store_, o.store_);
  }
  TermFun(TermFun&& o) noexcept : ops_(o.ops_) {
    if (ops_) ops_->move(store_, o.store_);
    o.ops_ = nullptr;
  }
  TermFun& operator=(const TermFun& o) {
    if (this != &o) {
      TermFun copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  TermFun& operator=(TermFun&& o) noexcept {
    if (this != &o) {
      reset();
      ops_ = o.ops_;
      if (ops_) ops_->move(store_, o.store_);
      o.ops_ = nullptr;
    }
    return *this;
  }
  TermFun& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  ~TermFun() { reset(); }

  TermAction operator()(const Term& argument) const {
    if (!ops_) throw std::bad_function_call();
    return ops_->call(store_, argument);
  }
  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // The callable, where it is a T; null otherwise.
  template <class T>
  const T* target() const noexcept {
    if (ops_ != &kOps<T>) return nullptr;
    return static_cast<const T*>(ops_->get(store_));
  }

private:
  static constexpr std::size_t kWords = 6;
  template <class D>
  static constexpr bool kInPlace = sizeof(D) <= kWords * sizeof(void*) && alignof(D) <= alignof(void*) &&
                                   std::is_nothrow_move_constructible_v<D>;
  struct Ops {
    TermAction (*call)(const void* store, const Term& argument);
    void (*copy)(void* to, const void* from);
    void (*move)(void* to, void* from) noexcept;  // leaves `from` destroyed
    void (*destroy)(void* store) noexcept;
    const void* (*get)(const void* store) noexcept;
  };
  template <class D>
  static const D* held(const void* store) noexcept {
    if constexpr (kInPlace<D>) return static_cast<const D*>(store);
    else return *static_cast<D* const*>(store);
  }
  template <class D>
  static constexpr Ops kOps{
      [](const void* store, const Term& argument) -> TermAction { return (*held<D>(store))(argument); },
      [](void* to, const void* from) {
        if constexpr (kInPlace<D>) ::new (to) D(*static_cast<const D*>(from));
        else ::new (to) D*(new D(**static_cast<D* const*>(from)));
      },
      [](void* to, void* from) noexcept {
        if constexpr (kInPlace<D>) {
          ::new (to) D(std::move(*static_cast<D*>(from)));
          static_cast<D*>(from)->~D();
        } else {
          ::new (to) D*(*static_cast<D**>(from));
        }
      },
      [](void* store) noexcept {
        if constexpr (kInPlace<D>) static_cast<D*>(store)->~D();
        else delete *static_cast<D**>(store);
      },
      [](const void* store) noexcept -> const void* { return held<D>(store); }};

  void reset() noexcept {
    if (ops_) ops_->destroy(store_);
    ops_ = nullptr;
  }

  const Ops* ops_ = nullptr;
  alignas(void*) unsigned char store_[kWords * sizeof(void*)];
};

// ---- Atoms and path roots -------------------------------------------------------------------

// ORDER TERM: AbsolutePath, ComponentRoot, PackageRoot.
struct PathRoot {
  struct AbsolutePath {
    std::string path;
  };
  struct ComponentRoot {
    ComponentID component;
  };
  struct PackageRoot {
    PackageID<SystemName> package;
  };
  std::variant<AbsolutePath, ComponentRoot, PackageRoot> v;
};

namespace term_detail {
struct NoElement {};
template <class T>
struct ElementOf {
  using type = NoElement;
};
template <class T>
  requires requires { typename T::value_type; }
struct ElementOf<T> {
  using type = typename T::value_type;
};
}  // namespace term_detail

// An immutable value kept out of line, one word wide: the rare large parts of an atom or a
// syntax node live here so that the common ones stay small (a term node holding an integer is a
// third of the size it would be with every atom kind held in place). Copies share the value (a
// count beside it, atomic, so that copies may be dropped on any thread). A box made without a
// value holds T{} and allocates nothing. It reads as a const T.
template <class T>
class Boxed {
public:
  Boxed() noexcept = default;
  Boxed(T value) : cell_(new Cell{std::move(value)}) {}
  // A box of a list, from the list's elements.
  Boxed(std::initializer_list<typename term_detail::ElementOf<T>::type> elements)
    requires(!std::is_same_v<typename term_detail::ElementOf<T>::type, term_detail::NoElement>)
      : Boxed(T(elements)) {}
  // A box of a T made from its parts, as braces would take them.
  template <class A0, class A1, class... A>
  Boxed(A0&& a0, A1&& a1, A&&... rest)
      : cell_(new Cell{T{std::forward<A0>(a0), std::forward<A1>(a1), std::forward<A>(rest)...}}) {}

  const T& get() const noexcept { return cell_ ? cell_->value : empty(); }
  operator const T&() const noexcept { return get(); }
  const T& operator*() const noexcept { return get(); }
  const T* operator->() const noexcept { return &get(); }

private:
  struct Cell {
    T value;
    std::atomic<std::size_t> count{1};
  };
  static const T& empty() noexcept {
    static const T none{};
    return none;
  }
  Counted<Cell> cell_;
};

// ORDER TERM: S, I, BS, P, Pl, PlComponent, StandaloneMeta, Path, Out.
// The plan, component, path and output kinds hold their parts out of line.
struct Atom {
  struct S {
    std::string text;
  };
  struct I {
    std::int64_t value;
  };
  struct BS {
    codec::Bytes bytes;
  };
  struct P {
    SourceID source;
  };
  struct Pl {
    Boxed<Showing<PlanID, std::shared_ptr<const Plan>>> plan;
  };
  struct PlComponent {
    Boxed<Showing<ComponentID, std::shared_ptr<const Plan>>> component;
  };
  struct StandaloneMeta {
    MetaID meta;
  };
  struct Path {
    Boxed<PathRoot> root;
    Boxed<std::vector<std::string>> components;
  };
  struct Out {
    Boxed<Showing<RawString, PackageID<MetaSystemName>>> out;
  };
  std::variant<S, I, BS, P, Pl, PlComponent, StandaloneMeta, Path, Out> v;
};

// The atom kinds through which a pattern asks for an atom (ORDER TERM). Each determines the
// type of what a match yields: AtomResult<K>.
enum class AtomPattern {
  PackagePattern,     // PackageID<MetaSystemName>
  SourcePattern,      // SourceID
  PlanPattern,        // pair (PlanID, Plan)
  ComponentPattern,   // pair (ComponentID, Plan)
  IntPattern,         // int64
  StringPattern,      // text
  ByteStringPattern,  // bytes
  MetaIDPattern,      // MetaID
  PathPattern,        // pair (PathRoot, components)
  AnyAtom,            // the atom itself
};

template <AtomPattern K>
struct AtomResultOf;
template <> struct AtomResultOf<AtomPattern::PackagePattern> { using type = PackageID<MetaSystemName>; };
template <> struct AtomResultOf<AtomPattern::SourcePattern> { using type = SourceID; };
template <> struct AtomResultOf<AtomPattern::PlanPattern> { using type = std::pair<PlanID, std::shared_ptr<const Plan>>; };
template <> struct AtomResultOf<AtomPattern::ComponentPattern> { using type = std::pair<ComponentID, std::shared_ptr<const Plan>>; };
template <> struct AtomResultOf<AtomPattern::IntPattern> { using type = std::int64_t; };
template <> struct AtomResultOf<AtomPattern::StringPattern> { using type = std::string; };
template <> struct AtomResultOf<AtomPattern::ByteStringPattern> { using type = codec::Bytes; };
template <> struct AtomResultOf<AtomPattern::MetaIDPattern> { using type = MetaID; };
template <> struct AtomResultOf<AtomPattern::PathPattern> { using type = std::pair<PathRoot, std::vector<std::string>>; };
template <> struct AtomResultOf<AtomPattern::AnyAtom> { using type = Atom; };
template <AtomPattern K>
using AtomResult = typename AtomResultOf<K>::type;

// The names of systems that users and scripts write, in this order; "all" names AnySystem.
const std::vector<std::pair<std::string, SystemName>>& systemNamesTable();
// The system of the first table entry whose text equals `name` exactly.
std::optional<SystemName> lookupSystemName(std::string_view name);

// ---- Errors ---------------------------------------------------------------------------------

struct PatternNode;
using PatternRef = std::shared_ptr<const PatternNode>;

// A value pattern with its result type erased.
struct SomePattern {
  PatternRef node;
};
using Some = SomePattern;

struct TraceEntry {
  AnnotationLabel label;
  SourcePos start;
  SourcePos end;
  friend bool operator==(const TraceEntry&, const TraceEntry&) = default;
};
using Trace = PList<TraceEntry>;

// ORDER TERM: the fifteen shapes in their declared order.
struct ErrorShape {
  struct IOError {
    std::exception_ptr exception;
  };
  struct CustomError {
    std::string text;
  };
  struct InvalidShape {
    SomePattern expected;
  };
  struct InvalidAtomShape {
    AtomPattern expected;
  };
  struct InvalidSystemNames {
    std::vector<std::string> names;
  };
  struct NotAField {
    std::string field;
    std::vector<std::string> present;
  };
  struct InvalidFormat {
    std::string text;
  };
  struct ExcessStructFields {
    std::vector<std::string> fields;
  };
  struct UndefinedVariable {
    std::string name;
    std::vector<std::string> inScope;
  };
  struct NonExistentField {
    std::string field;
  };
  struct InvalidSource {};
  struct InvalidEnvironment {};
  struct InvalidPath {};
  struct InvalidPlanStructure {};
  struct MissingCase {
    std::string tag;
    std::vector<std::string> cases;
  };
  std::variant<IOError, CustomError, InvalidShape, InvalidAtomShape, InvalidSystemNames, NotAField,
               InvalidFormat, ExcessStructFields, UndefinedVariable, NonExistentField, InvalidSource,
               InvalidEnvironment, InvalidPath, InvalidPlanStructure, MissingCase>
      v;
};

// A failure inside a script, carried as a value. The depth only decides between competing
// errors (the deeper one wins); the trace reads from the outermost value to the one at which the
// failure was found.
struct TermError {
  std::int64_t depth = 0;
  Trace trace;
  ErrorShape shape;
};

// The annotations as trace entries, in order, followed by `rest`.
Trace flattenTrace(const Annotations& annotations, const Trace& rest);
// The error tied to a value with these annotations: same depth and shape, the annotations in
// front of the trace.
TermError mkTermError(const Annotations& annotations, const TermError& error);
// The second error if it is strictly deeper, else the first.
const TermError& deeperError(const TermError& first, const TermError& second);

// ---- Terms ----------------------------------------------------------------------------------

// The entries of a dictionary value: each key once, in byte (code point) order, with its value,
// held in one sorted array. Reading it does not copy it: a lookup is a binary search over the
// array, a walk goes along it, and the dictionary node that holds it shares it with every copy of
// the node. It is not changed once made; a new dictionary is made as a new array, entry by entry
// in key order, without a tree node per entry.
//
// A large dictionary with a few entries put over it (see layered) is held as those few entries
// and the large one's node, shared: a lookup (`lookup`, `size`) reads the few and then the large
// one, and only a walk over the whole (`begin`, `find`, ...) makes the one sorted array of them
// all, once, kept for every later walk.
class DictEntries {
public:
  using key_type = std::string;
  using mapped_type = Term;
  using value_type = std::pair<std::string, Term>;
  using size_type = std::size_t;
  using const_iterator = const value_type*;
  using iterator = const_iterator;

  DictEntries() noexcept = default;
  // Entries in any order; of the entries that share a key, the first one stays.
  // (Defined after TermNode, which a copy of an entry needs complete.)
  DictEntries(std::initializer_list<value_type> entries);
  DictEntries(const std::map<std::string, Term>& entries);
  DictEntries(std::map<std::string, Term>&& entries);
  // A copy shares the entries over a shared dictionary (see layered); a move takes them.
  DictEntries(const DictEntries& o);  // (defined after TermNode, like the constructors above)
  DictEntries(DictEntries&& o) noexcept : items_(std::move(o.items_)), layered_(o.layered_) { o.layered_ = nullptr; }
  DictEntries& operator=(const DictEntries& o) {
    DictEntries(o).swap(*this);
    return *this;
  }
  DictEntries& operator=(DictEntries&& o) noexcept {
    DictEntries(std::move(o)).swap(*this);
    return *this;
  }
  ~DictEntries() {
    if (layered_) drop(layered_);
  }
  void swap(DictEntries& o) noexcept {
    items_.swap(o.items_);
    std::swap(layered_, o.layered_);
  }
  // Entries in ascending key order, each key once.
  static DictEntries fromSorted(std::vector<value_type> entries) noexcept {
    DictEntries d;
    d.items_ = std::move(entries);
    return d;
  }
  // Entries in any order; of the entries that share a key, the first one stays.
  static DictEntries fromUnsorted(std::vector<value_type> entries);
  // The entries of the dictionary node `under` (a dictionary's) with `over` put over them: each
  // of `over`, in ascending key order with each key once, in place of the entry of its key in
  // `under` where that has one. `under`'s node is shared, not copied. (Defined after TermNode.)
  static DictEntries layered(const TermNode& under, std::vector<value_type> over);
  // Whether these entries are held as a few entries over a shared dictionary (see layered).
  bool isLayered() const noexcept { return layered_ != nullptr; }
  // Where isLayered: the entries put over the shared dictionary, and its node.
  const std::vector<value_type>& over() const noexcept;
  const TermNode& under() const noexcept;

  const_iterator begin() const noexcept { return items().data(); }
  const_iterator end() const noexcept {
    const std::vector<value_type>& all = items();
    return all.data() + all.size();
  }
  size_type size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // The entry at place `at` of the sorted array, where it has one and is not made for a walk
  // (see layered); null otherwise.
  const value_type* sortedAt(std::size_t at) const noexcept { return at < items_.size() ? items_.data() + at : nullptr; }
  // The value of `key`, null where there is none. Entries over a shared dictionary are read where
  // they are, without the sorted array of them all.
  const Term* lookup(std::string_view key) const noexcept {
    if (layered_) return layeredLookup(key);
    const_iterator it = findIn(items_, key);
    return it == items_.data() + items_.size() ? nullptr : &it->second;
  }
  // Whether `a` is below `b` in byte order. Keys are mostly short and differ early: their first
  // bytes are compared here, without a call, and only the rest of a longer common start is left
  // to memcmp.
  static bool keyBelow(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    for (; i < n && i < 8; ++i)
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    if (i < n)
      if (const int c = std::char_traits<char>::compare(a.data() + i, b.data() + i, n - i); c != 0) return c < 0;
    return a.size() < b.size();
  }
  // Whether `a` and `b` are the same key, compared the same way.
  static bool keyEqual(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    std::size_t i = 0;
    for (; i < a.size() && i < 8; ++i)
      if (a[i] != b[i]) return false;
    return i == a.size() || std::char_traits<char>::compare(a.data() + i, b.data() + i, a.size() - i) == 0;
  }
  // keyEqual where the two are mostly the same key (the entry a reference's hint names): its
  // bytes are all read then, and up to 16 of them are compared as two words of a fixed size that
  // overlap where they must (up to three bytes as the first and the last two), without a call;
  // only a longer key is left to memcmp.
  static bool keyEqualLikely(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    if (n < 4) return n == 0 || (p[0] == q[0] && (n == 1 || sameBytes<std::uint16_t>(p + n - 2, q + n - 2)));
    if (n < 8) return sameBytes<std::uint32_t>(p, q) && sameBytes<std::uint32_t>(p + n - 4, q + n - 4);
    if (n <= 16) return sameBytes<std::uint64_t>(p, q) && sameBytes<std::uint64_t>(p + n - 8, q + n - 8);
    return std::char_traits<char>::compare(p, q, n) == 0;
  }
  // The first entry whose key is not below `key`.
  const_iterator lower_bound(std::string_view key) const noexcept { return lowerBoundIn(items(), key); }
  const_iterator find(std::string_view key) const noexcept { return findIn(items(), key); }
  // The sorted array of all the entries, which begin() and end() bound.
  const std::vector<value_type>& sorted() const noexcept { return items(); }
  size_type count(std::string_view key) const noexcept { return find(key) == end() ? 0 : 1; }
  bool contains(std::string_view key) const noexcept { return lookup(key) != nullptr; }
  // The value of `key`; throws std::out_of_range where there is none.
  const Term& at(std::string_view key) const {
    const Term* value = lookup(key);
    if (!value) throw std::out_of_range("DictEntries::at");
    return *value;
  }
  // The same entries as a map of their own.
  std::map<std::string, Term> toMap() const {
    std::map<std::string, Term> m;
    for (const value_type& e : *this) m.emplace_hint(m.end(), e.first, e.second);
    return m;
  }

  // The entry of `key` in `all`, a sorted array of entries (as sorted() gives), or its end.
  static const_iterator findIn(const std::vector<value_type>& all, std::string_view key) noexcept {
    if (all.size() <= kScanned) {
      // A small dictionary, the common one, is scanned: a key of another length is passed over
      // without looking at its bytes.
      for (const value_type& e : all)
        if (keyEqual(e.first, key)) return &e;
      return all.data() + all.size();
    }
    const_iterator it = lowerBoundIn(all, key);
    return it != all.data() + all.size() && keyEqual(it->first, key) ? it : all.data() + all.size();
  }

private:
  static constexpr size_type kScanned = 8;
  // Whether the sizeof(W) bytes at `p` and at `q` are the same.
  template <class W>
  static bool sameBytes(const char* p, const char* q) noexcept {
    W x, y;
    std::memcpy(&x, p, sizeof(W));
    std::memcpy(&y, q, sizeof(W));
    return x == y;
  }
  struct Layered;
  static const_iterator lowerBoundIn(const std::vector<value_type>& all, std::string_view key) noexcept {
    const value_type* first = all.data();
    size_type n = all.size();
    while (n > 0) {
      const size_type half = n / 2;
      if (keyBelow(first[half].first, key)) {
        first += half + 1;
        n -= half + 1;
      } else {
        n = half;
      }
    }
    return first;
  }
  // The sorted array of all the entries: items_, or, for entries over a shared dictionary, the
  // array made of them all on the first walk.
  const std::vector<value_type>& items() const noexcept { return layered_ ? layeredItems() : items_; }
  const std::vector<value_type>& layeredItems() const noexcept;
  const std::vector<value_type>& layeredItemsMade() const noexcept;
  const Term* layeredLookup(std::string_view key) const noexcept;

  // A handle more, or one fewer, on entries over a shared dictionary (the last one frees them).
  static void hold(const Layered* l) noexcept;
  static void drop(const Layered* l) noexcept;

  std::vector<value_type> items_;  // empty where layered_ holds the entries
  const Layered* layered_ = nullptr;  // one handle on them, where there are such entries
};

// The integer and text elements of a list literal, held compactly in the order they were written:
// each is its kind, its span (one source name for the whole list, four coordinates each) and its
// value (an integer, or the place of a short text in the chunk's text) in chunks of a fixed size,
// so that a long literal list costs some 25 bytes an element and no cell of its own, and grows
// without copying more than its first chunk. Every other element is held by the maker as the
// next of its own (`Other`, with its number among them). Filled once, then not changed.
class ListLiterals {
public:
  enum class Kind : std::uint8_t { Int, Text, Other };
  // Texts up to this length are held in the list; a longer one is an Other.
  static constexpr std::size_t kMaxText = 4096;

  ListLiterals() = default;
  ListLiterals(const ListLiterals&) = delete;
  ListLiterals& operator=(const ListLiterals&) = delete;

  std::size_t size() const noexcept { return size_; }
  std::size_t others() const noexcept { return others_; }
  Kind kind(std::size_t i) const noexcept {
    if (i < leading_) return Kind::Other;
    return chunk(i).kinds[(i - leading_) % kChunk];
  }
  std::int64_t intAt(std::size_t i) const noexcept { return static_cast<std::int64_t>(item(i).value); }
  std::string_view textAt(std::size_t i) const noexcept {
    const Chunk& c = chunk(i);
    const std::uint64_t v = item(i).value;
    return std::string_view(c.text).substr(static_cast<std::size_t>(v >> 32), static_cast<std::size_t>(v & 0xffffffffu));
  }
  // The number of an Other element among the others.
  std::size_t otherIndex(std::size_t i) const noexcept {
    return i < leading_ ? i : static_cast<std::size_t>(item(i).value);
  }
  SourceSpan spanAt(std::size_t i) const noexcept {
    const Item& it = item(i);
    return SourceSpan{SourcePos(name_, it.startLine, it.startColumn), SourcePos(name_, it.endLine, it.endColumn)};
  }

  // Appends an integer or a text at `span`, when the list can hold it (a span in the list's
  // source, a text no longer than kMaxText); false, and nothing appended, otherwise.
  bool addInt(const SourceSpan& span, std::int64_t value);
  bool addText(const SourceSpan& span, std::string_view text);
  // Appends the next Other element.
  void addOther();
  // Called once the last element is in: gives back the room the last chunk grew into.
  void finish();

private:
  static constexpr std::size_t kChunk = 4096;
  struct Item {
    SourceCoord startLine, startColumn, endLine, endColumn;
    std::uint64_t value;
  };
  // The first chunk grows as its elements come, so that a short list takes room for its own
  // elements only; each later one is made for kChunk elements at once.
  struct Chunk {
    std::vector<Item> items;
    std::vector<Kind> kinds;
    std::string text;
  };
  // The chunk and the item of element i, past the leading Other elements.
  const Chunk& chunk(std::size_t i) const noexcept { return chunks_[(i - leading_) / kChunk]; }
  const Item& item(std::size_t i) const noexcept { return chunk(i).items[(i - leading_) % kChunk]; }
  bool fits(const SourceSpan& span);
  Item& append(Kind kind, const SourceSpan& span);

  std::vector<Chunk> chunks_;
  std::size_t size_ = 0;
  std::size_t others_ = 0;
  // The Other elements before the first integer or text, which take no room in the chunks (a list
  // of none but Other elements holds nothing beside their trees).
  std::size_t leading_ = 0;
  SourceName name_;
  bool named_ = false;
};

// The iterator of a container read by index whose reads yield values rather than references:
// each position reads as the container's `operator[]` there.
template <class C, class V>
class IndexedIterator {
public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = V;
  using difference_type = std::ptrdiff_t;
  using reference = V;
  using pointer = void;
  IndexedIterator() = default;
  IndexedIterator(const C* c, std::size_t i) noexcept : c_(c), i_(i) {}
  V operator*() const { return (*c_)[i_]; }
  V operator[](difference_type n) const { return (*c_)[static_cast<std::size_t>(static_cast<difference_type>(i_) + n)]; }
  IndexedIterator& operator++() noexcept { ++i_; return *this; }
  IndexedIterator operator++(int) noexcept { IndexedIterator c = *this; ++i_; return c; }
  IndexedIterator& operator--() noexcept { --i_; return *this; }
  IndexedIterator operator--(int) noexcept { IndexedIterator c = *this; --i_; return c; }
  IndexedIterator& operator+=(difference_type n) noexcept {
    i_ = static_cast<std::size_t>(static_cast<difference_type>(i_) + n);
    return *this;
  }
  IndexedIterator& operator-=(difference_type n) noexcept { return *this += -n; }
  friend IndexedIterator operator+(IndexedIterator a, difference_type n) noexcept { return a += n; }
  friend IndexedIterator operator+(difference_type n, IndexedIterator a) noexcept { return a += n; }
  friend IndexedIterator operator-(IndexedIterator a, difference_type n) noexcept { return a -= n; }
  friend difference_type operator-(const IndexedIterator& a, const IndexedIterator& b) noexcept {
    return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
  }
  friend bool operator==(const IndexedIterator& a, const IndexedIterator& b) noexcept { return a.i_ == b.i_; }
  friend auto operator<=>(const IndexedIterator& a, const IndexedIterator& b) noexcept { return a.i_ <=> b.i_; }

private:
  const C* c_ = nullptr;
  std::size_t i_ = 0;
};

// The elements of a list value, read as a vector of terms (by index, or walked in order; each
// read yields the element's term). They are either terms held one by one, or the elements of a
// list literal: its compact integers and texts, read as the terms their evaluation gives (an
// "atom" at the element's span, made when read), with the terms of its other elements beside
// them. Copies share what they hold.
class ListElems {
public:
  using const_iterator = IndexedIterator<ListElems, Term>;
  using iterator = const_iterator;
  using value_type = Term;
  using size_type = std::size_t;

  ListElems() = default;
  ListElems(std::vector<Term> terms) noexcept : terms_(std::move(terms)) {}
  ListElems(std::initializer_list<Term> terms);
  // The elements of a literal: `literals`, whose Other elements are `others` in order.
  ListElems(std::shared_ptr<const ListLiterals> literals, std::vector<Term> others) noexcept
      : literals_(std::move(literals)), terms_(std::move(others)) {}

  std::size_t size() const noexcept { return literals_ ? literals_->size() : terms_.size(); }
  bool empty() const noexcept { return size() == 0; }
  Term operator[](std::size_t i) const;
  // The element at `i`; throws std::out_of_range past the end.
  Term at(std::size_t i) const;
  Term front() const;
  Term back() const;
  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, size()); }
  // The terms, where the elements are held one by one; null for a literal's elements.
  const std::vector<Term>* terms() const noexcept { return literals_ ? nullptr : &terms_; }
  // The elements as terms held one by one.
  std::vector<Term> toVector() const;
  operator std::vector<Term>() const;

private:
  Term literal(std::size_t i) const;

  std::shared_ptr<const ListLiterals> literals_;
  std::vector<Term> terms_;
};


// The arguments of a tagged value, first first. A few are held in place, so that a tagged value
// with that many takes no allocation of its own for them; more are held in a vector.
class TagArgs {
public:
  static constexpr std::size_t kInPlace = 2;
  using value_type = Term;
  using const_iterator = const Term*;
  using iterator = const Term*;
  using size_type = std::size_t;

  TagArgs() noexcept : size_(0), more_(false) {}
  TagArgs(std::vector<Term> terms);
  TagArgs(std::initializer_list<Term> terms);
  TagArgs(const TagArgs& o);
  TagArgs(TagArgs&& o) noexcept;
  TagArgs& operator=(const TagArgs& o);
  TagArgs& operator=(TagArgs&& o) noexcept;
  ~TagArgs();

  // Room for `n` arguments in all, so that pushing up to that many moves none of them.
  void reserve(std::size_t n);
  void push_back(Term t);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const Term* data() const noexcept { return more_ ? many_.data() : few_; }
  const Term* begin() const noexcept { return data(); }
  const Term* end() const noexcept { return data() + size_; }
  const Term& operator[](std::size_t i) const noexcept { return data()[i]; }
  const Term& front() const noexcept { return data()[0]; }
  const Term& back() const noexcept { return data()[size_ - 1]; }
  // The arguments as a vector of their own.
  operator std::vector<Term>() const;

private:
  void clear() noexcept;
  // Takes what `o` holds (this holds nothing), leaving it empty.
  void take(TagArgs& o) noexcept;
  // Moves the arguments held in place into a vector with room for `n`.
  void spill(std::size_t n);
  // reserve and push_back where the arguments are or will be in a vector.
  void reserveMore(std::size_t n);
  void pushMore(Term t);

  std::uint32_t size_;
  bool more_;  // the arguments are in `many_`, otherwise in `few_`
  union {
    Term few_[kInPlace];
    std::vector<Term> many_;
  };
};

// A node of a script value. Copying shares the payload: one allocation sized for the node's own
// kind (a count, the kind, then the alternative), so that a small node such as an integer atom or
// a list does not pay for the largest kind.
class TermNode {
public:
  struct Function {
    Showing<RawString, TermFun> fn;
  };
  struct PerSystem {
    DefaultMap<SystemName, Term> values;
  };
  struct Dict {
    DictEntries entries;  // keys in byte (code point) order
  };
  struct Tagged {
    Tagged(std::string t, TagArgs a) : tag(std::move(t)), args(std::move(a)) {}
    // A tag with no arguments yet.
    explicit Tagged(const std::string& t) : tag(t) {}
    std::string tag;
    TagArgs args;
  };
  struct List {
    ListElems elems;
  };
  struct Atom {
    script::Atom atom;
  };
  struct TThunk {
    Showing<RawString, TermAction> thunk;
  };
  struct Action {
    Showing<RawString, TermAction> action;
  };
  struct Error {
    TermError error;
  };
  // ORDER TERM: Function, PerSystem, Dict, Tagged, List, Atom, TThunk, Action, Error. The kind
  // of a node is its alternative's index in this list.
  using Variant = std::variant<Function, PerSystem, Dict, Tagged, List, Atom, TThunk, Action, Error>;

  // What every copy of a node shares. Its address tells whether two nodes share one payload.
  class Shared {
  public:
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    std::size_t index() const { return kind_; }

  protected:
    explicit Shared(std::uint8_t kind, bool placed = false, std::uint16_t intoBlock = 0, std::uint32_t refs = 1)
        : count_(refs), kind_(kind), freeAs_(static_cast<std::uint8_t>(placed ? kPlaced + kind : kind)), intoBlock_(intoBlock) {}
    ~Shared() = default;

  private:
    friend class TermNode;
    // The first of the ways to free a payload placed in storage of a block that its own callable
    // or action keeps (see placedFunction, placedThunk), or at the start of a block it shares
    // with its term's handle (see taggedTermToFill): kPlaced and its kind.
    static constexpr std::uint8_t kPlaced = 16;
    detail::SharedCount count_;
    const std::uint8_t kind_;
    // How the payload is freed (see destroy): its kind, or for a placed payload kPlaced and its
    // kind, so that one dispatch tells both.
    const std::uint8_t freeAs_;
    // For a placed payload, how far into its block it lies (in the room the count and the kind
    // leave before the payload's word alignment), so that the block is found without its action.
    const std::uint16_t intoBlock_;
  };

private:
  // The index of Alt among the alternatives, or the count of alternatives if it is none of them.
  template <class Alt, std::size_t I = 0>
  static constexpr std::size_t kindOf() {
    if constexpr (I == std::variant_size_v<Variant>) return I;
    else if constexpr (std::is_same_v<Alt, std::variant_alternative_t<I, Variant>>) return I;
    else return kindOf<Alt, I + 1>();
  }

public:
  template <class Alt, class A = std::decay_t<Alt>, std::size_t K = kindOf<A>(),
            class = std::enable_if_t<(K < std::variant_size_v<Variant>)>>
  TermNode(Alt&& alt) : p_(new Box<A>(K, std::forward<Alt>(alt))) {}
  [[gnu::always_inline]] TermNode(const TermNode& o) : p_(o.p_) {
    if (p_) p_->count_.acquire();
  }
  TermNode(TermNode&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  TermNode& operator=(const TermNode& o) {
    TermNode(o).swap(*this);
    return *this;
  }
  TermNode& operator=(TermNode&& o) noexcept {
    TermNode(std::move(o)).swap(*this);
    return *this;
  }
  // In place at every site: most nodes let go of are not the last of their payload.
  [[gnu::always_inline]] ~TermNode() {
    if (p_ && p_->count_.release()) destroy(p_);
  }
  void swap(TermNode& o) noexcept { std::swap(p_, o.p_); }

  const Shared& variant() const { return *p_; }
  std::size_t index() const { return p_->kind_; }
  template <class Alt>
  const Alt* getIf() const {
    constexpr std::size_t k = kindOf<Alt>();
    static_assert(k < std::variant_size_v<Variant>, "not a node alternative");
    return p_->kind_ == k ? &static_cast<const Box<Alt>*>(p_)->value : nullptr;
  }
  // `f` called with the node's alternative.
  template <class F>
  decltype(auto) visit(F&& f) const {
    switch (p_->kind_) {
      case 0: return f(*getIf<Function>());
      case 1: return f(*getIf<PerSystem>());
      case 2: return f(*getIf<Dict>());
      case 3: return f(*getIf<Tagged>());
      case 4: return f(*getIf<List>());
      case 5: return f(*getIf<Atom>());
      case 6: return f(*getIf<TThunk>());
      case 7: return f(*getIf<Action>());
      default: return f(*getIf<Error>());
    }
  }

private:
  template <class Alt>
  struct Box final : Shared {
    template <class A>
    Box(std::size_t kind, A&& a, bool placed = false, std::uint16_t intoBlock = 0, std::uint32_t refs = 1)
        : Shared(static_cast<std::uint8_t>(kind), placed, intoBlock, refs), value(std::forward<A>(a)) {}
    Alt value;
  };

public:
  // The storage a placed deferred node takes.
  static constexpr std::size_t kPlacedThunkSize = sizeof(Box<TThunk>);
  static constexpr std::size_t kPlacedThunkAlign = alignof(Box<TThunk>);
  // How far into its block a placed node's storage may lie.
  static constexpr std::size_t kMaxIntoBlock = UINT16_MAX;
  // A deferred node whose payload is built in `where` (kPlacedThunkSize bytes, aligned to
  // kPlacedThunkAlign), inside the block that starts at `block` and that the payload's action
  // keeps alive: when the last node goes, the payload is destroyed in place, its action last,
  // and the action's handle is what lets go of the block. One block then holds the node and
  // what its action runs. The maker sees to it that `where` lies at most kMaxIntoBlock bytes
  // into the block (a block's type tells, before it is made).
  static TermNode placedThunk(void* where, const void* block, TThunk thunk) {
    const auto into = static_cast<const unsigned char*>(where) - static_cast<const unsigned char*>(block);
    return TermNode(static_cast<const Shared*>(
        new (where) Box<TThunk>(kindOf<TThunk>(), std::move(thunk), true, static_cast<std::uint16_t>(into))));
  }
  // The storage a placed function node takes.
  static constexpr std::size_t kPlacedFunctionSize = sizeof(Box<Function>);
  static constexpr std::size_t kPlacedFunctionAlign = alignof(Box<Function>);
  // A function node whose payload is built in `where` (kPlacedFunctionSize bytes, aligned to
  // kPlacedFunctionAlign), inside a block that the payload's callable keeps alive: when the last
  // node goes, the payload is destroyed in place, its callable last, and the callable's handle is
  // what lets go of the block. One block then holds the node and what the function keeps. Such a
  // node names no memo cell: placedBlock is read of deferred nodes alone.
  static TermNode placedFunction(void* where, Function function) {
    return TermNode(static_cast<const Shared*>(new (where) Box<Function>(kindOf<Function>(), std::move(function), true)));
  }
  // The block that a deferred node made by placedThunk was placed in; null for every other
  // deferred node.
  const void* placedBlock() const noexcept {
    if (p_->freeAs_ < Shared::kPlaced) return nullptr;
    return reinterpret_cast<const unsigned char*>(p_) - p_->intoBlock_;
  }

  // A tagged node of tag `tag` with no arguments yet: `args` is set to its argument list, where
  // the node holds it, for its maker to push the arguments onto before the node is shared, so
  // that none of them is moved after.
  static TermNode taggedToFill(const std::string& tag, TagArgs*& args);
  // The term of `annotations` around such a node, the node's payload and the term's handle (its
  // counts and its layer) in one block: `args` is set as taggedToFill sets it, to be filled
  // before the term is shared. The block goes once both the handle and the last node are gone.
  static Term taggedTermToFill(Annotations annotations, const std::string& tag, TagArgs*& args);

private:
  // Lets go of the hold that the handle of a term made by taggedTermToFill keeps on its block.
  static void taggedHandleGone(void* handle) noexcept;
  explicit TermNode(const Shared* adopted) noexcept : p_(adopted) {}
  // Frees a payload whose last node is gone.
  static void destroy(const Shared* p) noexcept;

  const Shared* p_;
};

// (Defined here, where a copy of a term is complete.)
inline ListElems::ListElems(std::initializer_list<Term> terms) : terms_(terms) {}
inline TagArgs::TagArgs(TagArgs&& o) noexcept : size_(0), more_(false) { take(o); }
inline TagArgs& TagArgs::operator=(TagArgs&& o) noexcept {
  if (this != &o) {
    clear();
    take(o);
  }
  return *this;
}
inline void TagArgs::take(TagArgs& o) noexcept {
  if (o.more_) new (&many_) std::vector<Term>(std::move(o.many_));
  else
    for (std::uint32_t i = 0; i < o.size_; ++i) new (&few_[i]) Term(std::move(o.few_[i]));
  more_ = o.more_;
  size_ = o.size_;
  o.clear();
}
inline void TagArgs::reserve(std::size_t n) {
  if (more_ || n > kInPlace) reserveMore(n);
}
inline void TagArgs::push_back(Term t) {
  if (more_ || size_ == kInPlace) return pushMore(std::move(t));
  new (&few_[size_]) Term(std::move(t));
  ++size_;
}
inline void TagArgs::clear() noexcept {
  if (more_) many_.~vector();
  else
    for (std::uint32_t i = 0; i < size_; ++i) few_[i].~Term();
  size_ = 0;
  more_ = false;
}
inline Term ListElems::operator[](std::size_t i) const { return literals_ ? literal(i) : terms_[i]; }
inline Term ListElems::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("ListElems::at");
  return (*this)[i];
}
inline Term ListElems::front() const { return (*this)[0]; }
inline Term ListElems::back() const { return (*this)[size() - 1]; }
inline std::vector<Term> ListElems::toVector() const { return literals_ ? std::vector<Term>(begin(), end()) : terms_; }
inline ListElems::operator std::vector<Term>() const { return toVector(); }

// Entries over a shared dictionary (see DictEntries::layered).
struct DictEntries::Layered {
  Layered(TermNode u, std::vector<value_type> o, size_type n) : under(std::move(u)), over(std::move(o)), size(n) {}
  Layered(const Layered&) = delete;
  Layered& operator=(const Layered&) = delete;
  ~Layered() { delete all.load(std::memory_order_acquire); }
  const DictEntries& underEntries() const noexcept { return under.getIf<TermNode::Dict>()->entries; }

  TermNode under;  // a dictionary's node, whose entries are not layered
  std::vector<value_type> over;
  size_type size;  // the keys of both, each once
  // The sorted array of all the entries, made on the first walk (the first one published stays).
  mutable std::atomic<const std::vector<value_type>*> all{nullptr};
  // The handles on these entries (the DictEntries that share them).
  mutable std::atomic<std::size_t> handles{1};
};
inline DictEntries::size_type DictEntries::size() const noexcept { return layered_ ? layered_->size : items_.size(); }
inline const std::vector<DictEntries::value_type>& DictEntries::over() const noexcept { return layered_->over; }
inline const TermNode& DictEntries::under() const noexcept { return layered_->under; }
inline const std::vector<DictEntries::value_type>& DictEntries::layeredItems() const noexcept {
  if (const std::vector<value_type>* all = layered_->all.load(std::memory_order_acquire)) return *all;
  return layeredItemsMade();
}

inline DictEntries::DictEntries(const DictEntries& o) : items_(o.items_), layered_(o.layered_) {
  if (layered_) hold(layered_);
}
inline DictEntries::DictEntries(std::initializer_list<value_type> entries)
    : DictEntries(fromUnsorted({entries.begin(), entries.end()})) {}
inline DictEntries::DictEntries(const std::map<std::string, Term>& entries) : items_(entries.begin(), entries.end()) {}
inline DictEntries::DictEntries(std::map<std::string, Term>&& entries) {
  items_.reserve(entries.size());
  while (!entries.empty()) {
    auto node = entries.extract(entries.begin());
    items_.emplace_back(std::move(node.key()), std::move(node.mapped()));
  }
}
inline DictEntries DictEntries::fromUnsorted(std::vector<value_type> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const value_type& a, const value_type& b) { return a.first < b.first; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const value_type& a, const value_type& b) { return a.first == b.first; }),
                entries.end());
  return fromSorted(std::move(entries));
}

inline Term mkTerm(Annotations annotations, TermNode node) {
  return Term(TermLayer{std::move(annotations), std::move(node)});
}
// mkTerm(Annotations::cons(head, tail), node), the list's first node and the term's handle (its
// counts and its layer) in one block, which goes once both are gone: a value passed on under an
// annotation of its own (a variable's, read in place) costs one allocation.
Term annotatedTerm(const Annotation& head, const Annotations& tail, const TermNode& node);
inline Term plainTerm(TermNode node) { return mkTerm(Annotations{}, std::move(node)); }
inline Term atomTerm(Atom atom, Annotations annotations = {}) {
  return mkTerm(std::move(annotations), TermNode::Atom{std::move(atom)});
}
inline Term errorTerm(TermError error, Annotations annotations = {}) {
  return mkTerm(std::move(annotations), TermNode::Error{std::move(error)});
}

// What a node keeps for its evaluations, made once and shared from then on, on any thread: an
// atomic pointer, which may also hold a mark (`marked()`) that is never read through. A copy of
// the node starts with nothing kept.
template <class T>
class KeptPointer {
public:
  KeptPointer() = default;
  KeptPointer(const KeptPointer&) noexcept {}
  KeptPointer(KeptPointer&&) noexcept {}
  KeptPointer& operator=(const KeptPointer&) noexcept {
    reset();
    return *this;
  }
  KeptPointer& operator=(KeptPointer&&) noexcept {
    reset();
    return *this;
  }
  ~KeptPointer() { reset(); }

  static const T* marked() noexcept { return reinterpret_cast<const T*>(&markByte); }
  std::atomic<const T*>& slot() const noexcept { return p_; }

private:
  inline static const char markByte = 0;
  void reset() noexcept {
    const T* p = p_.exchange(nullptr, std::memory_order_acq_rel);
    if (p != marked()) delete p;
  }
  mutable std::atomic<const T*> p_{nullptr};
};

// The value of a literal in the syntax, shared by every evaluation after the first, on any
// thread: a literal's value depends on nothing but the literal and its span. A literal that is
// evaluated once (most are) keeps nothing, so that its value is freed with its last use. A copy
// or a move of the holder starts empty, as it may be placed at another span.
class LiteralTerm {
public:
  // The kept value, if one is kept (published with release, read with acquire).
  const Term* kept() const noexcept {
    const Term* t = kept_.slot().load(std::memory_order_acquire);
    return t == KeptPointer<Term>::marked() ? nullptr : t;
  }
  // Called with the value of each evaluation that found none kept: the first is only noted (the
  // mark), a later one is kept unless another is already (the first to keep wins).
  void offer(const Term& value) const {
    std::atomic<const Term*>& slot = kept_.slot();
    const Term* const seen = KeptPointer<Term>::marked();
    const Term* expected = nullptr;
    if (slot.compare_exchange_strong(expected, seen, std::memory_order_relaxed)) return;
    if (expected != seen) return;
    auto* mine = new Term(value);
    if (!slot.compare_exchange_strong(expected, mine, std::memory_order_acq_rel, std::memory_order_relaxed))
      delete mine;
  }

private:
  KeptPointer<Term> kept_;
};

// The term with no annotations whose node is the IOError of the caught exception (depth 0, an
// empty trace). Builtins answer with it from their catch-all handlers.
Term ioErrorTerm(std::exception_ptr exception);

// The package output label of a package id (its package path text, worked out when first read)
// paired with the id.
Showing<RawString, PackageID<MetaSystemName>> mkOutShowing(const PackageID<MetaSystemName>& id);

// ---- Value patterns -------------------------------------------------------------------------

template <class A, class B>
using Either = std::variant<A, B>;  // index 0 is the left result, 1 the right one
// What a match or a pattern's function yields: the failure (index 0) or the result (index 1).
template <class R>
using MatchResult = std::variant<TermError, R>;
using Unit = codec::Unit;

struct StructNode;
using StructRef = std::shared_ptr<const StructNode>;

// The untyped form of a value pattern: the matcher walks it, and it can show itself. Results
// travel as std::any; each node that builds a result holds the typed conversion made when the
// typed pattern was built, so results are checked against their types where they are read.
struct PatternNode {
  // `:|`: P, or else Q; the result says which one matched.
  struct Alt {
    PatternRef left, right;
    std::function<std::any(std::any)> inLeft, inRight;
  };
  // `:!`: what P asks; a failure keeps P's depth and trace and takes the shape of `error`.
  struct WithError {
    PatternRef inner;
    TermError error;
  };
  struct NamedPattern {
    std::string name;
    PatternRef inner;
  };
  struct MapPattern {
    std::function<MatchResult<std::any>(const std::any&)> fn;
    PatternRef inner;
  };
  // The outer pattern yields (as std::any) the typed pattern that `inner` unwraps.
  struct JoinPattern {
    PatternRef outer;
    std::function<PatternRef(const std::any&)> inner;
  };
  struct FailPattern {
    TermError error;
  };
  struct ListPattern {
    PatternRef elem;
    std::function<std::any(std::vector<std::any>)> build;
  };
  struct DictPattern {
    PatternRef value;
    std::function<std::any(std::map<std::string, std::any>)> build;
  };
  struct PerSysPattern {
    PatternRef value;
    std::function<std::any(DefaultMap<SystemName, std::any>)> build;
  };
  struct TaggedPattern {
    std::map<std::string, PatternRef> cases;
  };
  struct SomeTaggedPattern {
    PatternRef arg;
    std::function<std::any(std::string, std::vector<std::any>)> build;
  };
  struct StructPattern {
    StructRef chain;
  };
  struct AtomPattern {
    script::AtomPattern kind;
  };
  struct FunPattern {};
  struct EvalTerm {};
  struct ActionPattern {};
  struct AnyTerm {};
  // ORDER TERM: the seventeen variants in their declared order.
  using Variant = std::variant<Alt, WithError, NamedPattern, MapPattern, JoinPattern, FailPattern,
                               ListPattern, DictPattern, PerSysPattern, TaggedPattern,
                               SomeTaggedPattern, StructPattern, AtomPattern, FunPattern, EvalTerm,
                               ActionPattern, AnyTerm>;
  Variant v;
};

// A field chain of a record pattern, stored from its last field inwards.
struct StructNode {
  // `:+`: a required field.
  struct Field {
    StructRef rest;
    std::string name;
    PatternRef pattern;
    std::function<std::any(std::any, std::any)> pair;  // (rest result, field result)
  };
  // `:+?`: an optional field; `fallback` makes the default and is only called when it is used.
  struct OptField {
    StructRef rest;
    std::string name;
    PatternRef pattern;
    std::function<std::any()> fallback;
    std::function<std::any(std::any, std::any)> pair;
  };
  struct WholePattern {
    PatternRef pattern;
  };
  struct NilPattern {};
  // ORDER TERM: Field, OptField, WholePattern, NilPattern.
  std::variant<Field, OptField, WholePattern, NilPattern> v;
};

// A value pattern whose successful match yields an R.
template <class R>
class TermPattern {
public:
  using Result = R;
  explicit TermPattern(PatternRef node) : node_(std::move(node)) {}
  const PatternRef& node() const { return node_; }
  SomePattern some() const { return SomePattern{node_}; }

private:
  PatternRef node_;
};

template <class R>
class StructPattern {
public:
  using Result = R;
  explicit StructPattern(StructRef node) : node_(std::move(node)) {}
  const StructRef& node() const { return node_; }

private:
  StructRef node_;
};

namespace detail {
// The shared node of each kind. They are compiled once, in TermBase.cpp, so that the node
// variants are built, moved and destroyed in that unit only, not in every unit that builds a
// typed pattern.
PatternRef patternNode(PatternNode::Alt n);
PatternRef patternNode(PatternNode::WithError n);
PatternRef patternNode(PatternNode::NamedPattern n);
PatternRef patternNode(PatternNode::MapPattern n);
PatternRef patternNode(PatternNode::JoinPattern n);
PatternRef patternNode(PatternNode::FailPattern n);
PatternRef patternNode(PatternNode::ListPattern n);
PatternRef patternNode(PatternNode::DictPattern n);
PatternRef patternNode(PatternNode::PerSysPattern n);
PatternRef patternNode(PatternNode::TaggedPattern n);
PatternRef patternNode(PatternNode::SomeTaggedPattern n);
PatternRef patternNode(PatternNode::StructPattern n);
PatternRef patternNode(PatternNode::AtomPattern n);
PatternRef patternNode(PatternNode::FunPattern n);
PatternRef patternNode(PatternNode::EvalTerm n);
PatternRef patternNode(PatternNode::ActionPattern n);
PatternRef patternNode(PatternNode::AnyTerm n);
StructRef structNode(StructNode::Field n);
StructRef structNode(StructNode::OptField n);
StructRef structNode(StructNode::WholePattern n);
StructRef structNode(StructNode::NilPattern n);

template <class R, class Node>
TermPattern<R> pattern(Node n) {
  return TermPattern<R>(patternNode(std::move(n)));
}
template <class R, class Node>
StructPattern<R> chain(Node n) {
  return StructPattern<R>(structNode(std::move(n)));
}
template <class T>
const T& as(const std::any& a) {
  return std::any_cast<const T&>(a);
}
// The value moved out of an any that is not read again.
template <class T>
T take(std::any& a) {
  return std::any_cast<T>(std::move(a));
}
}  // namespace detail

// The pattern variants, each built from its fields.
template <class A, class B>
TermPattern<Either<A, B>> altPattern(const TermPattern<A>& p, const TermPattern<B>& q) {
  return detail::pattern<Either<A, B>>(PatternNode::Alt{
      p.node(), q.node(),
      [](std::any a) { return std::any(Either<A, B>(std::in_place_index<0>, detail::take<A>(a))); },
      [](std::any b) { return std::any(Either<A, B>(std::in_place_index<1>, detail::take<B>(b))); }});
}
template <class R>
TermPattern<R> withErrorPattern(const TermPattern<R>& p, TermError e) {
  return detail::pattern<R>(PatternNode::WithError{p.node(), std::move(e)});
}
template <class R>
TermPattern<R> namedPattern(std::string name, const TermPattern<R>& p) {
  return detail::pattern<R>(PatternNode::NamedPattern{std::move(name), p.node()});
}
// MapPattern: the function accepts P's result or fails with an error of its own.
template <class R, class A>
TermPattern<R> mapPattern(std::function<MatchResult<R>(const A&)> f, const TermPattern<A>& p) {
  return detail::pattern<R>(PatternNode::MapPattern{
      [f = std::move(f)](const std::any& a) -> MatchResult<std::any> {
        MatchResult<R> r = f(detail::as<A>(a));
        if (r.index() == 0) return MatchResult<std::any>(std::in_place_index<0>, std::get<0>(std::move(r)));
        return MatchResult<std::any>(std::in_place_index<1>, std::any(std::get<1>(std::move(r))));
      },
      p.node()});
}
template <class R>
TermPattern<R> joinPattern(const TermPattern<TermPattern<R>>& pp) {
  return detail::pattern<R>(PatternNode::JoinPattern{
      pp.node(), [](const std::any& a) { return detail::as<TermPattern<R>>(a).node(); }});
}
template <class R>
TermPattern<R> failPattern(TermError e) {
  return detail::pattern<R>(PatternNode::FailPattern{std::move(e)});
}
template <class A>
TermPattern<std::vector<A>> listPattern(const TermPattern<A>& p) {
  return detail::pattern<std::vector<A>>(PatternNode::ListPattern{p.node(), [](std::vector<std::any> xs) {
    std::vector<A> out;
    out.reserve(xs.size());
    for (auto& x : xs) out.push_back(detail::take<A>(x));
    return std::any(std::move(out));
  }});
}
template <class A>
TermPattern<std::map<std::string, A>> dictPattern(const TermPattern<A>& p) {
  return detail::pattern<std::map<std::string, A>>(
      PatternNode::DictPattern{p.node(), [](std::map<std::string, std::any> xs) {
        std::map<std::string, A> out;
        for (auto& [k, x] : xs) out.emplace_hint(out.end(), k, detail::take<A>(x));
        return std::any(std::move(out));
      }});
}
template <class A>
TermPattern<DefaultMap<SystemName, A>> perSysPattern(const TermPattern<A>& p) {
  return detail::pattern<DefaultMap<SystemName, A>>(PatternNode::PerSysPattern{p.node(), [](DefaultMap<SystemName, std::any> m) {
    DefaultMap<SystemName, A> out{detail::take<A>(m.defaultMapVal), {}};
    for (auto& [k, x] : m.defaultMapMap) out.defaultMapMap.emplace(k, detail::take<A>(x));
    return std::any(std::move(out));
  }});
}
template <class R>
TermPattern<R> taggedPattern(const std::map<std::string, TermPattern<R>>& cases) {
  std::map<std::string, PatternRef> nodes;
  for (const auto& [tag, p] : cases) nodes.emplace(tag, p.node());
  return detail::pattern<R>(PatternNode::TaggedPattern{std::move(nodes)});
}
template <class A>
TermPattern<std::pair<std::string, std::vector<A>>> someTaggedPattern(const TermPattern<A>& p) {
  using R = std::pair<std::string, std::vector<A>>;
  return detail::pattern<R>(PatternNode::SomeTaggedPattern{p.node(), [](std::string tag, std::vector<std::any> xs) {
    std::vector<A> out;
    out.reserve(xs.size());
    for (auto& x : xs) out.push_back(detail::take<A>(x));
    return std::any(R{std::move(tag), std::move(out)});
  }});
}
template <class R>
TermPattern<R> structPattern(const StructPattern<R>& chain) {
  return detail::pattern<R>(PatternNode::StructPattern{chain.node()});
}
template <AtomPattern K>
TermPattern<AtomResult<K>> atomPattern() {
  return detail::pattern<AtomResult<K>>(PatternNode::AtomPattern{K});
}
TermPattern<TermFun> funPattern();
TermPattern<Term> evalTerm();
TermPattern<TermAction> actionPattern();
TermPattern<Term> anyTerm();

// Field chains, written from the first field to the last: fieldPattern(fieldPattern(nil, a), b).
template <class A, class B>
StructPattern<std::pair<A, B>> fieldPattern(const StructPattern<A>& rest, std::string name,
                                            const TermPattern<B>& p) {
  return detail::chain<std::pair<A, B>>(StructNode::Field{
      rest.node(), std::move(name), p.node(),
      [](std::any a, std::any b) { return std::any(std::pair<A, B>(detail::take<A>(a), detail::take<B>(b))); }});
}
template <class A, class B>
StructPattern<std::pair<A, B>> optFieldPattern(const StructPattern<A>& rest, std::string name,
                                               const TermPattern<B>& p, std::function<B()> fallback) {
  return detail::chain<std::pair<A, B>>(StructNode::OptField{
      rest.node(), std::move(name), p.node(),
      [fallback = std::move(fallback)] { return std::any(fallback()); },
      [](std::any a, std::any b) { return std::any(std::pair<A, B>(detail::take<A>(a), detail::take<B>(b))); }});
}
template <class R>
StructPattern<R> wholePattern(const TermPattern<R>& p) {
  return detail::chain<R>(StructNode::WholePattern{p.node()});
}
StructPattern<Unit> nilPattern();

// Mapping, applicative and sequencing over patterns. Each builds only MapPattern, JoinPattern
// and AnyTerm nodes; the functions inside never fail.
template <class F, class A, class R = std::invoke_result_t<F, const A&>>
TermPattern<R> fmapPattern(F f, const TermPattern<A>& p) {
  return mapPattern<R, A>(
      [f = std::move(f)](const A& a) { return MatchResult<R>(std::in_place_index<1>, f(a)); }, p);
}
template <class X, class A>
TermPattern<X> replacePattern(X x, const TermPattern<A>& p) {
  return mapPattern<X, A>([x = std::move(x)](const A&) { return MatchResult<X>(std::in_place_index<1>, x); }, p);
}
template <class X>
TermPattern<X> purePattern(X x) {
  return replacePattern(std::move(x), anyTerm());
}
template <class A, class R>
TermPattern<R> apPattern(const TermPattern<std::function<R(const A&)>>& pf, const TermPattern<A>& pa) {
  using G = std::function<R(const A&)>;
  return joinPattern(fmapPattern([pa](const G& g) { return fmapPattern(g, pa); }, pf));
}
template <class F, class A, class B, class R = std::invoke_result_t<F, const A&, const B&>>
TermPattern<R> combinePattern(F f, const TermPattern<A>& pa, const TermPattern<B>& pb) {
  using G = std::function<R(const B&)>;
  auto curried = fmapPattern([f](const A& a) { return G([f, a](const B& b) { return f(a, b); }); }, pa);
  return joinPattern(fmapPattern([pb](const G& g) { return fmapPattern(g, pb); }, curried));
}
template <class A, class B>
TermPattern<B> keepRightPattern(const TermPattern<A>& pa, const TermPattern<B>& pb) {
  using G = std::function<B(const B&)>;
  auto ids = fmapPattern([](const A&) { return G([](const B& b) { return b; }); }, pa);
  return joinPattern(fmapPattern([pb](const G& g) { return fmapPattern(g, pb); }, ids));
}
template <class A, class B>
TermPattern<A> keepLeftPattern(const TermPattern<A>& pa, const TermPattern<B>& pb) {
  using G = std::function<A(const B&)>;
  auto consts = fmapPattern([](const A& a) { return G([a](const B&) { return a; }); }, pa);
  return joinPattern(fmapPattern([pb](const G& g) { return fmapPattern(g, pb); }, consts));
}
template <class A, class K, class P = std::invoke_result_t<K, const A&>>
TermPattern<typename P::Result> bindPattern(const TermPattern<A>& p, K k) {
  return joinPattern(fmapPattern(std::move(k), p));
}
template <class A, class B>
TermPattern<B> thenPattern(const TermPattern<A>& p, const TermPattern<B>& q) {
  return joinPattern(replacePattern(q, p));
}

// The first pattern that matches, in the trial order of a balanced split: odd positions before
// even ones, recursively (8 patterns: 1, 5, 3, 7, 2, 6, 4, 8). One pattern is returned as it is.
// An empty list gives a pattern that always fails.
template <class R>
TermPattern<R> choicePattern(const std::vector<TermPattern<R>>& ps) {
  if (ps.empty())
    return failPattern<R>(TermError{0, {}, ErrorShape{ErrorShape::CustomError{"no alternatives to choose from"}}});
  if (ps.size() == 1) return ps.front();
  std::vector<TermPattern<R>> odd, even;
  for (std::size_t i = 0; i < ps.size(); ++i) (i % 2 == 0 ? odd : even).push_back(ps[i]);
  return fmapPattern(
      [](const Either<R, R>& e) { return e.index() == 0 ? std::get<0>(e) : std::get<1>(e); },
      altPattern(choicePattern(odd), choicePattern(even)));
}

// The value stored under `key`, or nothing.
template <class V>
std::optional<V> lookupCaseText(const std::string& key, const std::map<std::string, V>& m) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}
// The update function that removes a field: for every key and value there is no new value.
template <class V>
std::optional<V> dropEntry(const std::string&, const V&) {
  return std::nullopt;
}
// Looks `key` up and updates it in one go: the old value (or nothing) and the map after `update`
// (which yields the new value or nothing to remove the entry).
template <class V, class U>
std::pair<std::optional<V>, std::map<std::string, V>> lookupFieldText(const std::string& key, U&& update,
                                                                      std::map<std::string, V> m) {
  auto it = m.find(key);
  if (it == m.end()) return {std::nullopt, std::move(m)};
  std::optional<V> old = it->second;
  std::optional<V> now = update(key, *old);
  if (now)
    it->second = std::move(*now);
  else
    m.erase(it);
  return {std::move(old), std::move(m)};
}

// Matching a value against a pattern, implemented by the evaluator: the action yields the
// failure or the result (as std::any of the pattern's result type). It never raises for a
// mismatch; exceptions of deferred actions that it forces propagate.
IO<MatchResult<std::any>> matchSomePattern(const SomePattern& pattern, const Term& term);
// The same match, run at once.
MatchResult<std::any> matchSomePatternNow(const SomePattern& pattern, const Term& term);

// The match of matchPattern, run at once: what running its action yields, without making one.
template <class R>
MatchResult<R> matchAtOnce(const TermPattern<R>& pattern, const Term& term) {
  MatchResult<std::any> r = matchSomePatternNow(pattern.some(), term);
  if (r.index() == 0) return MatchResult<R>(std::in_place_index<0>, std::get<0>(std::move(r)));
  return MatchResult<R>(std::in_place_index<1>, std::any_cast<R>(std::get<1>(std::move(r))));
}

template <class R>
IO<MatchResult<R>> matchPattern(const TermPattern<R>& pattern, const Term& term) {
  return [pattern, term]() -> MatchResult<R> { return matchAtOnce(pattern, term); };
}

}  // namespace zarn::script
