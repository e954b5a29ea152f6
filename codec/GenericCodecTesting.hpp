// Test support for the generic codec: small record and variant types of every shape (one and
// several constructors, with and without fields, always tagged, recursive), their codec
// instances over a test-only leaf `Num`, and helpers to encode and decode them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "codec/CborItems.hpp"
#include "codec/CodecTesting.hpp"
#include "codec/Compiled.hpp"
#include "codec/GenericCodec.hpp"
#include "codec/HyloLeaf.hpp"
#include "codec/HyloList.hpp"
#include "codec/Tagged.hpp"

namespace zarn::codec {
namespace testing {

// A small unsigned number, the leaf of the test types; encoded as CBOR major type 0.
struct Num {
  std::int64_t v = 0;
  friend bool operator==(const Num&, const Num&) = default;
};

struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
struct One {
  Num x;
  friend bool operator==(const One&, const One&) = default;
};
struct Two {
  Num a, b;
  friend bool operator==(const Two&, const Two&) = default;
};
struct Three {
  Num a, b, c;
  friend bool operator==(const Three&, const Three&) = default;
};
// ORDER: alternative order fixes the tags.
using ABC = std::variant<Empty, One, Two>;
using Five = std::variant<Empty, One, Two, Three, Num>;

// Always tagged, with tag 800 for its one constructor, as plans are.
struct Planish {
  Num a, b;
  friend bool operator==(const Planish&, const Planish&) = default;
};
struct PlanishEmpty {
  friend bool operator==(const PlanishEmpty&, const PlanishEmpty&) = default;
};
// Always tagged with several constructors.
using AlwaysABC = std::variant<Empty, One, Two>;
struct AlwaysWrap {
  AlwaysABC v;
  friend bool operator==(const AlwaysWrap&, const AlwaysWrap&) = default;
};

// A recursive type: Leaf | Node [children] | Pair num tree-list.
struct Tree;
struct Leaf {
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
struct Node {
  std::vector<Tree> children;
  friend bool operator==(const Node&, const Node&) = default;
};
struct Tree {
  std::variant<Leaf, Node, Num> v;
  friend bool operator==(const Tree&, const Tree&) = default;
};

struct PlanTags {
  static constexpr std::int64_t tagOffsetEncode(std::int64_t) { return 800; }
  static constexpr std::int64_t tagOffsetDecode(std::int64_t) { return 0; }
  static constexpr bool alwaysTagged() { return true; }
};

}  // namespace testing

using testing::Num;
using testing::Empty;
using testing::One;
using testing::Two;
using testing::Three;
using testing::ABC;
using testing::Five;
using testing::Planish;
using testing::PlanishEmpty;
using testing::AlwaysWrap;
using testing::Tree;
using testing::Leaf;
using testing::Node;
using testing::PlanTags;

template <>
struct HasHylo<Num> : SimpleHasHylo<Num> {};
template <>
struct Incremental<Num> : IncrementalDefaults {
  template <class V>
  static auto decodeIncremental(const V& v) {
    return bindGetT(expectHeader(0), [cb = v.callback](std::optional<std::int64_t> n) {
      return liftGetT(cb(Num{n.value_or(0)}));
    });
  }
  static SimpleHylo<Num, Unit> encodeIncremental(const ChunkConsumer& c) {
    return {[c](Num n) { return c(renderCborHeader(0, n.v)); }};
  }
};

template <>
struct Generic<Empty> : Record<Empty> {};
template <>
struct Generic<One> : Record<One, &One::x> {};
template <>
struct Generic<Two> : Record<Two, &Two::a, &Two::b> {};
template <>
struct Generic<Three> : Record<Three, &Three::a, &Three::b, &Three::c> {};
template <>
struct Generic<ABC> : Variant<ABC> {};
template <>
struct Generic<Five> : Variant<Five> {};
template <>
struct Generic<Planish> : Record<Planish, &Planish::a, &Planish::b> {};
template <>
struct Generic<PlanishEmpty> : Record<PlanishEmpty> {};
template <>
struct Generic<AlwaysWrap> : WrappedVariant<AlwaysWrap, &AlwaysWrap::v> {};
template <>
struct Generic<Leaf> : Record<Leaf> {};
template <>
struct Generic<Node> : Record<Node, &Node::children> {};
template <>
struct Generic<Tree> : WrappedVariant<Tree, &Tree::v> {};

// The generic codecs of the test types, compiled once in the *_testing.cpp units of this
// folder, so that each test unit calls them instead of instantiating them again.
struct AlwaysTags : IncrementalDefaults {
  static constexpr bool alwaysTagged() { return true; }
};
ZARN_COMPILED_CODEC(Empty)
ZARN_COMPILED_CODEC(One)
ZARN_COMPILED_CODEC(Two)
ZARN_COMPILED_CODEC(Three)
ZARN_COMPILED_CODEC(ABC)
ZARN_COMPILED_CODEC(Five)
ZARN_COMPILED_CODEC(Planish, PlanTags)
ZARN_COMPILED_CODEC(PlanishEmpty, PlanTags)
ZARN_COMPILED_CODEC(AlwaysWrap, AlwaysTags)
ZARN_COMPILED_CODEC(Tree)

// Lists of trees as definite arrays (test-local instance).
template <>
struct Incremental<std::vector<Tree>> : IncrementalDefaults {
  template <class V>
  static GetT<typename V::Result> decodeIncremental(const V& v) {
    return bindGetT(expectHeader(4), [v](std::optional<std::int64_t> count) {
      return bindGetT(liftGetT(v.begin), [v, count](Box s) {
        auto items = getCborItems(count, std::move(s), [element = v.element](Box st) {
          return getDefaultField<Tree>(element(std::move(st)));
        });
        return bindGetT(std::move(items), [end = v.end](Box st) { return liftGetT(end(std::move(st))); });
      });
    });
  }
  static DefaultHylo<std::vector<Tree>, Unit> encodeIncremental(const ChunkConsumer& c) {
    // Only used on values, whose length the begin step does not get: written indefinite.
    auto layer = Lazy<DefaultHylo<Tree, Box>>::deferred([c] {
      return HasHylo<Tree>::bind(zarn::codec::encodeIncremental<Tree>(c), [](Unit) { return pure(Box()); });
    });
    return {[c] {
              c(renderCborHeader(4, std::nullopt))();
              return Box();
            },
            [layer](Box s) {
              return ElementLayer<Tree>{layer, [s](Box) { return pure(s); }};
            },
            [c](Box) { return c(Bytes::copy("\xff", 1)); }};
  }
};


namespace testing {

// The hex text of each chunk the encoder of T hands on.
template <class T>
std::vector<std::string> encodeHexChunks(const T& value) {
  return hexChunks(encodeChunks(value));
}

// Encodes, checks the bytes, and decodes them back under every split.
template <class T>
void roundTrip(const T& value, const std::string& bytes) {
  SCOPED_TRACE(bytes);
  EXPECT_EQ(encodeHex(value), bytes);
  forEverySplit(decoder<T>(), fromHex(bytes + "ee"), [&](const auto& out, const std::string& split) {
    SCOPED_TRACE(split);
    ASSERT_TRUE(out.ok()) << out.message;
    EXPECT_TRUE(*out.value == value);
    EXPECT_EQ(hex(out.leftover), "ee");
  });
}

}  // namespace testing
}  // namespace zarn::codec
