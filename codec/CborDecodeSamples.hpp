// Sample types for the tests and the fuzz target of the typed decoders: a number read with the
// integer decoder, and a list of lists read with the list decoder again, with a visitor that
// renders such a list as "(...)".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/CborDecodeContainer.hpp"
#include "codec/CborDecodeNumber.hpp"
#include "codec/CodecTesting.hpp"
#include "codec/HyloLeaf.hpp"
#include "codec/HyloList.hpp"

namespace zarn::codec::samples {

// A number, read with the integer decoder.
struct Num {
  std::int64_t v;
  friend bool operator==(const Num&, const Num&) = default;
  friend auto operator<=>(const Num&, const Num&) = default;
};

// A list of lists, read with the list decoder again, erased at the point of recursion.
struct Tree {
  std::vector<Tree> kids;
};

}  // namespace zarn::codec::samples

namespace zarn::codec {
template <>
struct HasHylo<samples::Num> : SimpleHasHylo<samples::Num> {};
template <>
struct HasHylo<samples::Tree> {
  template <class B>
  using Visitor = List_Hylo<samples::Tree, B>;
};
}  // namespace zarn::codec

namespace zarn::codec::samples {

// Reads one Num into its visitor.
struct DecodeNum {
  template <class B>
  auto operator()(const SimpleHylo<Num, B>& v) const {
    return getCborInt([cb = v.callback](std::int64_t x) { return cb(Num{x}); });
  }
};

// Reads one Tree into its visitor; the parser is erased here, where the type recurses.
struct DecodeTree {
  template <class B>
  GetT<B> operator()(const List_Hylo<Tree, B>& v) const {
    return GetT<B>(getCborList(DecodeTree{}, v));
  }
};

inline std::string str(const Box& b) { return b.get<std::string>(); }

// Lists of lists rendered as "(...)". The text is joined from shared pieces and written out
// once, at the end: a list of many elements, or of deep ones, renders in time linear in its size.
inline List_Hylo<Tree, testing::Rope> ropeTree();
inline FreeHylo<DefaultHyloOf<Tree>, Box> treeLayer(testing::Rope s) {
  auto v = ropeTree();
  List_Hylo<Tree, Box> boxed{v.begin, v.element, [end = v.end](Box b) -> Step<Box> {
                               return mapStep([](testing::Rope x) { return Box(std::move(x)); }, end(std::move(b)));
                             }};
  return mkFreeHylo<DefaultHyloOf<Tree>, Box>(boxed, [s](Box x) -> Step<Box> {
    return pure(Box(s + x.get<testing::Rope>()));
  });
}
inline List_Hylo<Tree, testing::Rope> ropeTree() {
  return {pure(Box(testing::Rope("("))), [](Box s) { return treeLayer(s.get<testing::Rope>()); },
          [](Box s) -> Step<testing::Rope> { return pure(s.get<testing::Rope>() + ")"); }};
}
inline List_Hylo<Tree, std::string> renderTree() {
  auto v = ropeTree();
  return {v.begin, v.element, [end = v.end](Box s) -> Step<std::string> {
            return mapStep([](testing::Rope r) { return r.str(); }, end(std::move(s)));
          }};
}
}  // namespace zarn::codec::samples
