// Test support of the codec library, shared by its tests and fuzz targets:
//  - resumable parsers fed a given list of chunks (empty ones included) and run over every way
//    of splitting an input, so that decoder tests can require the same value, message and
//    leftover whatever the chunk boundaries;
//  - tables of input bytes with the expected value or message and the bytes consumed;
//  - an event log, a counting context change and tracing visitors of generic representation
//    nodes that record every callback in order;
//  - encoding into recorded chunks, and round trips and failures under every split;
//  - a text joined from shared pieces, for renderers that append a piece per item or chunk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/GetT.hpp"
#include "codec/GetTRun.hpp"
#include "codec/Hylo.hpp"
#include "codec/HyloBytes.hpp"
#include "codec/HyloLeaf.hpp"
#include "codec/Incremental.hpp"
#include "codec/IncrementalChunks.hpp"
#include "codec/Show.hpp"

namespace zarn::codec::testing {

inline Bytes bytesOf(std::initializer_list<int> bs) {
  std::vector<std::uint8_t> v;
  for (int b : bs) v.push_back(static_cast<std::uint8_t>(b));
  return Bytes::adopt(std::move(v));
}

inline Bytes concat(const std::vector<Bytes>& parts) {
  std::vector<std::uint8_t> v;
  for (const Bytes& b : parts) v.insert(v.end(), b.begin(), b.end());
  return Bytes::adopt(std::move(v));
}

// Hex text of bytes, for readable failures.
inline std::string hex(const Bytes& b) { return hexText(b.span()); }

// Renderers of a byte string and of a short one as their hex text, for the decoders' byte
// string visitors: each returns the rendering deferred, as a visitor's result is.
inline constexpr auto renderBytes = [](Bytes b) { return [b] { return hex(b); }; };
inline constexpr auto renderShort = [](ShortBytes s) { return [s] { return hex(s.toBytes()); }; };

// The bytes written as hex digits in `h`, two per byte; blanks and other non-digits between
// them are skipped ("1b 7f ff").
inline Bytes fromHex(std::string_view h) {
  std::vector<std::uint8_t> v;
  int hi = -1;
  for (char ch : h) {
    int d = ch >= '0' && ch <= '9'   ? ch - '0'
            : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
            : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                     : -1;
    if (d < 0) continue;
    if (hi < 0) {
      hi = d;
    } else {
      v.push_back(static_cast<std::uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  return Bytes::adopt(std::move(v));
}

// An immutable text made of shared pieces: joining two is O(1), a copy shares the pieces, and the
// text is written out once, by str(). A renderer that adds a piece for every item or chunk of its
// input stays linear in the input with it, where a std::string recopied per piece is quadratic
// (also when a parser's continuation copies the text so far at every chunk boundary).
class Rope {
public:
  Rope() = default;
  Rope(std::string s) : node_(s.empty() ? nullptr : std::make_shared<Node>(std::move(s))) {}
  Rope(const char* s) : Rope(std::string(s)) {}

  friend Rope operator+(Rope a, Rope b) {
    if (!a.node_) return b;
    if (!b.node_) return a;
    Rope r;
    r.node_ = std::make_shared<Node>(std::move(a.node_), std::move(b.node_));
    return r;
  }
  Rope& operator+=(Rope b) { return *this = std::move(*this) + std::move(b); }

  std::size_t size() const { return node_ ? node_->size : 0; }
  bool empty() const { return !node_; }

  // The text, pieces in order; a loop, however deep the joins are nested.
  std::string str() const {
    std::string out;
    out.reserve(size());
    std::vector<const Node*> todo;
    if (node_) todo.push_back(node_.get());
    while (!todo.empty()) {
      const Node* n = todo.back();
      todo.pop_back();
      if (!n->left) {
        out += n->leaf;
        continue;
      }
      todo.push_back(n->right.get());
      todo.push_back(n->left.get());
    }
    return out;
  }

  friend bool operator==(const Rope& a, const Rope& b) { return a.size() == b.size() && a.str() == b.str(); }

private:
  struct Node {
    explicit Node(std::string s) : leaf(std::move(s)), size(leaf.size()) {}
    Node(std::shared_ptr<const Node> l, std::shared_ptr<const Node> r)
        : left(std::move(l)), right(std::move(r)), size(left->size + right->size) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Frees the joins below in a loop: a text of a million pieces joined one by one must not
    // recurse once per piece when it goes.
    ~Node() {
      std::vector<std::shared_ptr<const Node>> orphans;
      auto adopt = [&orphans](std::shared_ptr<const Node>& p) {
        if (p && p.use_count() == 1) orphans.push_back(std::move(p));
      };
      adopt(left);
      adopt(right);
      while (!orphans.empty()) {
        std::shared_ptr<const Node> n = std::move(orphans.back());
        orphans.pop_back();
        adopt(n->left);
        adopt(n->right);
      }
    }
    std::string leaf;
    mutable std::shared_ptr<const Node> left, right;  // both set for a join, neither for a leaf
    std::size_t size;
  };
  std::shared_ptr<const Node> node_;
};

template <class A>
struct FeedOutcome {
  std::optional<A> value;       // set on Done
  std::string message;          // set on Error, or the end-of-input message
  std::int64_t lastConsumed = 0;  // the count of the final Done or Error
  Bytes leftover;               // rest of the last chunk fed and the chunks not fed, joined
  int partials = 0;             // Partial answers seen
  bool ok() const { return value.has_value(); }
};

// Feeds the chunks in order, empty ones included, through the public interface, checking on
// the way that every Done and Error counts consistently with its rest.
template <Parser P>
FeedOutcome<parser_value_t<P>> feedChunks(const P& p, const std::vector<Bytes>& chunks) {
  using A = parser_value_t<P>;
  FeedOutcome<A> out;
  GetT<A> current(p);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ResultT<A> r = current(chunks[i]);
    if (auto* k = std::get_if<1>(&r)) {
      ++out.partials;
      current = std::move(k->next);
      continue;
    }
    std::vector<Bytes> rest;
    const Bytes* restOfLast;
    if (auto* d = std::get_if<0>(&r)) {
      out.value.emplace(std::move(d->value));
      out.lastConsumed = d->consumed;
      restOfLast = &d->rest;
    } else {
      auto& e = *std::get_if<2>(&r);
      out.message = e.message;
      out.lastConsumed = e.consumed;
      restOfLast = &e.rest;
    }
    if (static_cast<std::uint64_t>(out.lastConsumed) + restOfLast->size() != chunks[i].size())
      out.message += " [inconsistent count]";
    rest.push_back(*restOfLast);
    for (std::size_t j = i + 1; j < chunks.size(); ++j) rest.push_back(chunks[j]);
    out.leftover = concat(rest);
    return out;
  }
  out.message = kEndOfInputMessage;
  return out;
}

// Ways of cutting an input into chunks: whole; in two at every position; one byte per chunk;
// one byte per chunk with empty chunks before, between and after.
inline std::vector<std::vector<Bytes>> everySplit(const Bytes& input) {
  std::vector<std::vector<Bytes>> out;
  out.push_back({input});
  for (std::size_t i = 0; i <= input.size(); ++i) out.push_back({input.take(i), input.drop(i)});
  std::vector<Bytes> ones, spaced{Bytes()};
  for (std::size_t i = 0; i < input.size(); ++i) {
    ones.push_back(input.slice(i, 1));
    spaced.push_back(input.slice(i, 1));
    spaced.push_back(Bytes());
  }
  out.push_back(ones);
  out.push_back(spaced);
  return out;
}

inline std::string describeSplit(const std::vector<Bytes>& chunks) {
  std::string s;
  for (const Bytes& c : chunks) {
    s += '[';
    s += hex(c);
    s += ']';
  }
  return s;
}

// Runs p over every split of the input and hands each outcome to check(outcome, description);
// the outcome's lastConsumed is only comparable across splits for the whole input.
template <Parser P, class Check>
void forEverySplit(const P& p, const Bytes& input, Check&& check) {
  for (const auto& chunks : everySplit(input)) check(feedChunks(p, chunks), describeSplit(chunks));
}

// ---- Shapes of generic representations --------------------------------------------------------

// Records and variants of every layout the visitor framework balances: one, three and five
// fields, no field, no constructor, eight alternatives, a sum of a record, a field-less record
// and a leaf, a recursive record and a wrapped variant. Their leaves are plain integers.
namespace shapes {
struct Five {
  std::int64_t a, b, c, d, e;
  friend bool operator==(const Five&, const Five&) = default;
};
struct One {
  std::int64_t x;
  friend bool operator==(const One&, const One&) = default;
};
struct Three {
  std::int64_t x, y, z;
  friend bool operator==(const Three&, const Three&) = default;
};
struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
struct Never {};
template <int I>
struct Tag {
  std::int64_t v = I;
  friend bool operator==(const Tag&, const Tag&) = default;
};
using Eight = std::variant<Tag<0>, Tag<1>, Tag<2>, Tag<3>, Tag<4>, Tag<5>, Tag<6>, Tag<7>>;
using Choice3 = std::variant<Five, Nothing, std::int64_t>;
struct Tree {
  std::int64_t value = 0;
  std::vector<Tree> kids;
  friend bool operator==(const Tree&, const Tree&) = default;
};
struct Wrapped {
  std::variant<One, Nothing> v;
  friend bool operator==(const Wrapped&, const Wrapped&) = default;
};
}  // namespace shapes

// ---- Decoder tables ---------------------------------------------------------------------------

// The fixed texts the decoders fail with, spelled out here so that tests check them exactly.
inline std::string majorMsg(int expected, int got) {
  return "Invalid CBOR major type (expected " + std::to_string(expected) + ", got " +
         std::to_string(got) + ")";
}
inline std::string auxMsg(int a) {
  return "Invalid auxiliary value for CBOR header (must be <28 or ==31, got " + std::to_string(a) + ")";
}
inline std::string intMajorMsg(int got) {
  return "Expected major tag 0 or 1 when parsing integer value (got " + std::to_string(got) + ")";
}

// One row of a decoder table. `ok`: the decoder yields `text` as its (rendered) value; otherwise
// it fails with the message `text`. `consumed` counts the bytes the decoder takes from the whole
// input (the rest must come back as leftover). A `consumed` of -1 means the input ends before
// the decoder is done.
struct DecodeCase {
  std::string input;
  bool ok;
  std::string text;
  std::int64_t consumed;
};

inline constexpr std::int64_t kNeedsMore = -1;

inline DecodeCase yields(std::string input, std::string value, std::int64_t consumed) {
  return {std::move(input), true, std::move(value), consumed};
}
inline DecodeCase fails(std::string input, std::string message, std::int64_t consumed) {
  return {std::move(input), false, std::move(message), consumed};
}
inline DecodeCase needsMore(std::string input) { return {std::move(input), false, kEndOfInputMessage, kNeedsMore}; }

// Checks one row over every split of its input: the same value or message, the same leftover,
// and a count of the final chunk consistent with the bytes consumed. `makeParser()` gives a
// fresh parser (with fresh visitor state) for every run; its value must render as a string.
template <class Make>
void checkCase(const Make& makeParser, const DecodeCase& c) {
  Bytes input = fromHex(c.input);
  for (const auto& chunks : everySplit(input)) {
    auto out = feedChunks(makeParser(), chunks);
    std::string where = "input " + c.input + " split " + describeSplit(chunks);
    if (c.ok) {
      ASSERT_TRUE(out.ok()) << where << ": failed with " << out.message;
      EXPECT_EQ(*out.value, c.text) << where;
    } else {
      ASSERT_FALSE(out.ok()) << where << ": yielded " << *out.value;
      EXPECT_EQ(out.message, c.text) << where;
    }
    if (c.consumed == kNeedsMore) continue;
    EXPECT_EQ(hex(out.leftover), hex(input.drop(static_cast<std::size_t>(c.consumed)))) << where;
    if (chunks.size() == 1) {
      EXPECT_EQ(out.lastConsumed, c.consumed) << where;
    }
  }
}

template <class Make>
void checkTable(const Make& makeParser, const std::vector<DecodeCase>& table) {
  for (const DecodeCase& c : table) checkCase(makeParser, c);
}

// ---- Visitor traces ---------------------------------------------------------------------------

using Log = std::shared_ptr<std::vector<std::string>>;
inline Log newLog() { return std::make_shared<std::vector<std::string>>(); }
inline std::string joined(const Log& log) {
  std::string out;
  for (const auto& e : *log) {
    if (!out.empty()) out += ' ';
    out += e;
  }
  return out;
}

// A change that records "c" each time it performs a step.
inline ContextChange countingChange(const Log& log) {
  return ContextChange([log](const Fn<void()>& inner) {
    log->push_back("c");
    inner();
  });
}

// A visitor of lazy byte strings or texts that logs begin (with its length), each chunk (its
// bytes and the state) and end; the state counts the chunks.
inline LBS_Hylo<int> tracingChunks(const Log& log) {
  return {[log](std::optional<std::int64_t> n) -> Step<Box> {
            return [log, n] {
              log->push_back(n ? "begin" + std::to_string(*n) : "begin-");
              return Box(0);
            };
          },
          [log](Box s, Bytes x) -> Step<Box> {
            return [log, s, x] {
              log->push_back(x.toString() + "@" + std::to_string(s.get<int>()));
              return Box(s.get<int>() + 1);
            };
          },
          [log](Box s) -> Step<int> {
            return [log, s] {
              log->push_back("end@" + std::to_string(s.get<int>()));
              return s.get<int>();
            };
          }};
}

// Tracing visitors: every callback and continuation appends its name to the log; every result
// is the empty Box. Leaves are int64 fields, logged as their value.
template <class F> struct Tracer;

template <> struct Tracer<U1> {
  static U1_Hylo<Box> make(const Log& log, const std::string& id) {
    return {[log, id] {
      log->push_back(id + "unit");
      return Box();
    }};
  }
};
template <class L, class F> struct Tracer<M1<L, F>> {
  static M1_Hylo<L, F, Box> make(const Log& log, const std::string& id) {
    return mkFreeHylo<DefaultHylo1Of<F>, Box>(Tracer<F>::make(log, id),
                                               [](Box b) { return pure(std::move(b)); });
  }
};
template <> struct Tracer<K1<std::int64_t>> {
  static K1_Hylo<std::int64_t, Box> make(const Log& log, const std::string&) {
    return mkFreeHylo<DefaultHyloOf<std::int64_t>, Box>(
        SimpleHylo<std::int64_t, Box>{[log](std::int64_t x) -> Step<Box> {
          return [log, x] {
            log->push_back(std::to_string(x));
            return Box();
          };
        }},
        [](Box b) { return pure(std::move(b)); });
  }
};
// A field of a generically visited type is traced through that type's own representation.
template <GenericType C> struct Tracer<K1<C>> {
  static K1_Hylo<C, Box> make(const Log& log, const std::string& id) {
    return mkFreeHylo<DefaultHyloOf<C>, Box>(
        mkFreeHylo<DefaultHylo1Of<Rep<C>>, Box>(Tracer<Rep<C>>::make(log, id + "("),
                                                 [](Box b) { return pure(std::move(b)); }),
        [](Box b) { return pure(std::move(b)); });
  }
};
// The layer of one side of a product or sum: the side's tracer, its continuation logged.
template <class F> FreeHylo<DefaultHylo1Of<F>, Box> tracedSide(const Log& log, const std::string& id,
                                                              const std::string& side) {
  log->push_back(id + side);
  return mkFreeHylo<DefaultHylo1Of<F>, Box>(Tracer<F>::make(log, id + (side == "left" ? "L" : "R")),
                                             [log, id, side](Box b) {
                                               log->push_back(id + side + "K");
                                               return pure(std::move(b));
                                             });
}
inline Step<Box> tracedBegin(const Log& log, const std::string& name) {
  return [log, name] {
    log->push_back(name);
    return Box();
  };
}
template <class F, class G> struct Tracer<Prod<F, G>> {
  static Pair_Hylo<F, G, Box> make(const Log& log, const std::string& id) {
    return {tracedBegin(log, id + "begin"), [log, id](Box) { return tracedSide<F>(log, id, "left"); },
            [log, id](Box) { return tracedSide<G>(log, id, "right"); }};
  }
};
template <class F, class G> struct Tracer<Sum<F, G>> {
  static Union_Hylo<F, G, Box> make(const Log& log, const std::string& id) {
    return {tracedBegin(log, id + "lbegin"), [log, id](Box) { return tracedSide<F>(log, id, "left"); },
            tracedBegin(log, id + "rbegin"), [log, id](Box) { return tracedSide<G>(log, id, "right"); }};
  }
};

// ---- Rebuilding visitors ----------------------------------------------------------------------

// The rebuilding visitor of T gives the value back; bound with pure and hoisted through the
// identity, it behaves as before.
template <class T>
void expectVisitorRoundTrip(const T& value) {
  auto build = buildHylo<T>();
  EXPECT_EQ(performHylo(build, value), value);
  auto bound = bindHylo<T>(build, [](T x) { return pure(std::move(x)); });
  EXPECT_EQ(performHylo(bound, value), value);
  auto hoisted = hoistHylo<T>(ContextChange::identity(), build);
  EXPECT_EQ(performHylo(hoisted, value), value);
}

// ---- Encoding and round trips -----------------------------------------------------------------

// A consumer that records every chunk it is handed, when its step is performed.
inline ChunkConsumer recorder(std::vector<Bytes>& chunks) {
  return [&chunks](Bytes b) -> Step<Unit> {
    return [&chunks, b = std::move(b)] {
      chunks.push_back(b);
      return Unit{};
    };
  };
}

template <class T>
std::vector<Bytes> encodeChunks(const T& value) {
  std::vector<Bytes> chunks;
  performHylo(Incremental<T>::encodeIncremental(recorder(chunks)), value);
  return chunks;
}

template <class T>
std::string encodeHex(const T& value) {
  return hex(concat(encodeChunks(value)));
}

inline std::vector<std::string> hexChunks(const std::vector<Bytes>& chunks) {
  std::vector<std::string> out;
  for (const Bytes& c : chunks) out.push_back(hex(c));
  return out;
}

// The decoder of T that rebuilds values.
template <class T>
auto decoder() {
  return decodeIncremental<T>(buildHylo<T>());
}

// The rebuilding decoder and the encoder of T, compiled once in a *_testing.cpp unit of the
// folder for types whose codec costs much to instantiate. A test unit that names T in
// ZARN_TESTING_CODEC(T) calls these instead of instantiating the codec itself; one testing
// unit writes ZARN_TESTING_DECODER(T) and one ZARN_TESTING_ENCODER(T) (the two may be apart).
template <class T>
struct TestingCodec {
  static GetT<T> decoder();
  static std::vector<Bytes> encodeChunks(const T& value);
};
template <class T>
GetT<T> TestingCodec<T>::decoder() {
  return testing::decoder<T>();
}
template <class T>
std::vector<Bytes> TestingCodec<T>::encodeChunks(const T& value) {
  return testing::encodeChunks(value);
}

// Encodes the value, compares the bytes, and decodes them back under every split of the input,
// with one byte after the item that must be left unread. With a type named in
// ZARN_TESTING_CODEC, the compiled codec does the work.
template <class T>
void expectRoundTrip(const T& value, const std::string& expectedHex) {
  std::string got = hex(concat(TestingCodec<T>::encodeChunks(value)));
  EXPECT_EQ(got, expectedHex);
  Bytes input = fromHex(got + "f6");
  testing::forEverySplit(TestingCodec<T>::decoder(), input, [&](auto out, const std::string& split) {
    ASSERT_TRUE(out.ok()) << expectedHex << " " << split << ": " << out.message;
    EXPECT_TRUE(*out.value == value) << expectedHex << " " << split;
    EXPECT_EQ(hex(out.leftover), "f6") << expectedHex << " " << split;
  });
}

// Decodes the bytes as T under every split and expects the failure message.
template <class T>
void expectDecodeError(const std::string& inputHex, const std::string& message) {
  testing::forEverySplit(TestingCodec<T>::decoder(), fromHex(inputHex), [&](auto out, const std::string& split) {
    EXPECT_EQ(out.message, message) << inputHex << " " << split;
  });
}

inline std::string repeatHex(const std::string& h, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += h;
  return out;
}

inline Bytes text(const std::string& s) { return Bytes::copy(s); }

}  // namespace zarn::codec::testing

namespace zarn::codec {
template <> struct Generic<testing::shapes::Five>
    : Record<testing::shapes::Five, &testing::shapes::Five::a, &testing::shapes::Five::b, &testing::shapes::Five::c,
             &testing::shapes::Five::d, &testing::shapes::Five::e> {};
template <> struct Generic<testing::shapes::One> : Record<testing::shapes::One, &testing::shapes::One::x> {};
template <> struct Generic<testing::shapes::Three>
    : Record<testing::shapes::Three, &testing::shapes::Three::x, &testing::shapes::Three::y, &testing::shapes::Three::z> {};
template <> struct Generic<testing::shapes::Nothing> : Record<testing::shapes::Nothing> {};
template <> struct Generic<testing::shapes::Never> : NoConstructors<testing::shapes::Never> {};
template <int I> struct Generic<testing::shapes::Tag<I>> : Record<testing::shapes::Tag<I>, &testing::shapes::Tag<I>::v> {};
template <> struct Generic<testing::shapes::Eight> : Variant<testing::shapes::Eight> {};
template <> struct Generic<testing::shapes::Choice3> : Variant<testing::shapes::Choice3> {};
template <> struct Generic<testing::shapes::Tree>
    : Record<testing::shapes::Tree, &testing::shapes::Tree::value, &testing::shapes::Tree::kids> {};
template <> struct Generic<testing::shapes::Wrapped> : WrappedVariant<testing::shapes::Wrapped, &testing::shapes::Wrapped::v> {};
}  // namespace zarn::codec

// The compiled test codec of a type (written at global scope; the type may contain commas):
// declared in the test units that use it, defined in one *_testing.cpp unit per operation.
#define ZARN_TESTING_CODEC(...) extern template struct zarn::codec::testing::TestingCodec<__VA_ARGS__>;
#define ZARN_TESTING_DECODER(...)                                                               \
  template zarn::codec::GetT<__VA_ARGS__> zarn::codec::testing::TestingCodec<__VA_ARGS__>::decoder();
#define ZARN_TESTING_ENCODER(...)                                                               \
  template std::vector<zarn::codec::Bytes> zarn::codec::testing::TestingCodec<__VA_ARGS__>::encodeChunks( \
      const __VA_ARGS__&);
