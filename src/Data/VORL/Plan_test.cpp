// g++ 12 at -O3 reports the names in the package-path table below, built in place, as possibly
// uninitialised; they are initialised (the sanitizer build checks it).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "src/Data/VORL/Plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zarn::vorl {
namespace {

using S = SystemName;

// Filling with one value gives digests whose order is plain from b, with 0x00 and 0xff as the two
// extremes.
PlanID planFilled(std::uint8_t b) {
  Sha2_256 d;
  d.bytes.fill(b);
  return PlanID{d};
}

// Bytes 0 to 31 in sequence: all differ, so a swapped or dropped byte changes the rendered text.
PlanID planCounting() {
  Sha2_256 d;
  for (std::size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = static_cast<std::uint8_t>(i);
  return PlanID{d};
}

// The text of planCounting() in unpadded URL-safe base64. 32 bytes are 256 bits, which take 43
// characters: 42 hold 252 bits, and the last holds the remaining 4 followed by two zero bits.
const std::string kCountingText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(PackagePath, RendersSystemDigestAndName) {
  struct Case {
    PackageID<SystemName> id;
    std::string path;
  };
  // The dot is written even before an empty name, and a name goes in unescaped. The path can still
  // be read back because the digest's alphabet has neither "/" nor ".", so the first dot after the
  // digest ends it. For the 0xff digest, 42 characters have the value 63, "_", and the last is
  // binary 111100, which is 60, "8".
  const Case cases[] = {
      {{S::Linux_X86_64, planCounting(), "out"}, "linux-x86-64/" + kCountingText + ".out"},
      {{S::AnySystem, planCounting(), "bin"}, "any/" + kCountingText + ".bin"},
      {{S::Linux_ARM64, planCounting(), ""}, "linux-arm-64/" + kCountingText + "."},
      {{S::Linux_ARM64, planCounting(), "a.b/c"}, "linux-arm-64/" + kCountingText + ".a.b/c"},
      {{S::AnySystem, planFilled(0xff), "x"}, "any/__________________________________________8.x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packageIdToPath(c.id), c.path);
    // The display is the path, never parenthesised.
    std::string shown;
    // 11 is the precedence of a constructor argument, at which compound forms such as ComponentID
    // wrap themselves in parentheses.
    showsPrec(shown, 11, c.id);
    EXPECT_EQ(shown, c.path);
    // Parsing the path gives the id back, whatever the name holds.
    EXPECT_EQ(packageIdFromPath(c.path), c.id) << c.path;
  }
}

TEST(PackagePath, MetaSystemRendering) {
  PackageID<MetaSystemName> def{DefaultSystem{}, planCounting(), "lib"};
  EXPECT_EQ(metaPackageIdToPath(def), "default/" + kCountingText + ".lib");
  for (S s : {S::AnySystem, S::Linux_X86_64, S::Linux_ARM64}) {
    PackageID<MetaSystemName> m{OtherSystem{s}, planCounting(), "lib"};
    // For a named system both renderings must give the same path. Only DefaultSystem has a text
    // that the SystemName form lacks.
    EXPECT_EQ(metaPackageIdToPath(m), packageIdToPath({s, planCounting(), "lib"}));
    EXPECT_EQ(show(m), metaPackageIdToPath(m));
  }
  EXPECT_EQ(show(std::vector<PackageID<MetaSystemName>>{def, def}),
            std::string("[").append(metaPackageIdToPath(def)).append(",").append(metaPackageIdToPath(def)).append("]"));
}

TEST(PackagePath, ParsingRejects) {
  const std::string digest = kCountingText;
  // The shortened digest has 42 characters, 252 bits, enough for only 31 whole bytes. The capital
  // "L" shows that system names are matched by exact case, and "any/.out" has a system and a name
  // but an empty digest.
  const std::string cases[] = {
      "",
      "linux-x86-64",                                  // no "/"
      digest,                                          // no "/" either
      "linux-x86-64/" + digest.substr(0, 42) + ".out", // 31 bytes
      "default/" + digest + ".out",                    // not a SystemName
      "Linux-x86-64/" + digest + ".out",
      "any/.out",
  };
  // Bad text is reported by an empty optional, not by an exception.
  for (const auto& t : cases) EXPECT_EQ(packageIdFromPath(t), std::nullopt) << t;
}

// Two texts therefore parse to an id with an empty name, with and without the final dot. Rendering
// writes the dot, so the form without it does not come back unchanged.
TEST(PackagePath, ParsingWithoutADotGivesAnEmptyName) {
  auto p = packageIdFromPath("any/" + kCountingText);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (PackageID<SystemName>{S::AnySystem, planCounting(), ""}));
}

TEST(PathText, AppendAndRender) {
  // Joining is purely textual: one "/" goes in even when a side is empty, and ".." is kept as it
  // stands. Callers that need a normalised path cannot get it from here.
  EXPECT_EQ(appendPathComponent("/zarn/pkg", "bin"), "/zarn/pkg/bin");
  EXPECT_EQ(appendPathComponent("a", ""), "a/");
  EXPECT_EQ(appendPathComponent("", "b"), "/b");
  EXPECT_EQ(appendPathComponent("a", "b/../c"), "a/b/../c");
  EXPECT_EQ(renderPathFrom("root", {}), "root");
  EXPECT_EQ(renderPathFrom("root", {"bin", "sh"}), "root/bin/sh");
  // Rendering equals appending the components one after another from the left, so the two
  // functions must agree on separators.
  EXPECT_EQ(renderPathFrom("root", {"bin", "sh"}),
            appendPathComponent(appendPathComponent("root", "bin"), "sh"));
}

TEST(PackageID, OrdersBySystemThenDigestThenName) {
  PlanID low = planFilled(0x00), high = planFilled(0xff);
  PlanID lastLow = planFilled(0x10), lastHigh = planFilled(0x10);
  // The two digests differ only in byte 31, so a comparison that stopped early would call them
  // equal and let the names decide, "z" against "a", the wrong way round.
  lastHigh.digest.bytes[31] = 0x11;
  using P = PackageID<SystemName>;
  // Each pair is strictly ascending.
  const std::pair<P, P> ascending[] = {
      {{S::AnySystem, high, "zzz"}, {S::Linux_X86_64, low, "a"}},
      {{S::Linux_X86_64, high, "a"}, {S::Linux_ARM64, low, ""}},
      {{S::AnySystem, lastLow, "z"}, {S::AnySystem, lastHigh, "a"}},
      {{S::AnySystem, low, "a"}, {S::AnySystem, low, "ab"}},
      {{S::AnySystem, low, "ab"}, {S::AnySystem, low, "b"}},
      {{S::AnySystem, low, ""}, {S::AnySystem, low, "\x01"}},
      {{S::AnySystem, low, "\x7f"}, {S::AnySystem, low, "\x80"}},
      {{S::AnySystem, low, "z"}, {S::AnySystem, low, "\xc3\xa9"}},
  };
  // In the pairs that test an earlier field, the later fields point the other way, so a wrong
  // field order shows up. The names "\x7f" and "\x80" test unsigned bytes: as signed chars, 0x80
  // would be -128 and sort first.
  for (const auto& [a, b] : ascending) {
    EXPECT_LT(a, b) << packageIdToPath(a) << " < " << packageIdToPath(b);
    EXPECT_GT(b, a);
    EXPECT_NE(a, b);
    // The workers take the fields one by one along with a comparison for the system. They must
    // agree with the operators on each pair, and the less-than form must also refuse the swapped
    // arguments.
    EXPECT_TRUE(comparePackageIdWorker(compareSystemName, a.system, a.plan, a.name, b.system,
                                       b.plan, b.name) < 0);
    EXPECT_TRUE(lessThanPackageIdWorker(compareSystemName, a.system, a.plan, a.name, b.system,
                                        b.plan, b.name));
    EXPECT_FALSE(lessThanPackageIdWorker(compareSystemName, b.system, b.plan, b.name, a.system,
                                         a.plan, a.name));
  }
  P x{S::Linux_ARM64, high, "name"};
  P y = x;
  EXPECT_EQ(x, y);
  EXPECT_EQ(x <=> y, std::strong_ordering::equal);
  // Only the name of the copy changes, so inequality here proves that the name takes part in the
  // comparison and that x kept its own.
  y.name[0] = 'N';
  EXPECT_NE(x, y);
}

TEST(PackageID, MetaSystemOrderPutsDefaultFirst) {
  using P = PackageID<MetaSystemName>;
  // The DefaultSystem entry has the greatest digest and name, so it can reach the front only if
  // the system is compared first and DefaultSystem sorts below any OtherSystem.
  std::vector<P> xs = {{OtherSystem{S::AnySystem}, planFilled(0), "a"},
                       {DefaultSystem{}, planFilled(0xff), "z"},
                       {OtherSystem{S::Linux_ARM64}, planFilled(0), ""}};
  std::sort(xs.begin(), xs.end());
  EXPECT_TRUE(std::holds_alternative<DefaultSystem>(xs[0].system));
  EXPECT_EQ(xs[1].system, MetaSystemName{OtherSystem{S::AnySystem}});
}

TEST(PackageID, MappingTheSystem) {
  PackageID<SystemName> p{S::Linux_ARM64, planCounting(), "out"};
  // The function maps the system and may change its type; plan and name are carried over as they
  // are.
  auto m = mapPackageIdSystem([](SystemName s) { return MetaSystemName{OtherSystem{s}}; }, p);
  EXPECT_EQ(m, (PackageID<MetaSystemName>{OtherSystem{S::Linux_ARM64}, planCounting(), "out"}));
  ComponentID c{planCounting(), "out"};
  // Both helpers build the same id from a system and a component, and differ only in the order of
  // their arguments.
  EXPECT_EQ(systemPackageID(S::Linux_ARM64, c), p);
  EXPECT_EQ(componentPackageID(c, S::Linux_ARM64), p);
}

TEST(ComponentID, OrdersByDigestThenName) {
  PlanID low = planFilled(0x01), mid = planFilled(0x80), high = planFilled(0xff);
  // The digest decides before the name: "zzz" under 0x01 sorts below an empty name under 0x80.
  // That pair also needs unsigned digest bytes, since a signed 0x80 would be negative.
  const std::pair<ComponentID, ComponentID> ascending[] = {
      {{low, "a"}, {low, "b"}},
      {{low, "a"}, {low, "ab"}},
      {{low, "zzz"}, {mid, ""}},
      {{low, "zzz"}, {high, "a"}},
      {{low, "z"}, {low, "\xc3\xa9"}},
  };
  for (const auto& [a, b] : ascending) {
    EXPECT_TRUE(compareComponentID(a, b) < 0);
    EXPECT_TRUE(compareComponentID(b, a) > 0);
    EXPECT_LT(a, b);
    EXPECT_EQ(std::max(a, b), b);
    EXPECT_EQ(std::min(a, b), a);
  }
  EXPECT_TRUE(compareComponentID({low, "a"}, {low, "a"}) == 0);
}

TEST(ComponentID, DisplayByPrecedence) {
  struct Case {
    int prec;
    ComponentID id;
    std::string text;
  };
  // Parentheses begin at 11, so 10 is the last precedence without them. Filling with 0xfb yields
  // both "-" and "_", the two characters in which URL-safe base64 differs from the standard
  // alphabet: three such bytes give the values 62, 63, 47, 59, which is "-_v7".
  const Case cases[] = {
      {0, {planCounting(), "bin"}, "ComponentID " + kCountingText + " \"bin\""},
      {10, {planCounting(), "bin"}, "ComponentID " + kCountingText + " \"bin\""},
      {11, {planCounting(), "bin"}, "(ComponentID " + kCountingText + " \"bin\")"},
      {0, {planCounting(), ""}, "ComponentID " + kCountingText + " \"\""},
      {0, {planFilled(0xfb), "a\"b"},
       "ComponentID -_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    std::string out;
    showsPrecComponentID(out, c.prec, c.id);
    EXPECT_EQ(out, c.text);
  }
  EXPECT_EQ(show(std::vector<ComponentID>{}), "[]");
  // List elements are shown at precedence 0, so they carry no parentheses even though each is a
  // constructor form.
  EXPECT_EQ(show(std::vector<ComponentID>{{planCounting(), "a"}, {planCounting(), "b"}}),
            "[ComponentID " + kCountingText + " \"a\",ComponentID " + kCountingText + " \"b\"]");
}

TEST(BuildID, OrdersBySystemThenDigest) {
  using B = BuildID<SystemName>;
  // The left digest is the greatest possible and the right one the least, so only the system can
  // make this hold.
  EXPECT_LT((B{S::AnySystem, planFilled(0xff)}), (B{S::Linux_X86_64, planFilled(0)}));
  EXPECT_LT((B{S::Linux_X86_64, planFilled(0)}), (B{S::Linux_X86_64, planFilled(1)}));
  EXPECT_EQ((B{S::Linux_X86_64, planFilled(1)}), mkBuildIDCon(S::Linux_X86_64, planFilled(1)));
  EXPECT_NE((B{S::AnySystem, planFilled(1)}), (B{S::Linux_X86_64, planFilled(1)}));
  auto m = mapBuildIdSystem([](SystemName) { return S::Linux_ARM64; },
                            B{S::AnySystem, planFilled(3)});
  EXPECT_EQ(m, (B{S::Linux_ARM64, planFilled(3)}));
}

TEST(PathFrom, MappingTheRootKeepsTheComponents) {
  PathFrom<ComponentID> p{{planCounting(), "bin"}, {"usr", "bin", "sh"}};
  // The mapping replaces the root, here turning a ComponentID into a plain string, and must leave
  // the components and their order alone.
  auto q = mapPathFromRoot([](const ComponentID& c) { return c.name; }, p);
  EXPECT_EQ(q.root, "bin");
  EXPECT_EQ(q.components, p.components);
}

TEST(PlanMeta, NestsWithoutLimit) {
  PlanMeta deep = MetaList{{MetaDict{{{"k", MetaList{{MetaNumber{1}, MetaBool{true}}}}}},
                            MetaString{"s"}, MetaPlan{planCounting()},
                            MetaByteString{codec::Bytes::copy("\x00\x01")}}};
  // The copy must own its nested values. The edit below reaches through the list into the
  // dictionary of the copy, and the original has to stay as it was.
  PlanMeta copy = deep;
  EXPECT_EQ(deep, copy);
  auto& list = std::get<MetaList>(copy.value).metaList;
  std::get<MetaDict>(list[0].value).metaDict["k"] = MetaNumber{2};
  EXPECT_NE(deep, copy);
  // A default-constructed value holds the first alternative, so reordering the alternatives
  // changes what an empty PlanMeta means.
  EXPECT_EQ(PlanMeta{}.value.index(), 0u);
}

}  // namespace
}  // namespace zarn::vorl
