#include "src/Zarn/Script/TermRender.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <optional>

#include "src/Zarn/Script/TermMatch.hpp"
#include "src/Zarn/Script/TermMemo.hpp"
#include "src/Zarn/Script/TermRunner.hpp"
#include "src/Zarn/Script/TermShow.hpp"

namespace zarn::script {

namespace {

std::string joinBlank(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

// Alternatives in the order that choicePattern splits; the container ones take `self`, the
// pattern being built, as the pattern of their parts.
std::vector<TermPattern<std::string>> alternatives(const TermPattern<std::string>& self) {
  using S = std::string;
  return {
      atomPattern<AtomPattern::StringPattern>(),
      fmapPattern([](const std::int64_t& n) { return std::to_string(n); }, atomPattern<AtomPattern::IntPattern>()),
      fmapPattern([](const AtomResult<AtomPattern::PlanPattern>& p) { return "plan:" + vorl::encodeBase64Text(p.first); },
                  atomPattern<AtomPattern::PlanPattern>()),
      fmapPattern([](const MetaID& m) { return "meta:" + vorl::encodeBase64Text(m); },
                  atomPattern<AtomPattern::MetaIDPattern>()),
      fmapPattern([](const std::pair<S, std::vector<S>>& t) { return "(<" + t.first + "> " + joinBlank(t.second) + ")"; },
                  someTaggedPattern(self)),
      fmapPattern(
          [](const std::vector<S>& xs) {
            S out = "[";
            out += joinBlank(xs);
            out += ']';
            return out;
          },
          listPattern(self)),
      fmapPattern(
          [](const std::map<S, S>& d) {
            std::vector<S> entries;
            entries.reserve(d.size());
            for (const auto& [k, v] : d) entries.push_back(k + " = " + v + ";");
            S out = "{";
            out += joinBlank(entries);
            out += '}';
            return out;
          },
          dictPattern(self)),
      fmapPattern(
          [](const Term& t) {
            std::string out;
            showsPrecTermNode(out, 0, t.unMu().attachNode, termShowDict());
            return out;
          },
          evalTerm()),
  };
}

// ---- the shortcut ----
//
// The common values (texts, integers, and lists and dictionaries of values with display text)
// are rendered here straight into one text, with what the choice of alternatives yields for
// them: a text as it is, an integer in decimal, a container from its parts, or, when one of its
// parts has no display text, the shown text of its node. Everything else is left to the general
// walk. Forcing goes through memo cells only: a term behind any other deferred layer is left to
// the walk before that layer runs, so the walk, which forces the same layers first, runs
// nothing twice.

const PatternRef& selfNode();

enum class Quick { Done, Leave };

// A display text made in pieces of at most kRenderPieceBytes each (the last one may be
// shorter), so that a large text is never copied to grow and holds no room beyond one piece.
class PieceText {
public:
  std::size_t size() const { return done_ + (pieces_.empty() ? 0 : pieces_.back().size()); }
  void append(const char* p, std::size_t n) {
    while (n > 0) {
      if (pieces_.empty() || pieces_.back().size() == kRenderPieceBytes) {
        if (!pieces_.empty()) done_ += pieces_.back().size();
        pieces_.emplace_back();
        pieces_.back().reserve(kRenderPieceBytes);
      }
      std::string& last = pieces_.back();
      std::size_t k = std::min(n, kRenderPieceBytes - last.size());
      last.append(p, k);
      p += k;
      n -= k;
    }
  }
  void append(std::string_view t) { append(t.data(), t.size()); }
  // Drops everything from offset `n` (at most size()) on.
  void truncate(std::size_t n) {
    while (!pieces_.empty() && done_ > n) {
      pieces_.pop_back();
      done_ -= pieces_.back().size();
    }
    if (!pieces_.empty()) pieces_.back().resize(n - done_);
  }
  std::vector<std::string> take() && { return std::move(pieces_); }

private:
  std::vector<std::string> pieces_;
  std::size_t done_ = 0;  // bytes in the pieces before the last
};

void put(std::string& out, std::string_view t) { out += t; }
void put(PieceText& out, std::string_view t) { out.append(t); }
void cut(std::string& out, std::size_t n) { out.resize(n); }
void cut(PieceText& out, std::size_t n) { out.truncate(n); }
void showNodeInto(std::string& out, const TermNode& node) { showsPrecTermNode(out, 0, node, termShowDict()); }
void showNodeInto(PieceText& out, const TermNode& node) {
  std::string shown;
  showsPrecTermNode(shown, 0, node, termShowDict());
  out.append(shown);
}

template <class Out>
Quick renderInto(const Term& term, Out& out);

// Appends the display text of a part of a container; false (with `out` as it was) when the
// part has none.
template <class Out>
bool partInto(const Term& part, Out& out) {
  if (renderInto(part, out) == Quick::Done) return true;
  MatchResult<std::any> r = matchPatternWalk(selfNode(), part);
  if (r.index() == 0) return false;
  put(out, std::any_cast<const std::string&>(std::get<1>(r)));
  return true;
}

template <class Out>
Quick renderInto(const Term& term, Out& out) {
  guardNesting();
  std::optional<Term> forced;
  const Term* t = &term;
  while (const auto* thunk = t->unMu().attachNode.getIf<TermNode::TThunk>()) {
    if (!isMemoThunk(thunk->thunk.value)) return Quick::Leave;
    Term r = thunk->thunk.value();
    forced = std::move(r);
    t = &*forced;
  }
  const TermNode& node = t->unMu().attachNode;
  const std::size_t start = out.size();
  auto showNode = [&] {
    cut(out, start);
    showNodeInto(out, node);
    return Quick::Done;
  };
  if (const auto* atom = node.getIf<TermNode::Atom>()) {
    if (const auto* s = std::get_if<Atom::S>(&atom->atom.v)) {
      put(out, s->text);
      return Quick::Done;
    }
    if (const auto* i = std::get_if<Atom::I>(&atom->atom.v)) {
      // The digits go straight into the text, as std::to_string writes them.
      char digits[24];
      const char* end = std::to_chars(digits, digits + sizeof digits, i->value).ptr;
      put(out, std::string_view(digits, static_cast<std::size_t>(end - digits)));
      return Quick::Done;
    }
    return Quick::Leave;
  }
  if (const auto* list = node.getIf<TermNode::List>()) {
    put(out, "[");
    bool first = true;
    auto element = [&](const Term& x) {
      if (!first) put(out, " ");
      first = false;
      return partInto(x, out);
    };
    // Terms held one by one are read in place; a literal's elements are made one at a time.
    if (const std::vector<Term>* terms = list->elems.terms()) {
      for (const Term& x : *terms)
        if (!element(x)) return showNode();
    } else {
      for (const Term& x : list->elems)
        if (!element(x)) return showNode();
    }
    put(out, "]");
    return Quick::Done;
  }
  if (const auto* dict = node.getIf<TermNode::Dict>()) {
    put(out, "{");
    bool first = true;
    for (const auto& [k, v] : dict->entries) {
      if (!first) put(out, " ");
      first = false;
      put(out, k);
      put(out, " = ");
      if (!partInto(v, out)) return showNode();
      put(out, ";");
    }
    put(out, "}");
    return Quick::Done;
  }
  return Quick::Leave;
}

std::optional<std::any> renderShortcut(const Term& term) {
  std::string out;
  if (renderInto(term, out) == Quick::Leave) return std::nullopt;
  return std::any(std::move(out));
}

}  // namespace

const TermPattern<std::string>& renderPattern() {
  static const TermPattern<std::string>* p = [] {
    // Tie the knot: the alternatives refer to `self`, whose node becomes the choice built from
    // them. The cycle is never freed; the pattern is a constant of the program.
    auto self = std::make_shared<PatternNode>(PatternNode{PatternNode::AnyTerm{}});
    TermPattern<std::string> selfPattern(self);
    TermPattern<std::string> choice = choicePattern(alternatives(selfPattern));
    *self = *choice.node();
    setMatchShortcut(self.get(), renderShortcut);
    return new TermPattern<std::string>(self);
  }();
  return *p;
}

namespace {

const PatternRef& selfNode() { return renderPattern().node(); }

}  // namespace

std::optional<std::vector<std::string>> renderInPieces(const Term& term) {
  PieceText out;
  if (renderInto(term, out) == Quick::Leave) return std::nullopt;
  return std::move(out).take();
}

}  // namespace zarn::script
