#include "src/Zarn/Script/TermMemoRead.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

// How a term is deferred: which kind of deferred layer is outermost and what it yields.
enum class Shape {
  Integer,          // an integer, not deferred
  Text,             // a text, not deferred
  TermWithCell,     // a term made in one block with its memo cell, yielding 7
  NodeWithCell,     // a node made in one block with its memo cell, yielding 7
  CellApart,        // a memo cell apart from its node, yielding 7
  OtherKind,        // a deferred layer that is no memo cell, yielding 7
  Failing,          // a memo cell whose computation throws
  TextInCell,       // a memo cell yielding a text
  ChainOfCells,     // a cell made with its term, yielding a cell apart, yielding a node with its cell, yielding 7
  CellToOtherKind,  // a memo cell yielding a deferred layer of another kind, yielding 7
};

Term yieldSeven() { return intV(7); }

TermNode::TThunk otherKind() { return TermNode::TThunk{{RawString("<t>"), TermAction(yieldSeven)}}; }

Term deferred(Shape shape) {
  switch (shape) {
    case Shape::Integer: return intV(7);
    case Shape::Text: return textV("seven");
    case Shape::TermWithCell: return memoThunkTerm(Annotations{}, RawString("<m>"), yieldSeven);
    case Shape::NodeWithCell: return mkTerm(Annotations{}, memoThunkNode(RawString("<m>"), yieldSeven));
    case Shape::CellApart:
      return mkTerm(Annotations{}, TermNode::TThunk{{RawString("<m>"), newMemoThunk(TermAction(yieldSeven))}});
    case Shape::OtherKind: return mkTerm(Annotations{}, otherKind());
    case Shape::Failing:
      return memoThunkTerm(Annotations{}, RawString("<m>"), []() -> Term { throw std::runtime_error("boom"); });
    case Shape::TextInCell: return memoThunkTerm(Annotations{}, RawString("<m>"), [] { return textV("seven"); });
    case Shape::ChainOfCells:
      return memoThunkTerm(Annotations{}, RawString("<m>"), [] {
        return mkTerm(Annotations{}, TermNode::TThunk{{RawString("<m>"), newMemoThunk([] {
                                                         return mkTerm(Annotations{}, memoThunkNode(RawString("<m>"), yieldSeven));
                                                       })}});
      });
    case Shape::CellToOtherKind:
      return memoThunkTerm(Annotations{}, RawString("<m>"), [] { return mkTerm(Annotations{}, otherKind()); });
  }
  return intV(0);
}

// What the walks see: the integer readyInteger reads, the node kind of the layer layerThere
// reaches, and whether memoToRun finds a memo cell to run first.
enum class Layer { None, Integer, Text };
struct Seen {
  std::optional<std::int64_t> integer;
  Layer layer;
  bool toRun;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "{integer " << (s.integer ? std::to_string(*s.integer) : "none") << ", layer "
             << static_cast<int>(s.layer) << ", to run " << s.toRun << "}";
}

Seen seen(const Term& t) {
  const std::int64_t* i = detail::readyInteger(t);
  Layer layer = Layer::None;
  if (const TermLayer* l = detail::layerThere(t)) {
    const auto* atom = l->attachNode.getIf<TermNode::Atom>();
    EXPECT_NE(atom, nullptr);
    layer = atom && std::holds_alternative<Atom::I>(atom->atom.v) ? Layer::Integer : Layer::Text;
  }
  return Seen{i ? std::optional<std::int64_t>(*i) : std::nullopt, layer, detail::memoToRun(t)};
}

// Runs the outermost deferred layer's action once, as a step of forcing does; what it yields
// is left as it is. What a failed computation throws is dropped.
void stepOuter(const Term& t) {
  const auto* thunk = t.unMu().attachNode.getIf<TermNode::TThunk>();
  if (!thunk) return;
  try {
    (void)thunk->thunk.value();
  } catch (...) {
  }
}

void forceAll(const Term& t) {
  try {
    (void)forceTerm(t);
  } catch (...) {
  }
}

// The walks over memo layers read through every cell that holds its result, whichever way the
// cell was made, and stop at a cell not yet run, a failed one, or a deferred layer of another
// kind; a cell yielding another deferred layer is read through to it. Each term is seen fresh,
// after one step of forcing, and forced.
TEST(MemoRead, WalksReadThroughCellsHoldingTheirResults) {
  const Seen none{std::nullopt, Layer::None, false};
  const Seen pending{std::nullopt, Layer::None, true};
  const Seen integer{7, Layer::Integer, false};
  const Seen text{std::nullopt, Layer::Text, false};
  struct Case {
    const char* name;
    Shape shape;
    Seen fresh, stepped, forced;
  } cases[] = {
      {"an integer", Shape::Integer, integer, integer, integer},
      {"a text", Shape::Text, text, text, text},
      {"a term made with its cell", Shape::TermWithCell, pending, integer, integer},
      {"a node made with its cell", Shape::NodeWithCell, pending, integer, integer},
      {"a cell apart from its node", Shape::CellApart, pending, integer, integer},
      {"a deferred layer of another kind", Shape::OtherKind, none, none, none},
      {"a cell whose computation failed", Shape::Failing, pending, pending, pending},
      {"a cell yielding a text", Shape::TextInCell, pending, text, text},
      {"a chain of cells of each kind", Shape::ChainOfCells, pending, pending, integer},
      {"a cell yielding a deferred layer of another kind", Shape::CellToOtherKind, pending, none, none},
  };
  for (const Case& c : cases) {
    const Term t = deferred(c.shape);
    EXPECT_EQ(seen(t), c.fresh) << c.name;
    stepOuter(t);
    EXPECT_EQ(seen(t), c.stepped) << c.name;
    forceAll(t);
    EXPECT_EQ(seen(t), c.forced) << c.name;
  }
}

}  // namespace
}  // namespace zarn::script
