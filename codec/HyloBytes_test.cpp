// Lazy byte-string visitor.
#include "codec/HyloBytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::joined;
using testing::Log;
using testing::newLog;

Bytes filled(std::size_t n, char c = 'x') { return Bytes::copy(std::string(n, c)); }

// A value whose chunks are produced on demand, logging each fetch.
LazyBytes produced(const Log& log, std::vector<Bytes> chunks) {
  auto i = std::make_shared<std::size_t>(0);
  return LazyBytes::generate([log, i, chunks]() -> std::optional<Bytes> {
    if (*i == chunks.size()) {
      log->push_back("eof");
      return std::nullopt;
    }
    log->push_back("fetch");
    return chunks[(*i)++];
  });
}

TEST(LazyBytesVisit, ChunksInOrderFetchedWhenReached) {
  Log log = newLog();
  auto s = runHylo(testing::tracingChunks(log), produced(log, {filled(2), filled(1), filled(3)}));
  EXPECT_TRUE(log->empty());
  EXPECT_EQ(s(), 3);
  EXPECT_EQ(joined(log), "begin- fetch xx@0 fetch x@1 fetch xxx@2 eof end@3");
  log->clear();
  performHylo(testing::tracingChunks(log), LazyBytes());
  EXPECT_EQ(joined(log), "begin- end@0");
}

TEST(LazyBytesVisit, FailingChunkStopsFetching) {
  Log log = newLog();
  auto v = testing::tracingChunks(log);
  v.chunk = [log](Box, Bytes) -> Step<Box> {
    return [log]() -> Box {
      log->push_back("fail");
      throw StepFailure("no");
    };
  };
  EXPECT_THROW(performHylo(v, produced(log, {filled(1), filled(1)})), StepFailure);
  EXPECT_EQ(joined(log), "begin- fetch fail");
}

TEST(LazyBytesVisit, ProducerFailureArisesWhereTheChunkIsFetched) {
  Log log = newLog();
  auto n = std::make_shared<int>(0);
  LazyBytes v = LazyBytes::generate([n]() -> std::optional<Bytes> {
    if ((*n)++ == 0) return Bytes::copy("ab");
    throw std::runtime_error("read error");
  });
  EXPECT_THROW(performHylo(testing::tracingChunks(log), v), std::runtime_error);
  EXPECT_EQ(joined(log), "begin- ab@0");
  EXPECT_THROW(v.chunk(1), std::runtime_error);  // the failure is kept
}

std::vector<std::size_t> chunkSizes(const LazyBytes& v) {
  std::vector<std::size_t> out;
  for (const auto& c : v.chunks()) out.push_back(c.size());
  return out;
}

// Drives the rebuilding visitor with the given pieces.
LazyBytes rebuild(const std::vector<Bytes>& pieces, std::optional<std::int64_t> len = std::nullopt) {
  auto b = buildHylo<LazyBytes>();
  Box s = b.begin(len)();
  for (const auto& p : pieces) s = b.chunk(std::move(s), p)();
  return b.end(std::move(s))();
}

TEST(LazyBytesVisit, RebuildRegroupsPieces) {
  struct Case {
    std::vector<std::size_t> pieces;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {{}, {}},
      {{10, 10}, {20}},
      {{9000}, {9000}},
      {{5000}, {4080, 920}},
      {{2, 0, 2}, {4}},
      {{8160}, {4080, 4080}},
      {{8161}, {8161}},
      {{100, 9000, 10}, {100, 9000, 10}},
      {{9000, 5000}, {9000, 4080, 920}},
      {{4080, 40000}, {4080, 40000}},
      {{4000, 8000, 30000}, {4080, 7920, 30000}},
      {{4080, 8000, 8000, 8000, 8000, 752}, {4080, 32752}},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> pieces;
    std::string all;
    char ch = 'a';
    for (std::size_t n : c.pieces) {
      pieces.push_back(filled(n, ch));
      all += std::string(n, ch++);
    }
    LazyBytes r = rebuild(pieces);
    EXPECT_EQ(chunkSizes(r), c.chunks) << ::testing::PrintToString(c.pieces);
    EXPECT_EQ(r.concat().toString(), all);
  }
}

TEST(LazyBytesVisit, RebuildIgnoresTheAnnouncedLength) {
  EXPECT_EQ(rebuild({Bytes::copy("abc")}, 5).concat().toString(), "abc");
  EXPECT_EQ(rebuild({}, 5).chunks().size(), 0u);
}

TEST(LazyBytesVisit, RebuildStatesAreValues) {
  auto b = buildHylo<LazyBytes>();
  Box s1 = b.chunk(b.begin(std::nullopt)(), Bytes::copy("ab"))();
  Box x = b.chunk(s1, Bytes::copy("cd"))();
  Box y = b.chunk(s1, Bytes::copy("ef"))();
  EXPECT_EQ(b.end(x)().concat().toString(), "abcd");
  EXPECT_EQ(b.end(y)().concat().toString(), "abef");
  EXPECT_EQ(b.end(s1)().concat().toString(), "ab");
}

TEST(LazyBytesVisit, RoundTripHoistAndBind) {
  LazyBytes v = LazyBytes::fromChunks({filled(3), Bytes(), filled(5000, 'y')});
  auto b = buildHylo<LazyBytes>();
  EXPECT_EQ(performHylo(b, v), v);
  EXPECT_EQ(performHylo(hoistHylo<LazyBytes>(ContextChange::identity(), b), v), v);
  EXPECT_EQ(performHylo(bindHylo<LazyBytes>(b, [](LazyBytes x) { return pure(x); }), v), v);
  // A hoisted visitor passes n + 2 steps through the change.
  Log log = newLog();
  Log quiet = newLog();
  auto h = hoistHylo<LazyBytes>(testing::countingChange(log), testing::tracingChunks(quiet));
  auto k = bindHylo<LazyBytes>(h, [log](int n) -> Step<int> {
    return [log, n] {
      log->push_back("f");
      return n * 2;
    };
  });
  EXPECT_EQ(performHylo(k, LazyBytes::fromChunks({filled(1), filled(2), filled(3)})), 6);
  EXPECT_EQ(joined(log), "c c c c c f");
}

}  // namespace
}  // namespace zarn::codec
