#include "codec/GetT.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/GetTBytes.hpp"
#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::bytesOf;
using testing::feedChunks;
using testing::hex;

Bytes tenBytes() { return bytesOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}); }

// Consumes n bytes and delivers n.
GetT<int> take(int n) {
  return fmapGetT([n](const Bytes&) { return n; }, liftCerealGet(getBytes(n)));
}

struct Expect {
  enum Kind { kDone, kPartial, kError } kind;
  std::int64_t consumed;
  std::string rest;  // hex
  int value;
  std::string message;
};
Expect done(std::int64_t n, std::string rest, int v) { return {Expect::kDone, n, std::move(rest), v, ""}; }
Expect error(std::int64_t n, std::string rest, std::string m) {
  return {Expect::kError, n, std::move(rest), 0, std::move(m)};
}
Expect partial() { return {Expect::kPartial, 0, "", 0, ""}; }

void expectResult(const ResultT<int>& r, const Expect& e, const std::string& name) {
  SCOPED_TRACE(name);
  ASSERT_EQ(static_cast<int>(r.index()), static_cast<int>(e.kind));
  if (auto* d = std::get_if<0>(&r)) {
    EXPECT_EQ(d->consumed, e.consumed);
    EXPECT_EQ(hex(d->rest), e.rest);
    EXPECT_EQ(d->value, e.value);
  }
  if (auto* x = std::get_if<2>(&r)) {
    EXPECT_EQ(x->consumed, e.consumed);
    EXPECT_EQ(hex(x->rest), e.rest);
    EXPECT_EQ(x->message, e.message);
  }
}

// The combinator laws on one chunk: what each combinator consumes, hands on and delivers.
TEST(GetTCombinators, CountsRestsAndValuesOnOneChunk) {
  auto plus = [](int a) { return fmapGetT([a](int b) { return a * 10 + b; }, take(4)); };
  struct Case {
    std::string name;
    GetT<int> parser;
    Bytes chunk;
    Expect expect;
  };
  std::vector<Case> cases = {
      {"pure on empty", pureGetT(7), Bytes(), done(0, "", 7)},
      {"pure on five bytes", pureGetT(7), bytesOf({1, 2, 3, 4, 5}), done(0, "0102030405", 7)},
      {"fail", failGetT<int>("m"), bytesOf({1, 2}), error(0, "0102", "m")},
      {"bind 3 then 4 of 10", bindGetT(take(3), plus), tenBytes(), done(7, "070809", 34)},
      {"bind consuming all, then pure on the empty rest",
       bindGetT(take(10), [](int a) { return pureGetT(a); }), tenBytes(), done(10, "", 10)},
      {"bind consuming all, then a read on the empty rest", bindGetT(take(10), plus), tenBytes(),
       partial()},
      {"bind 2 then fail", bindGetT(take(2), [](int) { return failGetT<int>("m"); }), tenBytes(),
       error(2, "0203040506070809", "m")},
      {"nested binds add their counts",
       bindGetT(take(1), [](int) { return bindGetT(take(2), [](int) { return failGetT<int>("deep"); }); }),
       tenBytes(), error(3, "03040506070809", "deep")},
      {"fmap", fmapGetT([](int a) { return a + 1; }, take(3)), tenBytes(), done(3, "03040506070809", 4)},
      {"replace", replaceGetT(42, take(3)), tenBytes(), done(3, "03040506070809", 42)},
      {"fmap of an error", fmapGetT([](int a) { return a + 1; }, failGetT<int>("m")), tenBytes(),
       error(0, hex(tenBytes()), "m")},
      {"join", joinGetT(fmapGetT([](int) { return take(4); }, take(3))), tenBytes(),
       done(7, "070809", 4)},
      {"then", thenGetT(take(3), take(2)), tenBytes(), done(5, "0506070809", 2)},
      {"ap", apGetT(fmapGetT([](int a) { return [a](int b) { return a - b; }; }, take(5)), take(2)),
       tenBytes(), done(7, "070809", 3)},
      {"liftA2", liftA2GetT([](int a, int b) { return a * b; }, take(3), take(4)), tenBytes(),
       done(7, "070809", 12)},
      {"seqRight", seqRightGetT(take(3), take(2)), tenBytes(), done(5, "0506070809", 2)},
      {"seqLeft", seqLeftGetT(take(3), take(2)), tenBytes(), done(5, "0506070809", 3)},
      {"seqLeft with a failing second", seqLeftGetT(take(3), failGetT<int>("m")), tenBytes(),
       error(3, "03040506070809", "m")},
  };
  for (const auto& c : cases) expectResult(c.parser(c.chunk), c.expect, c.name);
}

TEST(GetTCombinators, EffectsHappenOnceInOrderAndNeverAfterAnError) {
  std::vector<std::string> log;
  auto note = [&log](std::string s, int v) {
    return liftGetT([&log, s, v] {
      log.push_back(s);
      return v;
    });
  };
  auto r = runParser(seqLeftGetT(note("a", 1), note("b", 2)), tenBytes());
  expectResult(r, done(0, hex(tenBytes()), 1), "seqLeft");
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));

  log.clear();
  auto r2 = runParser(bindGetT(failGetT<int>("stop"), [&](int) { return note("never", 0); }), tenBytes());
  expectResult(r2, error(0, hex(tenBytes()), "stop"), "bind after error");
  EXPECT_TRUE(log.empty());

  // A step that fails with StepFailure ends the parse where it ran.
  auto refused = bindGetT(take(2), [](int) { return liftGetT([]() -> int { throw StepFailure("refused"); }); });
  expectResult(runParser(refused, tenBytes()), error(2, "0203040506070809", "refused"), "failing step");

  log.clear();
  // liftGetT performs its action each time it is run, once per run.
  auto lifted = note("x", 3);
  runParser(lifted, Bytes());
  runParser(lifted, Bytes());
  EXPECT_EQ(log.size(), 2u);
}

TEST(GetTCombinators, CountsRestartAtEveryChunk) {
  // p answers Partial on a first chunk and Done(2, ...) on a second; k then consumes 3 more.
  GetT<int> p = bindGetT(take(4), [](int) { return take(3); });
  auto r1 = p(bytesOf({1, 2}));
  ASSERT_EQ(r1.index(), 1u);
  auto r2 = std::get<1>(r1).next(bytesOf({3, 4, 5, 6, 7, 8, 9}));
  expectResult(r2, done(5, "0809", 3), "second chunk");
}

TEST(GetTCombinators, PartialCarriesTheContinuationIntoTheNextChunk) {
  // Every combinator must keep its own work pending across a chunk boundary.
  struct Case {
    std::string name;
    GetT<int> parser;
    int value;
  };
  std::vector<Case> cases = {
      {"fmap", fmapGetT([](int a) { return a + 100; }, take(3)), 103},
      {"replace", replaceGetT(9, take(3)), 9},
      {"bind", bindGetT(take(2), [](int a) { return fmapGetT([a](int b) { return a + b; }, take(2)); }), 4},
      {"join", joinGetT(fmapGetT([](int) { return take(2); }, take(2))), 2},
      {"then", thenGetT(take(2), take(3)), 3},
      {"seqLeft", seqLeftGetT(take(2), take(3)), 2},
      {"nested", nestedGetT(take(3)), 3},
  };
  for (const auto& c : cases) {
    testing::forEverySplit(c.parser, bytesOf({1, 2, 3, 4, 5, 6}), [&](const auto& out, const std::string& split) {
      SCOPED_TRACE(c.name + " " + split);
      ASSERT_TRUE(out.ok()) << out.message;
      EXPECT_EQ(*out.value, c.value);
    });
  }
}

TEST(GetTResults, MappingResults) {
  ResultT<int> err = Error{2, bytesOf({9}), "bad"};
  auto mappedErr = fmapResultT([](int a) { return a * 2; }, err);
  expectResult(mappedErr, error(2, "09", "bad"), "error unchanged");

  ResultT<int> partial = take(2)(bytesOf({1}));
  ASSERT_EQ(partial.index(), 1u);
  auto mapped = fmapResultT([](int a) { return a * 2; }, partial);
  ASSERT_EQ(mapped.index(), 1u);
  expectResult(std::get<1>(mapped).next(bytesOf({2, 3})), done(1, "03", 4), "eventual");

  ResultT<int> finished = Done<int>{1, bytesOf({5}), 3};
  expectResult(replaceResultT(8, finished), done(1, "05", 8), "replace");
  expectResult(addConsumed(4, finished), done(5, "05", 3), "addConsumed");
  EXPECT_EQ(addConsumed(4, partial).index(), 1u);
}

TEST(GetTErasure, AFunctionWrappedAsAParserHandsOnItsRest) {
  // A parser made from a plain function that consumes two bytes, composed with another.
  GetT<int> two([](const Bytes& c) -> ResultT<int> {
    if (c.size() < 2) return Error{0, c, "short"};
    return Done<int>{2, c.drop(2), c[0] + c[1]};
  });
  GetT<int> p = bindGetT(take(1), [two](int) { return two; });
  expectResult(p(bytesOf({1, 2, 3, 4})), done(3, "04", 5), "composed");
  expectResult(p(bytesOf({1, 2})), error(1, "02", "short"), "composed failure");
}

TEST(GetTNesting, PastTheDepthLimitANestedParserFails) {
  // n nested levels, each reading one byte before it goes one level deeper.
  std::function<GetT<int>(int)> nest = [&](int n) -> GetT<int> {
    if (n == 0) return take(1);
    return nestedGetT(bindGetT(take(1), [&nest, n](int) { return nest(n - 1); }));
  };
  for (int levels : {3, kMaxNestingDepth, kMaxNestingDepth + 1}) {
    std::vector<std::uint8_t> input(static_cast<std::size_t>(levels) + 1, 7);
    Bytes all = Bytes::copy(input.data(), input.size());
    std::vector<Bytes> oneByteEach;
    for (std::size_t i = 0; i < all.size(); ++i) oneByteEach.push_back(all.slice(i, 1));
    // The depth is counted the same when the parse resumes chunk by chunk.
    for (const auto& chunks : {std::vector<Bytes>{all}, oneByteEach}) {
      SCOPED_TRACE(std::to_string(levels) + " levels in " + std::to_string(chunks.size()) + " chunks");
      auto out = feedChunks(nest(levels), chunks);
      if (levels <= kMaxNestingDepth) {
        EXPECT_TRUE(out.ok()) << out.message;
      } else {
        EXPECT_EQ(out.message, kNestingTooDeepMessage);
      }
    }
  }
}


// A continuation of a bind that counts how often it is copied.
struct CountedK {
  std::shared_ptr<int> copies;
  GetT<int> inner;
  CountedK(std::shared_ptr<int> c, GetT<int> p) : copies(std::move(c)), inner(std::move(p)) {}
  CountedK(const CountedK& o) : copies(o.copies), inner(o.inner) { ++*copies; }
  CountedK(CountedK&&) = default;
  GetT<int> operator()(int) const { return inner; }
};

// `levels` binds nested around a read of n bytes; each bind first reads one byte.
GetT<int> nestedRead(int levels, int n, const std::shared_ptr<int>& copies) {
  GetT<int> p = take(n);
  for (int i = 0; i < levels; ++i) p = nestedGetT(bindGetT(take(1), CountedK(copies, p)));
  return p;
}

std::vector<Bytes> oneByteChunks(std::size_t n) {
  std::vector<Bytes> out;
  std::vector<std::uint8_t> ones(n, 1);
  Bytes all = Bytes::copy(ones.data(), ones.size());
  for (std::size_t i = 0; i < n; ++i) out.push_back(all.slice(i, 1));
  return out;
}

TEST(GetTStack, ResumingLeavesTheLevelsAroundTheInnermostStepAlone) {
  // A read deep inside many levels, fed one byte at a time: the levels around it are suspended
  // once, when the read first runs out, and not again for every later chunk. Their
  // continuations are copied as often for a read of 10 bytes as for one of 2,000.
  for (int levels : {1, 100, kMaxNestingDepth}) {
    std::vector<int> copied;
    for (int n : {10, 2000}) {
      auto copies = std::make_shared<int>(0);
      GetT<int> p = nestedRead(levels, n, copies);
      int made = *copies;
      auto out = feedChunks(p, oneByteChunks(static_cast<std::size_t>(levels + n)));
      ASSERT_TRUE(out.ok()) << out.message;
      EXPECT_EQ(*out.value, n);
      EXPECT_EQ(out.partials, levels + n - 1);
      copied.push_back(*copies - made);
    }
    EXPECT_EQ(copied[0], copied[1]) << levels << " levels";
  }
}

TEST(GetTStack, AContinuationRunAgainOrSharedStartsFromItsOwnState) {
  auto copies = std::make_shared<int>(0);
  const int levels = 50, n = 30;
  std::vector<Bytes> chunks = oneByteChunks(levels + n);
  GetT<int> k = nestedRead(levels, n, copies);
  // Stop deep inside, with the read partly done.
  for (int i = 0; i < levels + 5; ++i) {
    auto r = k(chunks[static_cast<std::size_t>(i)]);
    ASSERT_EQ(r.index(), 1u);
    k = std::get<1>(std::move(r)).next;
  }
  std::vector<Bytes> rest(chunks.begin() + levels + 5, chunks.end());
  // The same continuation, composed into a further bind that holds a copy of it, run to the
  // end, then run alone twice: each run gives the whole value.
  GetT<int> plusOne = bindGetT(k, [](int v) { return pureGetT(v + 1); });
  auto composed = feedChunks(plusOne, rest);
  ASSERT_TRUE(composed.ok()) << composed.message;
  EXPECT_EQ(*composed.value, n + 1);
  for (int run = 0; run < 2; ++run) {
    auto out = feedChunks(k, rest);
    ASSERT_TRUE(out.ok()) << out.message;
    EXPECT_EQ(*out.value, n);
  }
  // Too little input leaves it waiting; too much leaves the extra bytes over.
  EXPECT_EQ(feedChunks(k, std::vector<Bytes>(rest.begin(), rest.end() - 1)).message, kEndOfInputMessage);
  std::vector<Bytes> more = rest;
  more.push_back(bytesOf({9, 9}));
  auto over = feedChunks(k, more);
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(hex(over.leftover), "0909");
}

TEST(GetTStack, AFailureDeepInsideEndsTheWholeParseAndTheDepthIsRestored) {
  // A resumed stack that fails deep inside, and one that throws there: the failure ends the
  // whole parse with its message, and later parses on the thread count their nesting from zero
  // again, so that one of the greatest depth still parses.
  struct Thrown {};
  GetT<int> failing = bindGetT(take(2), [](int) { return failGetT<int>("deep failure"); });
  GetT<int> throwing = bindGetT(take(2), [](int) -> GetT<int> { throw Thrown{}; });
  for (int i = 0; i < 20; ++i) {
    failing = nestedGetT(bindGetT(take(1), [failing](int) { return failing; }));
    throwing = nestedGetT(bindGetT(take(1), [throwing](int) { return throwing; }));
  }
  auto failed = feedChunks(bindGetT(failing, [](int) { return pureGetT(0); }), oneByteChunks(23));
  EXPECT_EQ(failed.message, "deep failure");
  EXPECT_EQ(failed.lastConsumed, 1);
  EXPECT_EQ(hex(failed.leftover), "01");
  EXPECT_THROW(feedChunks(throwing, oneByteChunks(23)), Thrown);
  std::function<GetT<int>(int)> nest = [&](int d) -> GetT<int> {
    if (d == 0) return take(1);
    return nestedGetT(bindGetT(take(1), [&nest, d](int) { return nest(d - 1); }));
  };
  auto deepest = feedChunks(nest(kMaxNestingDepth), oneByteChunks(kMaxNestingDepth + 1));
  EXPECT_TRUE(deepest.ok()) << deepest.message;
}

}  // namespace
}  // namespace zarn::codec
