// The direct plan codecs against the visitor codecs: the same bytes out, chunk for chunk, and the
// same value or message and counts under every split of the input, for plans, damaged plans and
// metadata nested up to and past the limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/GetT.hpp"
#include "codec/GetTHashed.hpp"
#include "codec/GetTRun.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/PlanDirect.hpp"
#include "src/Data/VORL/VORLTesting.hpp"

namespace zarn::vorl {
namespace {

using codec::Bytes;
using codec::GetT;
using testing::ByteSource;
using testing::cutAt;
using testing::sameOutcome;
using codec::testing::concat;

std::vector<std::uint8_t> seedBytes(unsigned seed, std::size_t n) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

template <class A>
auto runWhole(const GetT<A>& p, const Bytes& input) {
  return codec::runGetTOnChunks(p, codec::LazyBytes::fromChunk(input));
}

// Every split into two chunks, the byte-at-a-time split, and splits with empty chunks.
template <class A>
void expectSameUnderEverySplit(const GetT<A>& direct, const GetT<A>& visitor, const Bytes& input) {
  std::string why;
  std::vector<std::vector<std::size_t>> cuts;
  for (std::size_t c = 0; c <= input.size(); ++c) cuts.push_back({c});
  std::vector<std::size_t> each;
  for (std::size_t c = 1; c < input.size(); ++c) each.push_back(c);
  cuts.push_back(each);
  cuts.push_back({0, 0, input.size() / 3, input.size() / 3, input.size()});
  for (const auto& cut : cuts) {
    std::vector<Bytes> chunks = cutAt(input, cut);
    ASSERT_TRUE(sameOutcome(direct, visitor, chunks, why)) << why << " with " << chunks.size() << " chunks";
  }
}

TEST(PlanDirect, EncodesTheVisitorChunksOfRandomPlans) {
  for (unsigned seed = 0; seed < 300; ++seed) {
    std::vector<std::uint8_t> src = seedBytes(seed, 400);
    ByteSource r(src.data(), src.size());
    Plan p = r.plan();
    std::vector<Bytes> visitor = planVisitorChunks(p);
    ASSERT_EQ(planDirectChunks(p), visitor) << "seed " << seed;
    ASSERT_EQ(planBytes(p), concat(visitor)) << "seed " << seed;
    ASSERT_EQ(buildDirectChunks(p.planBuild), buildVisitorChunks(p.planBuild));
    ASSERT_EQ(planMetaDirectChunks(p.planMeta), planMetaVisitorChunks(p.planMeta));
    EnvValue e = r.envValue();
    ASSERT_EQ(envValueDirectChunks(e), envValueVisitorChunks(e));
  }
}

TEST(PlanDirect, EncodePlanHandsTheChunksToTheConsumer) {
  std::vector<std::uint8_t> src = seedBytes(7, 400);
  ByteSource r(src.data(), src.size());
  Plan p = r.plan();
  std::vector<Bytes> got;
  codec::ChunkConsumer c = [&got](Bytes b) -> codec::Step<codec::Unit> {
    return [&got, b] {
      got.push_back(b);
      return codec::Unit{};
    };
  };
  codec::Step<codec::Unit> step = encodePlan(p, c);
  EXPECT_TRUE(got.empty());  // nothing is handed over before the step is performed
  step();
  EXPECT_EQ(got, planVisitorChunks(p));
}

TEST(PlanDirect, DecodesPlansAsTheVisitorDecoderUnderEverySplit) {
  for (unsigned seed = 0; seed < 40; ++seed) {
    std::vector<std::uint8_t> src = seedBytes(1000 + seed, 400);
    ByteSource r(src.data(), src.size());
    Plan p = r.plan();
    Bytes bytes = planBytes(p);
    auto got = runWhole(planValueDecoder(), bytes);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().first, p);
    expectSameUnderEverySplit(planDirectDecoder(), planVisitorDecoder(), bytes);
    // With bytes after the value, which stay unread.
    expectSameUnderEverySplit(planDirectDecoder(), planVisitorDecoder(), concat({bytes, Bytes::copy("\x01\xff")}));
    expectSameUnderEverySplit(buildDirectDecoder(), buildVisitorDecoder(), buildBytes(p.planBuild));
    expectSameUnderEverySplit(planMetaDirectDecoder(), planMetaVisitorDecoder(), planMetaBytes(p.planMeta));
    EnvValue e = r.envValue();
    expectSameUnderEverySplit(envValueDirectDecoder(), envValueVisitorDecoder(), envValueBytes(e));
  }
}

// Every byte of a plan replaced by values that change its meaning: other major types, long
// arguments, reserved auxiliary values, breaks, tags and truncation.
TEST(PlanDirect, RefusesDamagedPlansAsTheVisitorDecoder) {
  const std::uint8_t kDamage[] = {0x00, 0x18, 0x1c, 0x1f, 0x3b, 0x40, 0x5f, 0x60, 0x7f, 0x80, 0x9f,
                                  0xa0, 0xbf, 0xc6, 0xd9, 0xf4, 0xf6, 0xff, 0x1b, 0xdf};
  std::string why;
  for (unsigned seed = 0; seed < 5; ++seed) {
    std::vector<std::uint8_t> src = seedBytes(2000 + seed, 300);
    ByteSource r(src.data(), src.size());
    Bytes bytes = planBytes(r.plan());
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      for (std::uint8_t d : kDamage) {
        std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
        v[at] = d;
        Bytes damaged = Bytes::adopt(std::move(v));
        for (std::size_t cut : {damaged.size(), at, at + 1, damaged.size() / 2}) {
          auto chunks = cutAt(damaged, {std::min(cut, damaged.size())});
          ASSERT_TRUE(sameOutcome(planDirectDecoder(), planVisitorDecoder(), chunks, why))
              << why << " (seed " << seed << ", byte " << at << " = " << int(d) << ")";
        }
      }
      auto truncated = cutAt(bytes.take(at), {at / 2});
      ASSERT_TRUE(sameOutcome(planDirectDecoder(), planVisitorDecoder(), truncated, why)) << why;
    }
  }
}

// Metadata lists nested n deep: tag 7 (list) and an indefinite array per level, then a number.
Bytes nestedMeta(std::size_t levels) {
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; i < levels; ++i) {
    v.push_back(0xc7);
    v.push_back(0x9f);
  }
  v.push_back(0xc9);
  v.push_back(0x01);
  for (std::size_t i = 0; i < levels; ++i) v.push_back(0xff);
  return Bytes::adopt(std::move(v));
}

template <class A>
GetT<A> nestedIn(GetT<A> p, int levels) {
  for (int i = 0; i < levels; ++i) p = GetT<A>(codec::nestedGetT(std::move(p)));
  return p;
}

TEST(PlanDirect, CountsNestingAsTheVisitorDecoder) {
  std::string why;
  bool sawLimit = false;
  for (std::size_t levels : {250u, 254u, 255u, 256u, 257u, 300u}) {
    Bytes input = nestedMeta(levels);
    for (int outer : {0, 1, 2, 5}) {
      GetT<PlanMeta> direct = nestedIn(planMetaDirectDecoder(), outer);
      GetT<PlanMeta> visitor = nestedIn(planMetaVisitorDecoder(), outer);
      for (std::size_t cut : {input.size(), std::size_t{1}, input.size() / 2, std::size_t{2 * levels - 1}})
        ASSERT_TRUE(sameOutcome(direct, visitor, cutAt(input, {cut}), why))
            << why << " (" << levels << " levels inside " << outer << ")";
      auto r = runWhole(direct, input);
      if (!r.ok()) {
        EXPECT_EQ(r.message(), codec::kNestingTooDeepMessage);
        sawLimit = true;
      }
    }
  }
  EXPECT_TRUE(sawLimit);
}

// A direct decoder composes: bound to a following parser, nested, and its continuation run on
// the rest of the input.
TEST(PlanDirect, ComposesWithBinds) {
  std::vector<std::uint8_t> src = seedBytes(99, 400);
  ByteSource r(src.data(), src.size());
  Plan p = r.plan();
  Bytes input = concat({planBytes(p), planBytes(p), Bytes::copy("\x07")});
  auto twoPlans = [](GetT<Plan> one) {
    return GetT<bool>(codec::bindGetT(one, [one](Plan a) {
      return codec::fmapGetT([a](Plan b) { return a == b; }, one);
    }));
  };
  std::string why;
  for (std::size_t cut = 0; cut <= input.size(); cut += 7)
    ASSERT_TRUE(sameOutcome(twoPlans(planDirectDecoder()), twoPlans(planVisitorDecoder()), cutAt(input, {cut}), why))
        << why;
  auto got = runWhole(twoPlans(planDirectDecoder()), input);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value().first);
}

// Under the digesting runner: the same digest of the consumed bytes (the plan's identifier), the
// same value and counts.
TEST(PlanDirect, DigestsAsTheVisitorDecoder) {
  std::vector<std::uint8_t> src = seedBytes(5, 400);
  ByteSource r(src.data(), src.size());
  Plan p = r.plan();
  Bytes input = concat({planBytes(p), Bytes::copy("\x05\x06")});
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    auto chunks = cutAt(input, {cut});
    auto d = testing::runFrom(GetT<std::pair<codec::Sha2_256, Plan>>(codec::runGetTHashed(planDirectDecoder())), chunks, 0);
    auto v = testing::runFrom(GetT<std::pair<codec::Sha2_256, Plan>>(codec::runGetTHashed(planVisitorDecoder())), chunks, 0);
    ASSERT_TRUE(d == v) << "cut " << cut;
    ASSERT_EQ(d.kind, 0);
    EXPECT_EQ(d.value->first, planIdOf(p).digest);
    EXPECT_EQ(d.value->second, p);
  }
}

}  // namespace
}  // namespace zarn::vorl
