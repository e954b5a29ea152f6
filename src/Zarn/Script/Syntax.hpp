// The syntax tree of the script language: node types, the spanned tree, the record of builtins
// that parsing resolves references through, the node builders the grammar finishes its
// productions with, one-layer mapping, and the structural text form of trees.
//
// The node types are generic in the builtin type B and (except Pattern) in the child type R; a
// parsed script is a `SyntaxTreeOf<B>`: a `Mu` around an `Attach` of the node's span and a
// `SyntaxNode<B, SyntaxTreeOf<B>>`. The system uses B = BuiltinDef (`SyntaxTree`).
// Trees are immutable and share their subtrees.
//
// Variant alternatives are in their declared order; the text form depends on it (ORDER SYNTAX).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/Zarn/Script/Common_Attach.hpp"
#include "src/Zarn/Script/Common_Show.hpp"
#include "src/Zarn/Script/Common_Showing.hpp"
#include "src/Zarn/Script/Common_SourcePos.hpp"
#include "src/Zarn/Script/Parsec.hpp"
#include "src/Zarn/Script/SyntaxLexer.hpp"
#include "src/Zarn/Script/TermBase.hpp"
#include "src/Zarn/Script/TermEnv.hpp"
#include "src/Zarn/Script/TermRunner.hpp"
#include "src/Zarn/Script/TermShow.hpp"

namespace zarn::script {

template <class B, class R>
struct SyntaxNode;
template <class B>
struct PatternEntry;

template <class B>
struct SyntaxF {
  template <class R>
  using type = SyntaxNode<B, R>;
};
// (start, end) of the text a node was parsed from; end is the position after its last character.
using Span = SourceSpan;
// The spanned tree: every node carries its span.
template <class B>
using SyntaxTreeOf = Mu<SourceSpan, SyntaxF<B>::template type>;

// ORDER SYNTAX: PVar, PDict.
template <class B>
struct Pattern {
  struct PVar {
    std::string name;
  };
  struct PDict {
    std::vector<PatternEntry<B>> entries;
  };
  std::variant<PVar, PDict> v;
};

// One entry of a dictionary pattern: field name, sub-pattern, optional default expression.
template <class B>
struct PatternEntry {
  std::string field;
  Pattern<B> pattern;
  std::optional<SyntaxTreeOf<B>> defaultValue;
};

// ORDER SYNTAX: DoAp, DoPure, DoJoin. No alternative holds a B. `height` is how deep the node
// nests (its own level included, trees in DoPure counted), kept for the parser's depth limit.
// `pure` is whether the node holds no DoJoin, kept so that the evaluator need not walk the node
// to tell.
template <class B, class R>
struct DoNode {
  struct DoAp {
    std::shared_ptr<const DoNode> first;
    std::shared_ptr<const DoNode> second;
  };
  struct DoPure {
    R expr;
  };
  struct DoJoin {
    std::shared_ptr<const DoNode> inner;
  };
  std::variant<DoAp, DoPure, DoJoin> v;
  int height = 1;
  bool pure = true;
};

// ORDER SYNTAX: VarAssoc, ImportFrom.
template <class R>
struct DictAssoc {
  struct VarAssoc {
    std::string name;
    std::vector<std::string> path;  // further dotted names: a.b.c has the name a, the path b, c
    R value;
  };
  struct ImportFrom {
    R source;
    std::vector<std::string> names;
  };
  std::variant<VarAssoc, ImportFrom> v;

  // An entry is made from its alternative in its place (the parser's replies emplace one).
  DictAssoc(VarAssoc&& a) : v(std::in_place_type<VarAssoc>, std::move(a)) {}
  DictAssoc(const VarAssoc& a) : v(std::in_place_type<VarAssoc>, a) {}
  DictAssoc(ImportFrom&& i) : v(std::in_place_type<ImportFrom>, std::move(i)) {}
  DictAssoc(const ImportFrom& i) : v(std::in_place_type<ImportFrom>, i) {}
};

// A statement of a do-block: the pattern its result binds ("calc"), or none ("run").
template <class B, class R>
using DoStatement = std::pair<std::optional<Pattern<B>>, DoNode<B, R>>;

// The atom of an SAtom node. Scripts write only texts and integers, which are held in place;
// any other atom is boxed, so that nodes stay small. Made from and read as an Atom.
struct SyntaxAtom {
  std::variant<Atom::S, Atom::I, Boxed<Atom>> v;

  SyntaxAtom() = default;
  SyntaxAtom(Atom atom) : v(held(std::move(atom))) {}
  SyntaxAtom(Atom::S text) : v(std::move(text)) {}
  SyntaxAtom(Atom::I value) : v(value) {}
  Atom atom() const {
    if (const auto* t = std::get_if<Atom::S>(&v)) return Atom{*t};
    if (const auto* i = std::get_if<Atom::I>(&v)) return Atom{*i};
    return *std::get<Boxed<Atom>>(v);
  }
  operator Atom() const { return atom(); }

private:
  static std::variant<Atom::S, Atom::I, Boxed<Atom>> held(Atom&& a) {
    if (auto* t = std::get_if<Atom::S>(&a.v)) return std::move(*t);
    if (const auto* i = std::get_if<Atom::I>(&a.v)) return *i;
    return Boxed<Atom>(std::move(a));
  }
};

// Where the evaluator keeps what it found once of a node, for every later evaluation of it: an
// object kept elsewhere for the whole run, which the holder does not own. A copy or a move of
// the holder starts empty, as it may belong to another node.
class KeptPlace {
public:
  KeptPlace() noexcept = default;
  KeptPlace(const KeptPlace&) noexcept {}
  KeptPlace& operator=(const KeptPlace&) noexcept {
    p_.store(nullptr, std::memory_order_relaxed);
    return *this;
  }
  const void* get() const noexcept { return p_.load(std::memory_order_acquire); }
  void set(const void* p) const noexcept { p_.store(p, std::memory_order_release); }

private:
  mutable std::atomic<const void*> p_{nullptr};
};

// The annotations that every evaluation of a node gives its value (one label at the node's span),
// shared by every evaluation after the first. A node evaluated once keeps nothing (it is only
// marked), so that its list goes with its value.
class KeptAnnotations {
public:
  // The list of `label` at `span`: the kept one, or a new one (kept from the second call on;
  // the first to keep wins). Every call passes the same label; a span other than the kept list's
  // gets a list of its own.
  Annotations get(AnnotationLabel label, const SourceSpan& span) const {
    std::atomic<const Annotations*>& slot = kept_.slot();
    const Annotations* seen = KeptPointer<Annotations>::marked();
    const Annotations* k = slot.load(std::memory_order_acquire);
    if (k && k != seen) {
      if (k->head().span == span) return *k;
      return Annotations::cons(Annotation{label, span}, Annotations{});
    }
    Annotations made = Annotations::cons(Annotation{label, span}, Annotations{});
    const Annotations* expected = nullptr;
    if (!k && slot.compare_exchange_strong(expected, seen, std::memory_order_relaxed)) return made;
    if (expected && expected != seen) return made;
    auto* mine = new Annotations(made);
    expected = seen;
    if (!slot.compare_exchange_strong(expected, mine, std::memory_order_acq_rel, std::memory_order_relaxed))
      delete mine;
    return made;
  }

  // The kept list where there is one and it is at `span` (what get gives there, without a copy);
  // null otherwise.
  const Annotations* keptAt(const SourceSpan& span) const noexcept {
    const Annotations* k = kept_.slot().load(std::memory_order_acquire);
    return k && k != KeptPointer<Annotations>::marked() && k->head().span == span ? k : nullptr;
  }

private:
  KeptPointer<Annotations> kept_;
};

// N kept lists of one node, one per label that its evaluations give (see KeptAnnotations), made
// when first asked for, so that a node holds one word for them.
template <std::size_t N>
class KeptAnnotationSet {
public:
  const KeptAnnotations& operator[](std::size_t i) const {
    std::atomic<const Set*>& slot = set_.slot();
    const Set* s = slot.load(std::memory_order_acquire);
    if (!s) {
      auto* mine = new Set();
      const Set* expected = nullptr;
      if (slot.compare_exchange_strong(expected, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
        s = mine;
      } else {
        delete mine;
        s = expected;
      }
    }
    return s->lists[i];
  }

private:
  struct Set {
    KeptAnnotations lists[N];
  };
  KeptPointer<Set> set_;
};

// The elements of a list literal's node, read as a vector of trees (by index, or walked in
// order; each read yields the element's tree). Integer and text atoms are held compactly in the
// store (see ListLiterals) and read as leaves made when read; every other element is held as its
// tree. The node shares the store with every value made from it, so that a list value holds no
// term of its own for its literal elements.
template <class B>
class ListElementTrees {
public:
  using Tree = SyntaxTreeOf<B>;
  struct Store final : ListLiterals {
    // The trees of the Other elements, in order. A node freed while it alone holds the store
    // takes them out, so that freeing a deep tree stays flat (see SpannedCell).
    mutable std::vector<Tree> others;
  };
  using const_iterator = IndexedIterator<ListElementTrees, Tree>;
  using iterator = const_iterator;
  using value_type = Tree;

  // Collects the elements one at a time, as a parse reads them.
  class Builder {
  public:
    void push_back(Tree t);
    ListElementTrees take() && {
      if (store_) store_->finish();
      return ListElementTrees(std::move(store_));
    }

  private:
    std::shared_ptr<Store> store_;
  };

  ListElementTrees() = default;
  ListElementTrees(const std::vector<Tree>& trees) {
    Builder b;
    for (const Tree& t : trees) b.push_back(t);
    *this = std::move(b).take();
  }
  ListElementTrees(std::initializer_list<Tree> trees) : ListElementTrees(std::vector<Tree>(trees)) {}
  explicit ListElementTrees(std::shared_ptr<const Store> store) noexcept : store_(std::move(store)) {}

  std::size_t size() const noexcept { return store_ ? store_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  Tree operator[](std::size_t i) const;
  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, size()); }
  // What the node shares with the values made from it; null for no elements.
  const std::shared_ptr<const Store>& store() const noexcept { return store_; }
  // How deep the deepest element nests, 0 without elements.
  int height() const;
  // Moves the trees of the Other elements to the end of `out`, where nothing else holds them.
  void releaseInto(std::vector<Tree>& out) {
    if (!store_ || store_.use_count() != 1) return;
    for (Tree& t : store_->others) out.push_back(std::move(t));
    store_->others.clear();
  }

private:
  std::shared_ptr<const Store> store_;
};

namespace syntax_detail {
// A list node's elements: compact for the trees of a parse, a plain vector for any other child.
template <class B, class R>
using ListElementsOf = std::conditional_t<std::is_same_v<R, SyntaxTreeOf<B>>, ListElementTrees<B>, std::vector<R>>;
}  // namespace syntax_detail

// ORDER SYNTAX: SDict, SList, SFun, With, SAp, SAtom, SVar, SBuiltin, SDo. The parameter of
// SFun, the builtin of SBuiltin and the statements and result of SDo are boxed (`Boxed`): a node
// is as large as its largest alternative, and these would make every node twice as large.
template <class B, class R>
struct SyntaxNode {
  struct SDict {
    bool recursive;
    std::vector<DictAssoc<R>> entries;
  };
  struct SList {
    syntax_detail::ListElementsOf<B, R> elements;
  };
  struct SFun {
    SFun(Boxed<Pattern<B>> p, R b) : param(std::move(p)), body(std::move(b)) {}
    Boxed<Pattern<B>> param;
    R body;
    KeptAnnotations annotations;  // "function" at the node's span
    KeptPlace site;               // what the evaluator keeps of the literal
  };
  struct With {
    R scope;
    R body;
  };
  struct SAp {
    SAp(R f, R x) : fun(std::move(f)), arg(std::move(x)) {}
    R fun;
    R arg;
    KeptAnnotations annotations;  // "evaluation of an application" at the node's span
  };
  struct SAtom {
    explicit SAtom(SyntaxAtom a) : atom(std::move(a)) {}
    SyntaxAtom atom;
    LiteralTerm value;  // what evaluating the literal gives, made once
  };
  struct SVar {
    std::string name;
    SlotHint slot{};  // where lookups of the name found it last
  };
  struct SBuiltin {
    Boxed<B> builtin;
  };
  struct SDo {
    SDo(R i, Boxed<std::vector<DoStatement<B, R>>> s, Boxed<DoNode<B, R>> r)
        : impl(std::move(i)), statements(std::move(s)), result(std::move(r)) {}
    R impl;
    Boxed<std::vector<DoStatement<B, R>>> statements;
    Boxed<DoNode<B, R>> result;
    // The lists of the labels of the block's evaluation (in the order the evaluator numbers them).
    KeptAnnotationSet<8> annotations;
  };
  std::variant<SDict, SList, SFun, With, SAp, SAtom, SVar, SBuiltin, SDo> v;
};

// The builtins a parse resolves its references through.
template <class B>
struct ParseBuiltins {
  std::function<B(const MetaSystemName&)> pbPackage;
  B pbSubPath;
  B pbDotPath;
  B pbEnv;
  std::function<B(const std::string&)> pbField;
  std::function<B(const std::string&)> pbTag;
  B pbLookup;
  std::vector<std::pair<std::string, B>> pbBuiltins;
};

using SyntaxTree = SyntaxTreeOf<BuiltinDef>;
using Syntax = SyntaxNode<BuiltinDef, SyntaxTree>;

// ---- spans and heights ----

// Positions in order of source name (as unsigned bytes, a proper prefix first), line, column.
// Positions of one source (the common case: the two ends of spans of one parse) are compared
// inline; the names of two sources out of line.
bool sourceNameLess(const SourceName& a, const SourceName& b);
inline bool sourcePosLess(const SourcePos& a, const SourcePos& b) {
  if (a.sourceName != b.sourceName) return sourceNameLess(a.sourceName, b.sourceName);
  if (a.sourceLine != b.sourceLine) return a.sourceLine < b.sourceLine;
  return a.sourceColumn < b.sourceColumn;
}

namespace syntax_detail {
// The cell of a parsed node: its layer and how deep the tree below it nests, without a table of
// virtual functions. Made with one allocation (control block and cell together). Freeing a deep
// tree does not nest the C++ stack per level: the cell freed first on a thread collects the
// child trees of every cell freed under it in a queue and releases them one at a time.
template <class B>
class SpannedCell final : public SyntaxTreeOf<B>::HeldCell {
public:
  using Tree = SyntaxTreeOf<B>;
  using Layer = typename Tree::Layer;
  SpannedCell(SourcePos&& start, SourcePos&& end, SyntaxNode<B, Tree>&& node, int height)
      : Tree::HeldCell(SourceSpan{std::move(start), std::move(end)}, std::move(node), height) {}
  // The node made in its place in the cell by `make`, which converts to the node.
  template <class Make>
  SpannedCell(std::in_place_t, SourcePos&& start, SourcePos&& end, Make&& make, int height)
      : Tree::HeldCell(SourceSpan{std::move(start), std::move(end)}, std::forward<Make>(make), height) {}
  ~SpannedCell() {
    static thread_local std::vector<Tree> queued;
    static thread_local bool draining = false;
    takeChildren(queued);
    if (draining) return;
    draining = true;
    while (!queued.empty()) {
      Tree next = std::move(queued.back());
      queued.pop_back();
    }
    draining = false;
  }
private:
  // Moves the child trees held directly by the node (not those inside do-nodes, which are
  // shared and immutable) to the end of `out`.
  void takeChildren(std::vector<Tree>& out) {
    using N = SyntaxNode<B, Tree>;
    std::visit(
        [&out](auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, typename N::SDict>) {
            for (auto& e : x.entries)
              std::visit([&out](auto& a) {
                if constexpr (requires { a.value; }) out.push_back(std::move(a.value)); else out.push_back(std::move(a.source));
              }, e.v);
          } else if constexpr (std::is_same_v<X, typename N::SList>) {
            x.elements.releaseInto(out);
          } else if constexpr (std::is_same_v<X, typename N::SFun>) {
            out.push_back(std::move(x.body));
          } else if constexpr (std::is_same_v<X, typename N::With>) {
            out.push_back(std::move(x.scope));
            out.push_back(std::move(x.body));
          } else if constexpr (std::is_same_v<X, typename N::SAp>) {
            out.push_back(std::move(x.fun));
            out.push_back(std::move(x.arg));
          } else if constexpr (std::is_same_v<X, typename N::SDo>) {
            out.push_back(std::move(x.impl));
          }
        },
        this->layer_.attachNode.v);
  }
};

// Where the cells of a parse's nodes live. While a whole script is parsed on a thread (see
// `NodePoolScope`), cells are carved one after another from large chunks instead of being
// allocated one by one. A chunk counts its cells that are still alive and is freed with the
// last of them, on whichever thread that goes; the thread carving from a chunk holds it until
// it moves on to the next chunk or the thread ends. Each cell is still freed on its own, through
// the queue above, so freeing a deep tree stays flat and frees exactly what it did before.
void* allocateNodeBlock(std::size_t bytes);
void freeNodeBlock(void* block) noexcept;
// Whether this thread is inside a `NodePoolScope`.
bool poolingNodes() noexcept;
// Cells hold nothing aligned beyond a word, so they are carved at that alignment: a cell with its
// counts is 104 bytes, which a 16-byte alignment would pad to 112.
inline constexpr std::size_t kNodeBlockAlign = alignof(void*);

template <class T>
struct NodeAllocator {
  static_assert(alignof(T) <= kNodeBlockAlign);
  using value_type = T;
  NodeAllocator() = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocateNodeBlock(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { freeNodeBlock(p); }
  template <class U>
  friend bool operator==(const NodeAllocator&, const NodeAllocator<U>&) noexcept {
    return true;
  }
};
}  // namespace syntax_detail

// While one lives on a thread, the nodes that thread builds are carved from shared chunks (see
// `syntax_detail::allocateNodeBlock`); scopes nest, and the chunk in use is kept for the
// thread's next scope. Nodes outlive the scope as they would otherwise.
class NodePoolScope {
public:
  NodePoolScope();
  ~NodePoolScope();
  NodePoolScope(const NodePoolScope&) = delete;
  NodePoolScope& operator=(const NodePoolScope&) = delete;
};

// How deep a tree nests: 1 for a leaf; trees not built here count 1.
template <class B>
int syntaxHeight(const SyntaxTreeOf<B>& t) {
  return t.cell()->height();
}
template <class B>
int patternHeight(const Pattern<B>& p) {
  int h = 0;
  if (auto* d = std::get_if<typename Pattern<B>::PDict>(&p.v))
    for (const auto& e : d->entries) {
      h = std::max(h, patternHeight(e.pattern) + 1);
      if (e.defaultValue) h = std::max(h, syntaxHeight<B>(*e.defaultValue) + 1);
    }
  return h;
}
// The deepest child of a node, 0 when it has none.
template <class B>
int childHeight(const SyntaxNode<B, SyntaxTreeOf<B>>& n) {
  using N = SyntaxNode<B, SyntaxTreeOf<B>>;
  int h = 0;
  auto tree = [&h](const SyntaxTreeOf<B>& t) { h = std::max(h, syntaxHeight<B>(t)); };
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, typename N::SDict>) {
          for (const auto& e : x.entries)
            std::visit([&](const auto& a) {
              if constexpr (requires { a.value; }) tree(a.value); else tree(a.source);
            }, e.v);
        } else if constexpr (std::is_same_v<X, typename N::SList>) {
          h = std::max(h, x.elements.height());
        } else if constexpr (std::is_same_v<X, typename N::SFun>) {
          tree(x.body);
          h = std::max(h, patternHeight(*x.param));
        } else if constexpr (std::is_same_v<X, typename N::With>) {
          tree(x.scope), tree(x.body);
        } else if constexpr (std::is_same_v<X, typename N::SAp>) {
          tree(x.fun), tree(x.arg);
        } else if constexpr (std::is_same_v<X, typename N::SDo>) {
          tree(x.impl);
          for (const auto& st : *x.statements) h = std::max(h, st.second.height);
          h = std::max(h, x.result->height);
        }
      },
      n.v);
  return h;
}

namespace syntax_detail {
template <class N>
struct BuiltinOf;
template <class B, class R>
struct BuiltinOf<SyntaxNode<B, R>> {
  using type = B;
};
}  // namespace syntax_detail
template <template <class> class F>
struct NestingHeight<Mu<SourceSpan, F>> {
  using B = typename syntax_detail::BuiltinOf<F<Mu<SourceSpan, F>>>::type;
  static int of(const Mu<SourceSpan, F>& t) { return syntaxHeight<B>(t); }
};
template <class B, class R>
struct NestingHeight<DoNode<B, R>> {
  static int of(const DoNode<B, R>& d) { return d.height; }
};

// ---- node builders ----

// The annotated node: span (start, end) around `node`, which moves straight into the new cell
// from where it lies (the parser's replies hand over their nodes so).
template <class B>
SyntaxTreeOf<B> mkAttachFrom(SourcePos start, SourcePos end, SyntaxNode<B, SyntaxTreeOf<B>>&& node) {
  int h = childHeight<B>(node) + 1;
  using Cell = syntax_detail::SpannedCell<B>;
  using Handle = std::shared_ptr<const typename SyntaxTreeOf<B>::Cell>;
  if (syntax_detail::poolingNodes())
    return SyntaxTreeOf<B>(Handle(std::allocate_shared<Cell>(syntax_detail::NodeAllocator<Cell>(), std::move(start),
                                                             std::move(end), std::move(node), h)));
  return SyntaxTreeOf<B>(Handle(std::make_shared<Cell>(std::move(start), std::move(end), std::move(node), h)));
}
// The same for a node of its own.
template <class B>
SyntaxTreeOf<B> mkAttach(SourcePos start, SourcePos end, SyntaxNode<B, SyntaxTreeOf<B>> node) {
  return mkAttachFrom<B>(std::move(start), std::move(end), std::move(node));
}

namespace syntax_detail {
// Converts to the node of one alternative `Alt` that holds no tree (a leaf), made where the
// conversion's result goes (a cell's layer).
template <class B, class Alt>
struct LeafMaker {
  using N = SyntaxNode<B, SyntaxTreeOf<B>>;
  Alt& leaf;
  operator N() && { return N{decltype(N::v)(std::in_place_type<Alt>, std::move(leaf))}; }
};
}  // namespace syntax_detail

// The annotated leaf node (a variable, builtin or atom): span (start, end) around `leaf`, which
// moves straight into the new cell's node.
template <class B, class Alt>
SyntaxTreeOf<B> mkLeafFrom(SourcePos start, SourcePos end, Alt&& leaf) {
  using Cell = syntax_detail::SpannedCell<B>;
  using Handle = std::shared_ptr<const typename SyntaxTreeOf<B>::Cell>;
  static_assert(!std::is_lvalue_reference_v<Alt>, "the leaf moves into the node");
  syntax_detail::LeafMaker<B, Alt> make{leaf};
  if (syntax_detail::poolingNodes())
    return SyntaxTreeOf<B>(Handle(std::allocate_shared<Cell>(syntax_detail::NodeAllocator<Cell>(), std::in_place,
                                                             std::move(start), std::move(end), std::move(make), 1)));
  return SyntaxTreeOf<B>(Handle(std::make_shared<Cell>(std::in_place, std::move(start), std::move(end), std::move(make), 1)));
}

// (smallest start, largest end) of the two nodes' spans.
template <class B>
SourceSpan spanUnion(const SyntaxTreeOf<B>& a, const SyntaxTreeOf<B>& b) {
  const SourceSpan& sa = a.unMu().attachVal;
  const SourceSpan& sb = b.unMu().attachVal;
  return SourceSpan{sourcePosLess(sb.first, sa.first) ? sb.first : sa.first,
                    sourcePosLess(sa.second, sb.second) ? sb.second : sa.second};
}

namespace syntax_detail {
// Converts to the node SAp f x, made where the conversion's result goes (a cell's layer).
template <class B>
struct ApplicationMaker {
  using Tree = SyntaxTreeOf<B>;
  using N = SyntaxNode<B, Tree>;
  Tree& f;
  Tree& x;
  operator N() && { return N{decltype(N::v)(std::in_place_type<typename N::SAp>, std::move(f), std::move(x))}; }
};
}  // namespace syntax_detail

// SAp g x, spanning both. The node is made in its cell, not moved there.
template <class B>
SyntaxTreeOf<B> applicationChain(SyntaxTreeOf<B> g, SyntaxTreeOf<B> x) {
  SourceSpan span = spanUnion<B>(g, x);
  const int h = std::max(syntaxHeight<B>(g), syntaxHeight<B>(x)) + 1;
  using Cell = syntax_detail::SpannedCell<B>;
  using Handle = std::shared_ptr<const typename SyntaxTreeOf<B>::Cell>;
  syntax_detail::ApplicationMaker<B> make{g, x};
  if (syntax_detail::poolingNodes())
    return SyntaxTreeOf<B>(Handle(std::allocate_shared<Cell>(syntax_detail::NodeAllocator<Cell>(), std::in_place,
                                                             std::move(span.first), std::move(span.second),
                                                             std::move(make), h)));
  return SyntaxTreeOf<B>(
      Handle(std::make_shared<Cell>(std::in_place, std::move(span.first), std::move(span.second), std::move(make), h)));
}
// x | g: SAp g x.
template <class B>
SyntaxTreeOf<B> mkPipeAp(SyntaxTreeOf<B> x, SyntaxTreeOf<B> g) {
  return applicationChain<B>(std::move(g), std::move(x));
}
// One "/" step of a path: (g applied to acc) applied to y.
template <class B>
SyntaxTreeOf<B> mkApSteps(SyntaxTreeOf<B> acc, std::pair<SyntaxTreeOf<B>, SyntaxTreeOf<B>> step) {
  return applicationChain<B>(applicationChain<B>(std::move(step.first), std::move(acc)), std::move(step.second));
}

// The same node under the span (start, end); its children keep theirs.
template <class B>
SyntaxTreeOf<B> reattachSpan(SourcePos start, SourcePos end, SyntaxTreeOf<B> node) {
  return mkAttach<B>(std::move(start), std::move(end), node.unMu().attachNode);
}

template <class T>
std::tuple<SourcePos, SourcePos, T> mkTriple(SourcePos start, SourcePos end, T value) {
  return {std::move(start), std::move(end), std::move(value)};
}
template <class T>
std::tuple<SourcePos, SourcePos, T> mkTriple3(SourcePos start, SourcePos end, T value) {
  return mkTriple(std::move(start), std::move(end), std::move(value));
}

// SAtom (S text of the characters).
template <class B>
SyntaxNode<B, SyntaxTreeOf<B>> mkStringAtom(std::u32string_view chars);
// SAtom (I digitsValue of the digits).
template <class B>
SyntaxNode<B, SyntaxTreeOf<B>> mkNumberAtom(std::u32string_view digits);
Atom textAtom(std::u32string_view chars);
Atom intAtom(std::int64_t value);

template <class B>
SyntaxNode<B, SyntaxTreeOf<B>> mkStringAtom(std::u32string_view chars) {
  using N = SyntaxNode<B, SyntaxTreeOf<B>>;
  return N{typename N::SAtom{textAtom(chars)}};
}
template <class B>
SyntaxNode<B, SyntaxTreeOf<B>> mkNumberAtom(std::u32string_view digits) {
  using N = SyntaxNode<B, SyntaxTreeOf<B>>;
  return N{typename N::SAtom{intAtom(digitsValue(digits))}};
}

template <class B>
void ListElementTrees<B>::Builder::push_back(Tree t) {
  using N = SyntaxNode<B, Tree>;
  if (!store_) store_ = std::make_shared<Store>();
  const auto& layer = t.unMu();
  if (const auto* a = std::get_if<typename N::SAtom>(&layer.attachNode.v)) {
    if (const auto* i = std::get_if<Atom::I>(&a->atom.v)) {
      if (store_->addInt(layer.attachVal, i->value)) return;
    } else if (const auto* text = std::get_if<Atom::S>(&a->atom.v)) {
      if (store_->addText(layer.attachVal, text->text)) return;
    }
  }
  store_->addOther();
  store_->others.push_back(std::move(t));
}

template <class B>
SyntaxTreeOf<B> ListElementTrees<B>::operator[](std::size_t i) const {
  using N = SyntaxNode<B, Tree>;
  const Store& st = *store_;
  switch (st.kind(i)) {
    case ListLiterals::Kind::Int: {
      SourceSpan span = st.spanAt(i);
      return mkAttach<B>(std::move(span.first), std::move(span.second), N{typename N::SAtom{SyntaxAtom(Atom::I{st.intAt(i)})}});
    }
    case ListLiterals::Kind::Text: {
      SourceSpan span = st.spanAt(i);
      return mkAttach<B>(std::move(span.first), std::move(span.second),
                         N{typename N::SAtom{SyntaxAtom(Atom::S{std::string(st.textAt(i))})}});
    }
    default: return st.others[st.otherIndex(i)];
  }
}

template <class B>
int ListElementTrees<B>::height() const {
  if (!store_) return 0;
  int h = store_->others.size() < store_->size() ? 1 : 0;
  for (const Tree& t : store_->others) h = std::max(h, syntaxHeight<B>(t));
  return h;
}

// SFun pattern body under the span (start, end).
template <class B>
SyntaxTreeOf<B> mkFunNode(SourcePos start, SourcePos end, std::pair<Pattern<B>, SyntaxTreeOf<B>> pb) {
  using N = SyntaxNode<B, SyntaxTreeOf<B>>;
  return mkAttach<B>(std::move(start), std::move(end), N{typename N::SFun{std::move(pb.first), std::move(pb.second)}});
}

template <class B>
SyntaxNode<B, SyntaxTreeOf<B>> mkPlainDict(std::vector<DictAssoc<SyntaxTreeOf<B>>> entries) {
  using N = SyntaxNode<B, SyntaxTreeOf<B>>;
  return N{typename N::SDict{false, std::move(entries)}};
}
template <class B>
SyntaxNode<B, SyntaxTreeOf<B>> mkRecDict(std::vector<DictAssoc<SyntaxTreeOf<B>>> entries) {
  using N = SyntaxNode<B, SyntaxTreeOf<B>>;
  return N{typename N::SDict{true, std::move(entries)}};
}

// What a binding prefix yields: applied to the body it gives the node With scope body.
template <class B>
struct ScopeFunction {
  SyntaxTreeOf<B> scope;
  SyntaxNode<B, SyntaxTreeOf<B>> operator()(SyntaxTreeOf<B> body) const {
    using N = SyntaxNode<B, SyntaxTreeOf<B>>;
    return N{typename N::With{scope, std::move(body)}};
  }
};

// Parser stages that consume nothing and always succeed with a bare hint at the current
// position: the scope of a "def" binding (SDict False [entry]) and of a "def*" group (SDict
// True entries), each under the entries' measured span.
template <class B>
Reply<ScopeFunction<B>> defBindingPrefix(ParseState& s,
                                         std::tuple<SourcePos, SourcePos, DictAssoc<SyntaxTreeOf<B>>> t) {
  std::vector<DictAssoc<SyntaxTreeOf<B>>> one;
  one.push_back(std::move(std::get<2>(t)));
  return okReply<ScopeFunction<B>>(
      false, ScopeFunction<B>{mkAttach<B>(std::move(std::get<0>(t)), std::move(std::get<1>(t)), mkPlainDict<B>(std::move(one)))},
      s.bareError());
}
template <class B>
Reply<ScopeFunction<B>> recBindingPrefix(
    ParseState& s, std::tuple<SourcePos, SourcePos, std::vector<DictAssoc<SyntaxTreeOf<B>>>> t) {
  return okReply<ScopeFunction<B>>(
      false,
      ScopeFunction<B>{mkAttach<B>(std::move(std::get<0>(t)), std::move(std::get<1>(t)), mkRecDict<B>(std::move(std::get<2>(t))))},
      s.bareError());
}
// The absent binder of a "run" statement.
template <class B>
Reply<std::optional<Pattern<B>>> pureNothing(ParseState& s) {
  return okReply<std::optional<Pattern<B>>>(false, std::nullopt, s.bareError());
}

// Do-nodes with their heights. A do-expression of many atoms nests DoAp as deep as it is long,
// so the children are freed through the deferred deleter: freeing a long one does not nest the
// C++ stack per level.
namespace syntax_detail {
template <class D>
std::shared_ptr<const D> doChild(D&& node) {
  return std::shared_ptr<const D>(new D(std::move(node)), detail::DeferredDeleter{});
}
}  // namespace syntax_detail
template <class B, class R>
DoNode<B, R> doAp(DoNode<B, R> first, DoNode<B, R> second) {
  int h = std::max(first.height, second.height) + 1;
  const bool pure = first.pure && second.pure;
  using D = DoNode<B, R>;
  return D{typename D::DoAp{syntax_detail::doChild(std::move(first)), syntax_detail::doChild(std::move(second))}, h,
           pure};
}
template <class B>
DoNode<B, SyntaxTreeOf<B>> doPure(SyntaxTreeOf<B> expr) {
  int h = syntaxHeight<B>(expr) + 1;
  using D = DoNode<B, SyntaxTreeOf<B>>;
  return D{typename D::DoPure{std::move(expr)}, h, true};
}
template <class B, class R>
DoNode<B, R> doJoin(DoNode<B, R> inner) {
  int h = inner.height + 1;
  using D = DoNode<B, R>;
  return D{typename D::DoJoin{syntax_detail::doChild(std::move(inner))}, h, false};
}
// The DoAp combiner as a two-argument function.
template <class B, class R>
struct DoApCombiner {
  DoNode<B, R> operator()(DoNode<B, R> left, DoNode<B, R> right) const { return doAp(std::move(left), std::move(right)); }
};

// ---- tokens that build nodes ----

// A string literal of either form: SAtom (S text). No span; the caller adds it.
template <class B>
Reply<SyntaxNode<B, SyntaxTreeOf<B>>> stringLiteral(ParseState& s) {
  return mapP(stringLiteralText, [](std::u32string text) { return mkStringAtom<B>(text); })(s);
}
// A bare path segment as a spanned S atom.
template <class B>
Reply<SyntaxTreeOf<B>> pathSegmentAtom(ParseState& s) {
  // The atom is made straight in the node's cell.
  using N = SyntaxNode<B, SyntaxTreeOf<B>>;
  SourcePos start = s.position();
  auto text = pathSegmentText(s);
  if (!text.ok()) return failAs<SyntaxTreeOf<B>>(std::move(text));
  Reply<SyntaxTreeOf<B>> out{text.outcome, std::nullopt, text.error.bare() ? s.bareError() : std::move(text.error)};
  out.value.emplace(mkLeafFrom<B>(std::move(start), s.position(), typename N::SAtom{textAtom(*text.value)}));
  return out;
}
// A number literal: SAtom (I value). No span.
template <class B>
Reply<SyntaxNode<B, SyntaxTreeOf<B>>> numberAtom(ParseState& s) {
  using N = SyntaxNode<B, SyntaxTreeOf<B>>;
  // The node is made in its place in the reply: a node is large, and each move visits it.
  auto number = numberLiteral(s);
  Reply<N> out{number.outcome, std::nullopt, std::move(number.error)};
  if (number.ok()) out.value.emplace().v.template emplace<typename N::SAtom>(typename N::SAtom{intAtom(*number.value)});
  return out;
}
// The word after "$": SAtom (S word). No span.
template <class B>
Reply<SyntaxNode<B, SyntaxTreeOf<B>>> dollarWord(ParseState& s) {
  return mapP(dollarWordText, [](std::string w) {
    using N = SyntaxNode<B, SyntaxTreeOf<B>>;
    return N{typename N::SAtom{Atom{Atom::S{std::move(w)}}}};
  })(s);
}
// The "$" node `envNode` applied to the spanned word that follows.
template <class B>
Reply<SyntaxTreeOf<B>> wordAtom(ParseState& s, const SyntaxTreeOf<B>& envNode) {
  return mapP(withSpan(mkAttachFrom<B>, dollarWord<B>),
              [&envNode](SyntaxTreeOf<B> word) { return applicationChain<B>(envNode, std::move(word)); })(s);
}

// The combiner an operator of an expression chain yields: (left, right) to the joined node.
template <class B>
using ChainCombiner = SyntaxTreeOf<B> (*)(SyntaxTreeOf<B>, SyntaxTreeOf<B>);

namespace syntax_detail {
// Both branches of the operator below, read in full.
template <class B>
[[gnu::noinline]] Reply<ChainCombiner<B>> exprChainOperatorRead(ParseState& s) {
  // Both branches begin by reading whitespace from the same state, and the second branch's
  // one-or-more whitespace ends exactly where the first branch's zero-or-more did, with the same
  // error; the run is read once and serves both.
  const ParseState saved = s;
  auto ws = skipSpaces(s);
  if (!ws.ok()) return failAs<ChainCombiner<B>>(std::move(ws));
  const ParseState afterWs = s;
  auto bar = charToken(s, U'|');
  if (bar.ok()) {
    auto pipe = sequenced(ws, std::move(bar));
    auto rest = sequenced(pipe, skipSpaces(s));
    if (rest.ok()) return okReply<ChainCombiner<B>>(true, &mkPipeAp<B>, std::move(rest.error));
    // The pipe's trailing whitespace failed: the branch is undone, the second one runs.
    s = saved;
    auto ws1 = skipSpaces1(s);
    if (ws1.outcome == Outcome::EmptyError)
      return errorReply<ChainCombiner<B>>(false, mergeError(std::move(rest.error), std::move(ws1.error)));
    if (!ws1.ok()) return failAs<ChainCombiner<B>>(std::move(ws1));
    return okReply<ChainCombiner<B>>(true, &applicationChain<B>, std::move(ws1.error));
  }
  if (ws.consumed()) {
    s = afterWs;
    return Reply<ChainCombiner<B>>{Outcome::ConsumedOk, &applicationChain<B>, std::move(ws.error)};
  }
  s = saved;
  ParseError wsError = ws.error;
  sequenceInPlace(ws, bar);
  return Reply<ChainCombiner<B>>{Outcome::EmptyError, std::nullopt, mergeError(std::move(bar.error), std::move(wsError))};
}
}  // namespace syntax_detail

// Between two tight expressions: try(ws "|" ws) gives the pipe combiner; else one or more
// whitespace items give the application combiner.
template <class B>
[[gnu::always_inline]] inline Reply<ChainCombiner<B>> exprChainOperator(ParseState& s) {
  if (!s.keepMessages) {
    // Where no whitespace and no "|" can begin, both branches fail without consuming; a run that
    // shows no errors needs nothing more.
    if (s.atEnd() || (s.peek() != U'|' && !isWhitespaceChar(s.peek()) && s.peek() != U'#'))
      return Reply<ChainCombiner<B>>{Outcome::EmptyError, std::nullopt, s.bareError()};
    // Whitespace characters followed by what is neither whitespace, a comment nor a "|": the
    // whitespace is read and the second branch applies, with the bare hint. Anything else is
    // read from the start by both branches.
    if (isWhitespaceChar(s.peek())) {
      const char32_t* at = s.cur;
      std::int64_t line = s.line, column = s.column;
      while (at != s.end && isWhitespaceChar(*at)) ParseState::moveOver(*at++, line, column);
      if (at == s.end || (*at != U'#' && *at != U'|')) {
        s.cur = at;
        s.line = line;
        s.column = column;
        return Reply<ChainCombiner<B>>{Outcome::ConsumedOk, &applicationChain<B>, s.bareError()};
      }
    }
  }
  return syntax_detail::exprChainOperatorRead<B>(s);
}

// Between two operands of a do-expression: one or more whitespace items, giving DoAp.
template <class B, class R = SyntaxTreeOf<B>>
Reply<DoApCombiner<B, R>> doApOperator(ParseState& s) {
  return mapP(skipSpaces1, [](Unit) { return DoApCombiner<B, R>{}; })(s);
}

// The node builder the optional "rec" selects: SDict True when it was read, else SDict False.
template <class B>
struct DictBuilder {
  bool recursive;
  SyntaxNode<B, SyntaxTreeOf<B>> operator()(std::vector<DictAssoc<SyntaxTreeOf<B>>> entries) const {
    return recursive ? mkRecDict<B>(std::move(entries)) : mkPlainDict<B>(std::move(entries));
  }
};
template <class B>
Reply<DictBuilder<B>> recDictPrefix(ParseState& s) {
  return mapP(recPrefix, [](bool rec) { return DictBuilder<B>{rec}; })(s);
}

// ---- builtin references ----

// Each builtin is boxed once; the nodes that refer to it share the box.
template <class B>
using BuiltinMap = std::map<std::string, Boxed<B>>;  // std::string orders as unsigned bytes

// The names as text, unchanged.
template <class B>
std::vector<std::pair<std::string, B>> builtinPairsToText(const std::vector<std::pair<std::string, B>>& pairs) {
  return pairs;
}
// A later pair with an equal name replaces an earlier one.
template <class B>
BuiltinMap<B> builtinMapFromList(const std::vector<std::pair<std::string, B>>& pairs) {
  BuiltinMap<B> m;
  for (const auto& [name, b] : pairs) m.insert_or_assign(name, Boxed<B>(b));
  return m;
}
template <class B>
std::optional<B> lookupBuiltinName(const std::string& name, const BuiltinMap<B>& map) {
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return *it->second;
}

inline constexpr const char* kUnknownBuiltinFormat = "Unknown builtin '%s'";
inline constexpr const char* unknownBuiltinFormat = kUnknownBuiltinFormat;
std::string unknownBuiltinMessage(const std::string& name);

// The lookup step of a builtin reference, after "!" and the name have been read: SBuiltin of the
// builtin, or an empty failure at the current position with the unknown-builtin message (which
// the sequence after the consumed name makes a consumed failure).
template <class B>
Reply<SyntaxNode<B, SyntaxTreeOf<B>>> resolveBuiltinName(ParseState& s, const std::string& name,
                                                          const BuiltinMap<B>& map) {
  using N = SyntaxNode<B, SyntaxTreeOf<B>>;
  auto found = map.find(name);
  if (found == map.end()) return failWith<N>(s, unknownBuiltinMessage(name));
  return Reply<N>{Outcome::EmptyOk, N{typename N::SBuiltin{found->second}}, s.bareError()};
}

// ---- mapping one layer deep over the child type ----

template <class F, class R>
auto fmapDictAssoc(F&& f, const DictAssoc<R>& d) -> DictAssoc<std::decay_t<decltype(f(std::declval<const R&>()))>> {
  using R2 = std::decay_t<decltype(f(std::declval<const R&>()))>;
  using D2 = DictAssoc<R2>;
  if (auto* va = std::get_if<typename DictAssoc<R>::VarAssoc>(&d.v))
    return D2{typename D2::VarAssoc{va->name, va->path, f(va->value)}};
  const auto& im = std::get<typename DictAssoc<R>::ImportFrom>(d.v);
  return D2{typename D2::ImportFrom{f(im.source), im.names}};
}
template <class X, class R>
DictAssoc<X> replaceDictAssoc(const X& x, const DictAssoc<R>& d) {
  return fmapDictAssoc([&x](const R&) { return x; }, d);
}

template <class F, class B, class R>
auto fmapDoNode(F&& f, const DoNode<B, R>& d) -> DoNode<B, std::decay_t<decltype(f(std::declval<const R&>()))>> {
  using R2 = std::decay_t<decltype(f(std::declval<const R&>()))>;
  using D = DoNode<B, R>;
  using D2 = DoNode<B, R2>;
  if (auto* ap = std::get_if<typename D::DoAp>(&d.v)) {
    auto a = fmapDoNode(f, *ap->first);
    auto b = fmapDoNode(f, *ap->second);
    return D2{typename D2::DoAp{std::make_shared<const D2>(std::move(a)), std::make_shared<const D2>(std::move(b))},
              d.height, d.pure};
  }
  if (auto* p = std::get_if<typename D::DoPure>(&d.v)) return D2{typename D2::DoPure{f(p->expr)}, d.height, true};
  const auto& j = std::get<typename D::DoJoin>(d.v);
  return D2{typename D2::DoJoin{std::make_shared<const D2>(fmapDoNode(f, *j.inner))}, d.height, false};
}
template <class X, class B, class R>
DoNode<B, X> replaceDoNode(const X& x, const DoNode<B, R>& d) {
  return fmapDoNode([&x](const R&) { return x; }, d);
}

template <class F, class B, class R>
auto fmapSyntaxNode(F&& f, const SyntaxNode<B, R>& n)
    -> SyntaxNode<B, std::decay_t<decltype(f(std::declval<const R&>()))>> {
  using R2 = std::decay_t<decltype(f(std::declval<const R&>()))>;
  using N = SyntaxNode<B, R>;
  using N2 = SyntaxNode<B, R2>;
  return std::visit(
      [&](const auto& x) -> N2 {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, typename N::SDict>) {
          std::vector<DictAssoc<R2>> es;
          es.reserve(x.entries.size());
          for (const auto& e : x.entries) es.push_back(fmapDictAssoc(f, e));
          return N2{typename N2::SDict{x.recursive, std::move(es)}};
        } else if constexpr (std::is_same_v<X, typename N::SList>) {
          std::vector<R2> es;
          es.reserve(x.elements.size());
          for (const auto& e : x.elements) es.push_back(f(e));
          return N2{typename N2::SList{std::move(es)}};
        } else if constexpr (std::is_same_v<X, typename N::SFun>) {
          return N2{typename N2::SFun{x.param, f(x.body)}};
        } else if constexpr (std::is_same_v<X, typename N::With>) {
          auto scope = f(x.scope);
          return N2{typename N2::With{std::move(scope), f(x.body)}};
        } else if constexpr (std::is_same_v<X, typename N::SAp>) {
          auto fun = f(x.fun);
          return N2{typename N2::SAp{std::move(fun), f(x.arg)}};
        } else if constexpr (std::is_same_v<X, typename N::SAtom>) {
          return N2{typename N2::SAtom{x.atom}};
        } else if constexpr (std::is_same_v<X, typename N::SVar>) {
          return N2{typename N2::SVar{x.name}};
        } else if constexpr (std::is_same_v<X, typename N::SBuiltin>) {
          return N2{typename N2::SBuiltin{x.builtin}};
        } else {
          auto impl = f(x.impl);
          std::vector<DoStatement<B, R2>> sts;
          sts.reserve(x.statements->size());
          for (const auto& st : *x.statements) sts.emplace_back(st.first, fmapDoNode(f, st.second));
          return N2{typename N2::SDo{std::move(impl), std::move(sts), fmapDoNode(f, *x.result)}};
        }
      },
      n.v);
}
template <class X, class B, class R>
SyntaxNode<B, X> replaceSyntaxNode(const X& x, const SyntaxNode<B, R>& n) {
  return fmapSyntaxNode([&x](const R&) { return x; }, n);
}

// ---- text form ----

void showsBool(std::string& out, bool b);

template <class R>
void showsPrecDictAssoc(const ShowDict<R>& rDict, std::string& out, int prec, const DictAssoc<R>& d) {
  showParen(out, prec >= 11, [&] {
    if (auto* va = std::get_if<typename DictAssoc<R>::VarAssoc>(&d.v)) {
      out += "VarAssoc ";
      showsStringLiteral(out, va->name);
      out += ' ';
      showsTextList(out, va->path);
      out += ' ';
      rDict.showsPrec(out, 11, va->value);
    } else {
      const auto& im = std::get<typename DictAssoc<R>::ImportFrom>(d.v);
      out += "ImportFrom ";
      rDict.showsPrec(out, 11, im.source);
      out += ' ';
      showsTextList(out, im.names);
    }
  });
}
template <class R>
ShowDict<DictAssoc<R>> showDictAssocDict(ShowDict<R> rDict) {
  return ShowDict<DictAssoc<R>>::fromShowsPrec(
      [rDict = std::move(rDict)](std::string& out, int prec, const DictAssoc<R>& d) {
        showsPrecDictAssoc(rDict, out, prec, d);
      });
}

template <class B, class R>
void showsPrecDoNode(const ShowDict<R>& rDict, std::string& out, int prec, const DoNode<B, R>& d) {
  using D = DoNode<B, R>;
  showParen(out, prec >= 11, [&] {
    if (auto* ap = std::get_if<typename D::DoAp>(&d.v)) {
      out += "DoAp ";
      showsPrecDoNode(rDict, out, 11, *ap->first);
      out += ' ';
      showsPrecDoNode(rDict, out, 11, *ap->second);
    } else if (auto* p = std::get_if<typename D::DoPure>(&d.v)) {
      out += "DoPure ";
      rDict.showsPrec(out, 11, p->expr);
    } else {
      out += "DoJoin ";
      showsPrecDoNode(rDict, out, 11, *std::get<typename D::DoJoin>(d.v).inner);
    }
  });
}
template <class B, class R>
ShowDict<DoNode<B, R>> showDoNodeDict(ShowDict<R> rDict) {
  return ShowDict<DoNode<B, R>>::fromShowsPrec(
      [rDict = std::move(rDict)](std::string& out, int prec, const DoNode<B, R>& d) {
        showsPrecDoNode(rDict, out, prec, d);
      });
}

template <class B>
void showsPrecPattern(const ShowDict<B>& bDict, std::string& out, int prec, const Pattern<B>& p);
template <class B>
ShowDict<SyntaxTreeOf<B>> syntaxTreeShowDict(const ShowDict<B>& bDict);

// Rendering of one parameter pattern with the record of default expressions already made.
template <class B>
void showsPrecPatternWith(const ShowDict<SyntaxTreeOf<B>>& treeDict, std::string& out, int prec, const Pattern<B>& p) {
  showParen(out, prec >= 11, [&] {
    if (auto* pv = std::get_if<typename Pattern<B>::PVar>(&p.v)) {
      out += "PVar ";
      showsStringLiteral(out, pv->name);
      return;
    }
    out += "PDict ";
    showsListWith(out, std::get<typename Pattern<B>::PDict>(p.v).entries, [&](std::string& o, const PatternEntry<B>& e) {
      o += '(';
      showsStringLiteral(o, e.field);
      o += ',';
      showsPrecPatternWith(treeDict, o, 0, e.pattern);
      o += ',';
      if (e.defaultValue) {
        o += "Just ";
        treeDict.showsPrec(o, 11, *e.defaultValue);
      } else {
        o += "Nothing";
      }
      o += ')';
    });
  });
}

template <class B>
void showsPrecPattern(const ShowDict<B>& bDict, std::string& out, int prec, const Pattern<B>& p) {
  showsPrecPatternWith(syntaxTreeShowDict(bDict), out, prec, p);
}
template <class B>
ShowDict<Pattern<B>> showPatternDict(ShowDict<B> bDict) {
  return ShowDict<Pattern<B>>::fromShowsPrec(
      [treeDict = syntaxTreeShowDict(bDict)](std::string& out, int prec, const Pattern<B>& p) {
        showsPrecPatternWith(treeDict, out, prec, p);
      });
}

// Recursive, as deep as the tree: a tree deeper than the stack left holds (a chain of a great
// many operands) fails with EvaluationTooDeep instead of overflowing it.
template <class B, class R>
void showsPrecSyntaxNode(const ShowDict<B>& bDict, const ShowDict<R>& rDict, std::string& out, int prec,
                         const SyntaxNode<B, R>& n) {
  using N = SyntaxNode<B, R>;
  guardNesting();
  showParen(out, prec >= 11, [&] {
    std::visit(
        [&](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, typename N::SDict>) {
            out += "SDict ";
            showsBool(out, x.recursive);
            out += ' ';
            showsListWith(out, x.entries, [&](std::string& o, const DictAssoc<R>& e) { showsPrecDictAssoc(rDict, o, 0, e); });
          } else if constexpr (std::is_same_v<X, typename N::SList>) {
            out += "SList ";
            if constexpr (requires { x.elements.data(); }) {
              rDict.showList(out, std::span<const R>(x.elements.data(), x.elements.size()));
            } else {
              const std::vector<R> all(x.elements.begin(), x.elements.end());
              rDict.showList(out, std::span<const R>(all.data(), all.size()));
            }
          } else if constexpr (std::is_same_v<X, typename N::SFun>) {
            out += "SFun ";
            showsPrecPattern(bDict, out, 11, *x.param);
            out += ' ';
            rDict.showsPrec(out, 11, x.body);
          } else if constexpr (std::is_same_v<X, typename N::With>) {
            out += "With ";
            rDict.showsPrec(out, 11, x.scope);
            out += ' ';
            rDict.showsPrec(out, 11, x.body);
          } else if constexpr (std::is_same_v<X, typename N::SAp>) {
            out += "SAp ";
            rDict.showsPrec(out, 11, x.fun);
            out += ' ';
            rDict.showsPrec(out, 11, x.arg);
          } else if constexpr (std::is_same_v<X, typename N::SAtom>) {
            out += "SAtom ";
            showsPrecAtom(out, 11, x.atom.atom());
          } else if constexpr (std::is_same_v<X, typename N::SVar>) {
            out += "SVar ";
            showsStringLiteral(out, x.name);
          } else if constexpr (std::is_same_v<X, typename N::SBuiltin>) {
            out += "SBuiltin ";
            bDict.showsPrec(out, 11, *x.builtin);
          } else {
            out += "SDo ";
            rDict.showsPrec(out, 11, x.impl);
            out += ' ';
            showsListWith(out, *x.statements, [&](std::string& o, const DoStatement<B, R>& st) {
              o += '(';
              if (st.first) {
                o += "Just ";
                showsPrecPattern(bDict, o, 11, *st.first);
              } else {
                o += "Nothing";
              }
              o += ',';
              showsPrecDoNode(rDict, o, 0, st.second);
              o += ')';
            });
            out += ' ';
            showsPrecDoNode(rDict, out, 11, *x.result);
          }
        },
        n.v);
  });
}
template <class B, class R>
ShowDict<SyntaxNode<B, R>> showSyntaxNodeDict(ShowDict<B> bDict, ShowDict<R> rDict) {
  return ShowDict<SyntaxNode<B, R>>::fromShowsPrec(
      [bDict = std::move(bDict), rDict = std::move(rDict)](std::string& out, int prec, const SyntaxNode<B, R>& n) {
        showsPrecSyntaxNode(bDict, rDict, out, prec, n);
      });
}

// The record of spanned trees over the record of builtins: the Mu record over the Attach record
// (span as a pair of positions) over the SyntaxNode record over this very record.
template <class B>
ShowDict<SyntaxTreeOf<B>> syntaxTreeShowDict(const ShowDict<B>& bDict) {
  using T = SyntaxTreeOf<B>;
  auto self = std::make_shared<ShowDict<T>>();
  // The inner reference back to the record is weak, so the record does not own itself; the
  // returned record owns it.
  std::weak_ptr<ShowDict<T>> weak = self;
  ShowDict<T> forward;
  forward.showsPrec = [weak](std::string& out, int prec, const T& v) { weak.lock()->showsPrec(out, prec, v); };
  forward.show = [weak](const T& v) { return weak.lock()->show(v); };
  forward.showList = [weak](std::string& out, std::span<const T> vs) { weak.lock()->showList(out, vs); };
  auto nodeDict = showSyntaxNodeDict<B, T>(bDict, std::move(forward));
  auto attachDict = showAttachDict<SourceSpan, SyntaxNode<B, T>>(sourceSpanShowDict(), std::move(nodeDict));
  *self = showTermWrapperDict<T>(std::move(attachDict));
  return indirectShowDict(self);
}

// The record of builtin definitions: the label as stored.
const ShowDict<BuiltinDef>& builtinDefinitionShowDict();
// The evaluator's record of trees, made once.
const ShowDict<SyntaxTree>& syntaxTreeDict();
// The display label of a function value made from this node (an SFun tree): its text form.
std::string showSyntaxTree(const SyntaxTree& t);

}  // namespace zarn::script
