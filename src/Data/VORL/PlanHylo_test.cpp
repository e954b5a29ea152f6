// g++ 12 at -O2 reports moves of variants holding containers, made while rebuilding, as
// possibly uninitialised; the values are initialised (the sanitizer build checks it).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "src/Data/VORL/PlanHylo.hpp"

#include <gtest/gtest.h>

namespace zarn::vorl {
namespace {

template <class T>
T rebuilt(const T& x) {
  return codec::performHylo(codec::buildHylo<T>(), x);
}

PlanID somePlan() {
  Sha2_256 d;
  for (std::size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = static_cast<std::uint8_t>(3 * i);
  return PlanID{d};
}

// The rebuilding visitor walks each model type through its declared shape and gives back an
// equal value: every field is listed, in an order that round-trips.
TEST(PlanVisitors, RebuildGivesBackTheValue) {
  EXPECT_EQ(rebuilt(somePlan()), somePlan());
  EXPECT_EQ(rebuilt(MetaID{somePlan().digest}), MetaID{somePlan().digest});
  ComponentID c{somePlan(), "bin"};
  EXPECT_EQ(rebuilt(c), c);
  PackageID<MetaSystemName> p{OtherSystem{SystemName::Linux_ARM64}, somePlan(), "lib"};
  EXPECT_EQ(rebuilt(p), p);
  PackageID<SystemName> q{SystemName::AnySystem, somePlan(), ""};
  EXPECT_EQ(rebuilt(q), q);
  PathFrom<ComponentID> path{c, {"usr", "bin"}};
  EXPECT_EQ(rebuilt(path), path);
  PerSystem<EnvString> env{{true, "x"}, {{SystemName::Linux_X86_64, {false, "y"}}}};
  EXPECT_EQ(rebuilt(env), env);
  CommandLimits limits{{4096, {{SystemName::Linux_ARM64, 8192}}}, {"/opt"}};
  EXPECT_EQ(rebuilt(limits), limits);
  PlanMeta meta = MetaDict{{{"a", MetaList{{MetaNumber{-1}, MetaBool{true}, MetaRef{MetaID{}}}}},
                            {"b", MetaByteString{codec::Bytes::copy("\x01\x02")}},
                            {"c", MetaPlan{somePlan()}},
                            {"d", MetaString{"s"}}}};
  EXPECT_EQ(rebuilt(meta), meta);
}

}  // namespace
}  // namespace zarn::vorl
