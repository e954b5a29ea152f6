// Sample types for the tests and the fuzz target of the typed decoders: a number read with the
// integer decoder, and a list of lists read with the list decoder again, with a visitor that
// renders such a list as "(...)".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/CborDecodeContainer.hpp"
#include "codec/CborDecodeNumber.hpp"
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

// Lists of lists rendered as "(...)".
inline List_Hylo<Tree, std::string> renderTree();
inline FreeHylo<DefaultHyloOf<Tree>, Box> treeLayer(std::string s) {
  auto v = renderTree();
  List_Hylo<Tree, Box> boxed{v.begin, v.element, [end = v.end](Box b) -> Step<Box> {
                               return mapStep([](std::string x) { return Box(std::move(x)); }, end(std::move(b)));
                             }};
  return mkFreeHylo<DefaultHyloOf<Tree>, Box>(boxed, [s](Box x) -> Step<Box> {
    return pure(Box(s + str(x)));
  });
}
inline List_Hylo<Tree, std::string> renderTree() {
  return {pure(Box(std::string("("))), [](Box s) { return treeLayer(str(s)); },
          [](Box s) -> Step<std::string> { return pure(str(s) + ")"); }};
}
}  // namespace zarn::codec::samples
