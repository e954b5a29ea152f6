/*
 * Pins the exact bytes of plans and their parts, and checks that decoding gives the values back.
 * Fixtures build values, encoded and decoderOf choose the encoder and decoder by type, and the
 * expect helpers compare against hand-written hex or an exact failure message. Small inputs are
 * decoded under all splits, large ones cut at a few places. Later tests cover refused input, plan
 * files on disk and the nesting limit that encoder and decoder must share. Changing the expected
 * bytes also changes identifiers, since a plan's identifier is the SHA-256 of its encoding.
 */
#include "src/Data/VORL/PlanCodec.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "codec/GenericCodec.hpp"
#include "codec/GetTHashed.hpp"
#include "src/Data/VORL/PlanIncremental.hpp"
#include "codec/GetTRun.hpp"

namespace zarn::vorl {
namespace {

using codec::Bytes;
using codec::testing::concat;
using codec::testing::forEverySplit;
using codec::testing::hex;
using codec::testing::fromHex;

// ---- Fixtures ------------------------------------------------------------------------------------

std::string zeros32() { return std::string(64, '0'); }

// Repeating one byte makes identifiers easy to tell apart, so a decoder that mixed up two of them
// would fail the equality check.
PlanID planIdFilled(std::uint8_t b) {
  PlanID id;
  id.digest.bytes.fill(b);
  return id;
}
MetaID metaIdFilled(std::uint8_t b) {
  MetaID id;
  id.digest.bytes.fill(b);
  return id;
}
SourceID sourceIdFilled(std::uint8_t b) {
  SourceID id;
  id.digest.bytes.fill(b);
  return id;
}

// The default and the ARM64 entry differ in system, digest and name, so confusing the two cannot
// go unnoticed.
PackageRef packageRef() {
  PackageRef r;
  r.defaultMapVal = mkPackageIDCon(MetaSystemName(DefaultSystem{}), planIdFilled(1), "out");
  r.defaultMapMap[SystemName::Linux_ARM64] =
      mkPackageIDCon(MetaSystemName(OtherSystem{SystemName::Linux_ARM64}), planIdFilled(2), "lib");
  return r;
}

// Kept small on purpose: its 62 bytes are written out in full in the Builds test and can be
// decoded under all splits.
CommandBuild sampleCommand() {
  CommandBuild c;
  c.builderPath = PathFrom<ComponentID>{mkComponentIDCon(PlanID{}, "b"), {"bin", "sh"}};
  c.builderArgs = {"-c"};
  c.builderLimits.limitsMemory.defaultMapVal = 0;
  return c;
}

// Gathers the edge cases of a command: an empty argument, a component with an empty path, an empty
// dependency list, a repeated package reference that must not be merged, a negative memory limit
// and one too large for 32 bits.
CommandBuild richCommand() {
  CommandBuild c = sampleCommand();
  c.builderArgs = {"-c", "make", ""};
  c.builderComponents = {{"out", {"bin"}}, {"dev", {}}, {"doc", {"share", "doc"}}};
  VarValue v;
  v.varValue.defaultMapVal = EnvString{true, "file text"};
  v.varValue.defaultMapMap[SystemName::AnySystem] = EnvString{false, "any"};
  v.varValue.defaultMapMap[SystemName::Linux_X86_64] = EnvString{false, "x86"};
  c.builderEnv = {{"PATH", Dependencies{DepType::BuildDep, {packageRef(), packageRef()}}},
                  {"CFLAGS", v},
                  {"EMPTY", Dependencies{DepType::TargetDep, {}}}};
  c.builderLimits.limitsMemory.defaultMapVal = -1;
  c.builderLimits.limitsMemory.defaultMapMap = {{SystemName::Linux_ARM64, 1LL << 40},
                                                {SystemName::AnySystem, 24}};
  c.builderLimits.limitsExtraPaths = {"/dev/kvm"};
  return c;
}

// One entry has a per-system override and a dependency, the other has neither, so both the filled
// and the empty form of each container are encoded.
SourceBuild sampleSource() {
  SourceBuild s;
  PerSystem<SourceID> trees;
  trees.defaultMapVal = sourceIdFilled(7);
  trees.defaultMapMap[SystemName::Linux_X86_64] = sourceIdFilled(8);
  s.sourceComponents["src"] = {trees, {packageRef()}};
  s.sourceComponents["a"] = {PerSystem<SourceID>{sourceIdFilled(9), {}}, {}};
  return s;
}

// Holds all eight metadata alternatives, with booleans only inside the flags list. The round-trip
// test also takes the entries one by one, so a new alternative should get an entry here. The
// nested value adds an empty key and empty containers.
PlanMeta sampleMeta() {
  MetaDict d;
  d.metaDict["name"] = MetaString{"hello"};
  d.metaDict["version"] = MetaNumber{-25};
  d.metaDict["flags"] = MetaList{{MetaBool{true}, MetaBool{false}, MetaNumber{1LL << 62}}};
  d.metaDict["plan"] = MetaPlan{planIdFilled(3)};
  d.metaDict["ref"] = MetaRef{metaIdFilled(4)};
  d.metaDict["raw"] = MetaByteString{fromHex("00 ff 10")};
  d.metaDict["nested"] = MetaDict{{{"", MetaList{}}, {"x", MetaDict{}}}};
  return d;
}

// The bytes of a leaf value through its encoder.
template <class T>
Bytes leafBytes(const T& x) {
  // Shared ownership lets copies of the consumer, and the steps it returns, append to the same
  // vector, which is read after the run.
  auto chunks = std::make_shared<std::vector<Bytes>>();
  // The consumer only describes the work: a chunk is stored when the returned step is run, not
  // when the consumer is called.
  codec::ChunkConsumer c = [chunks](Bytes b) -> codec::Step<codec::Unit> {
    return [chunks, b] {
      chunks->push_back(b);
      return codec::Unit{};
    };
  };
  // runHylo yields a step, and the trailing call runs it. Without that call no chunk would be
  // collected and the result would be empty.
  codec::runHylo(codec::encodeIncremental<T>(c), x)();
  return concat(*chunks);
}
template <class T>
codec::GetT<T> leafDecoder() {
  // Leaves take the visitor decoder combined with the rebuilding layer, unlike the larger types
  // below, which use their value decoders.
  return codec::GetT<T>(codec::decodeIncremental<T>(codec::buildHylo<T>()));
}

// The encoding of each plan type, and its rebuilding decoder.
Bytes encoded(const Build& x) { return buildBytes(x); }
Bytes encoded(const EnvValue& x) { return envValueBytes(x); }
Bytes encoded(const PlanMeta& x) { return planMetaBytes(x); }
Bytes encoded(SystemName x) { return leafBytes(x); }
Bytes encoded(const MetaSystemName& x) { return leafBytes(x); }
Bytes encoded(DepType x) { return leafBytes(x); }
// Declared without a body, so using a type that has no specialization below fails at link time
// instead of picking some default decoder. The type must be named explicitly because no argument
// carries it.
template <class T> codec::GetT<T> decoderOf();
template <> codec::GetT<Plan> decoderOf<Plan>() { return planValueDecoder(); }
template <> codec::GetT<Build> decoderOf<Build>() { return buildValueDecoder(); }
template <> codec::GetT<EnvValue> decoderOf<EnvValue>() { return envValueValueDecoder(); }
template <> codec::GetT<PlanMeta> decoderOf<PlanMeta>() { return planMetaValueDecoder(); }
template <> codec::GetT<SystemName> decoderOf<SystemName>() { return leafDecoder<SystemName>(); }
template <> codec::GetT<MetaSystemName> decoderOf<MetaSystemName>() { return leafDecoder<MetaSystemName>(); }
template <> codec::GetT<DepType> decoderOf<DepType>() { return leafDecoder<DepType>(); }

// Decodes `input` under every split and requires the value and no leftover.
template <class T>
void expectDecodesTo(const Bytes& input, const T& expected) {
  // The assertion returns from the lambda only, so one failing split does not stop the others, and
  // the value is not dereferenced when decoding failed.
  forEverySplit(decoderOf<T>(), input, [&](const auto& out, const std::string& split) {
    ASSERT_TRUE(out.ok()) << split << ": " << out.message;
    EXPECT_TRUE(*out.value == expected) << split;
    EXPECT_EQ(out.leftover.size(), 0u) << split;
  });
}

// The same for large values, whole and cut at a few places only, to keep the test quick.
template <class T>
void expectDecodesInPieces(const Bytes& input, const T& expected) {
  // The last piece takes the remainder of the division: 100 bytes are cut into 33, 33 and 34. The
  // single-byte first chunk of the third case ends inside the opening tag of a plan, whose head is
  // three bytes long.
  std::size_t third = input.size() / 3;
  for (const auto& chunks : {std::vector<Bytes>{input},
                             std::vector<Bytes>{input.take(third), input.slice(third, third), input.drop(2 * third)},
                             std::vector<Bytes>{input.take(1), input.drop(1)}}) {
    auto out = codec::testing::feedChunks(decoderOf<T>(), chunks);
    ASSERT_TRUE(out.ok()) << out.message;
    EXPECT_TRUE(*out.value == expected);
    EXPECT_EQ(out.leftover.size(), 0u);
  }
}

// Decodes `input` under every split and requires the failure message.
template <class T>
void expectFails(const Bytes& input, const std::string& message) {
  // The message has to be the same wherever the input is cut, so an error may not depend on chunk
  // boundaries.
  forEverySplit(decoderOf<T>(), input, [&](const auto& out, const std::string& split) {
    ASSERT_FALSE(out.ok()) << split;
    EXPECT_EQ(out.message, message) << split;
  });
}

// Checks both directions from one literal: the value encodes to these bytes and these bytes decode
// to the value. T is deduced from the argument and selects decoderOf, so callers wrap an
// alternative in its sum type, as in PlanMeta(MetaPlan{...}).
template <class T>
void expectBytes(const T& x, const std::string& hexText) {
  // Parsing the text and printing it again drops the spaces, so that both sides of the comparison
  // have the same form and a mismatch is shown as hex.
  Bytes want = fromHex(hexText);
  EXPECT_EQ(hex(encoded(x)), hex(want));
  expectDecodesTo<T>(want, x);
}

// Reads as tag 800 (d9 03 20), an array of two fields (82), build tag 8 (c8), the component's two
// fields (82) with a 32-byte digest (58 20) and the text "x" (61 78), then metadata tag 6 with an
// empty map (c6 a0). That is 44 bytes.
const std::string kIndirectPlanHex = "d9 03 20 82 c8 82 58 20" + zeros32() + "61 78 c6 a0";

// The value that kIndirectPlanHex spells out; the two must be changed together.
Plan indirectPlan() {
  return mkPlan(IndirectBuild{mkComponentIDCon(PlanID{}, "x")}, MetaDict{});
}

// ---- The one byte form of each type ----------------------------------------------------------

TEST(PlanCodecBytes, LeavesAndIdentifiers) {
  // System names are bare numbers starting at 1. That leaves 00 free for the default system in
  // MetaSystemName, where another system keeps its own code, such as 03.
  expectBytes(SystemName::Linux_X86_64, "02");
  expectBytes(SystemName::AnySystem, "01");
  expectBytes(SystemName::Linux_ARM64, "03");
  expectBytes(MetaSystemName(DefaultSystem{}), "00");
  expectBytes(MetaSystemName(OtherSystem{SystemName::Linux_ARM64}), "03");
  // A dependency type is a CBOR boolean: f5 is true and f4 is false.
  expectBytes(DepType::TargetDep, "f5");
  expectBytes(DepType::BuildDep, "f4");
  // Identifiers are their digest, package and component identifiers records of their fields.
  std::string ab32;
  for (int i = 0; i < 32; ++i) ab32 += "ab";
  expectBytes(PlanMeta(MetaPlan{planIdFilled(0xab)}), "cb 58 20" + ab32);
  expectBytes(PlanMeta(MetaRef{metaIdFilled(0xab)}), "cc 58 20" + ab32);
  // With no overrides the reference still writes its empty map (a0). The dependency list is of
  // indefinite length, from 9f to ff, while records such as the package identifier have a counted
  // array (83).
  PackageRef r;
  r.defaultMapVal = mkPackageIDCon(MetaSystemName(DefaultSystem{}), PlanID{}, "out");
  expectBytes(EnvValue(Dependencies{DepType::TargetDep, {r}}),
              "c6 82 f5 9f 82 83 00 58 20" + zeros32() + "63 6f 75 74 a0 ff");
  expectBytes(Build(IndirectBuild{mkComponentIDCon(PlanID{}, "x")}), "c8 82 58 20" + zeros32() + "61 78");
}

TEST(PlanCodecBytes, Metadata) {
  struct Case {
    PlanMeta value;
    std::string bytes;
  };
  std::string ff32;
  for (int i = 0; i < 32; ++i) ff32 += "ff";
  // The numbers sit where the CBOR head changes form. 24 is the first value needing an extra byte
  // (18 18), and 800 needs two (19 03 20). A negative n is stored as -1 - n, so -25 becomes 24
  // under major type 1 (38 18).
  const std::vector<Case> cases = {
      {MetaString{"abc"}, "c8 63 61 62 63"},
      {MetaList{}, "c7 9f ff"},
      {MetaDict{}, "c6 a0"},
      {MetaNumber{-1}, "c9 20"},
      {MetaNumber{24}, "c9 18 18"},
      {MetaNumber{800}, "c9 19 03 20"},
      {MetaNumber{-25}, "c9 38 18"},
      {MetaBool{true}, "ca f5"},
      {MetaBool{false}, "ca f4"},
      {MetaPlan{planIdFilled(0xff)}, "cb 58 20" + ff32},
      {MetaRef{metaIdFilled(0xff)}, "cc 58 20" + ff32},
      {MetaByteString{fromHex("01 02")}, "cd 42 01 02"},
      {MetaByteString{}, "cd 40"},
      // Keys ascend bytewise, a prefix first.
      {MetaDict{{{"b", MetaNumber{1}}, {"a", MetaNumber{2}}, {"ab", MetaNumber{3}}}},
       "c6 a3 61 61 c9 02 62 61 62 c9 03 61 62 c9 01"},
      {MetaList{{MetaList{{MetaDict{}}}, MetaString{""}}}, "c7 9f c7 9f c6 a0 ff c8 60 ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    expectBytes(c.value, c.bytes);
  }
}

TEST(PlanCodecBytes, EnvironmentValues) {
  // A constructor with a single field gets no array of its own: after tag c7 the first 82 is the
  // per-system pair and the second is the EnvString. Dependencies has two fields, so its tag c6 is
  // followed by an array for them.
  VarValue v;
  v.varValue.defaultMapVal = EnvString{false, "v"};
  expectBytes(EnvValue(v), "c7 82 82 f4 61 76 a0");
  expectBytes(EnvValue(Dependencies{DepType::TargetDep, {}}), "c6 82 f5 9f ff");
  PackageRef r;
  r.defaultMapVal = mkPackageIDCon(MetaSystemName(DefaultSystem{}), PlanID{}, "o");
  // Inserted with code 3 before code 1, so the expected order below comes from sorting and not
  // from insertion.
  r.defaultMapMap[SystemName::Linux_ARM64] = mkPackageIDCon(MetaSystemName(DefaultSystem{}), PlanID{}, "p");
  r.defaultMapMap[SystemName::AnySystem] = mkPackageIDCon(MetaSystemName(DefaultSystem{}), PlanID{}, "q");
  // System-name keys ascend by code: 01 before 03.
  expectBytes(EnvValue(Dependencies{DepType::BuildDep, {r}}),
              "c6 82 f4 9f 82 83 00 58 20" + zeros32() + "61 6f a2 01 83 00 58 20" + zeros32() +
                  "61 71 03 83 00 58 20" + zeros32() + "61 70 ff");
}

TEST(PlanCodecBytes, Builds) {
  // After c6 85 come the five fields: the builder path (component identifier, then path list), the
  // arguments, the empty components and environment maps (a0 a0), and the limits, whose memory
  // pair 82 00 a0 precedes the empty list of extra paths.
  Build command = sampleCommand();
  expectBytes(command, "c6 85 82 82 58 20" + zeros32() +
                           "61 62 9f 63 62 69 6e 62 73 68 ff 9f 62 2d 63 ff a0 a0 82 82 00 a0 9f ff");
  EXPECT_EQ(buildBytes(command).size(), 62u);

  expectBytes(Build(IndirectBuild{mkComponentIDCon(PlanID{}, "x")}), "c8 82 58 20" + zeros32() + "61 78");

  // The map entry "a" holds a pair: the trees, as a digest with an empty override map, and the
  // empty dependency list.
  SourceBuild s;
  s.sourceComponents["a"] = {PerSystem<SourceID>{SourceID{}, {}}, {}};
  expectBytes(Build(s), "c7 a1 61 61 82 82 58 20" + zeros32() + "a0 9f ff");
  expectBytes(Build(SourceBuild{}), "c7 a0");
}

TEST(PlanCodecBytes, PlanIsTaggedAndItsIdentifierIsTheDigestOfItsBytes) {
  Plan p = indirectPlan();
  Bytes want = fromHex(kIndirectPlanHex);
  ASSERT_EQ(want.size(), 44u);
  EXPECT_EQ(hex(planBytes(p)), hex(want));
  expectDecodesTo<Plan>(want, p);
  // The digest runs over the whole encoding, tag 800 included, so any change to the encoder's
  // output gives existing plans new identifiers.
  EXPECT_EQ(planIdOf(p).digest, sha256Of(std::span<const std::uint8_t>(want.data(), want.size())));

  // Every plan starts with tag 800 and its two-field array.
  for (const Plan& q : {mkPlan(sampleCommand(), sampleMeta()), mkPlan(sampleSource(), MetaString{"s"})}) {
    Bytes b = planBytes(q);
    EXPECT_EQ(hex(b.take(4)), "d9032082");
  }
  
  Bytes meta = planMetaBytes(sampleMeta());
  EXPECT_EQ(metaIdOf(sampleMeta()).digest, sha256Of(std::span<const std::uint8_t>(meta.data(), meta.size())));
  // Both metadata values are empty, yet they differ in bytes (c6 a0 against c7 9f ff), and so the
  // plan identifiers must differ too.
  EXPECT_NE(planIdOf(p), planIdOf(mkPlan(p.planBuild, MetaList{})));
}

// ---- Round trips ---------------------------------------------------------------------------------

TEST(PlanCodecRoundTrip, EveryBuildKind) {
  for (const Build& b : {Build(sampleCommand()), Build(richCommand()), Build(sampleSource()),
                         Build(SourceBuild{}), Build(IndirectBuild{mkComponentIDCon(planIdFilled(5), "lib")})}) {
    SCOPED_TRACE(b.index());
    Bytes bytes = buildBytes(b);
    // The tag is 6 plus the position in the variant, giving c6, c7 and c8. Reordering the
    // alternatives of Build would therefore change the encoding.
    EXPECT_EQ(bytes[0], 0xc6 + b.index());
    // The cost of trying all splits grows quickly with the size, so only encodings of up to 100
    // bytes, such as the 62-byte sample command, get the full treatment.
    if (bytes.size() > 100)
      expectDecodesInPieces<Build>(bytes, b);
    else
      expectDecodesTo<Build>(bytes, b);
  }
}

TEST(PlanCodecRoundTrip, EveryMetadataAlternativeAndWholePlans) {
  // Kept in a named variable because the loop holds a reference into it; a temporary behind
  // std::get could be destroyed before the first iteration.
  const PlanMeta whole = sampleMeta();
  for (const auto& [key, value] : std::get<MetaDict>(whole.value).metaDict) {
    SCOPED_TRACE(key);
    expectDecodesTo<PlanMeta>(planMetaBytes(value), value);
  }
  expectDecodesInPieces<PlanMeta>(planMetaBytes(whole), whole);
  for (const Plan& p : {mkPlan(richCommand(), whole), mkPlan(sampleSource(), MetaByteString{fromHex("aa")})})
    expectDecodesInPieces<Plan>(planBytes(p), p);
  expectDecodesTo<Plan>(planBytes(indirectPlan()), indirectPlan());
}

// ---- What decoding accepts and refuses -------------------------------------------------------

TEST(PlanCodecDecode, LenientFormsOfTheSameValue) {
  // Definite lists and maps out of key order are read; the value is the same.
  expectDecodesTo<PlanMeta>(fromHex("c7 81 c8 61 61"), PlanMeta(MetaList{{MetaString{"a"}}}));
  // The input has "b" before "a". Decoding accepts that, but encoding sorts the keys, so encoding
  // a decoded value need not give back the bytes that were read.
  expectDecodesTo<PlanMeta>(fromHex("c6 a2 61 62 c9 01 61 61 c9 02"),
                            PlanMeta(MetaDict{{{"a", MetaNumber{2}}, {"b", MetaNumber{1}}}}));
  EXPECT_EQ(hex(planMetaBytes(MetaDict{{{"a", MetaNumber{2}}, {"b", MetaNumber{1}}}})),
            "c6a26161c9026162c901");
  // A longer head for the same number.
  expectDecodesTo<PlanMeta>(fromHex("c9 19 00 05"), PlanMeta(MetaNumber{5}));
}

TEST(PlanCodecDecode, Failures) {
  using codec::testing::majorMsg;
  // The indirect build without its constructor tag, so that each case can put a right or wrong tag
  // in front of it.
  const std::string indirect = "82 58 20" + zeros32() + "61 78";
  struct Case {
    std::string what;
    std::string input;
    std::string message;
  };
  std::string digest31 = std::string(62, '0');
  // Each case breaks one thing in an otherwise well-formed plan. In the messages majorMsg takes
  // the expected and then the found major type, fieldArraySizeMessage the expected and found
  // counts, and constructorTagMessage the found tag and the number of alternatives: 1 for a plan,
  // 3 for a build, 8 for metadata.
  const std::vector<Case> planCases = {
      {"no tag", "82 c8 " + indirect + " c6 a0", majorMsg(6, 4)},
      {"tag 6 in place of 800", "c6 82 c8 " + indirect + " c6 a0", codec::constructorTagMessage(6, 1)},
      {"tag 801", "d9 03 21 82 c8 " + indirect + " c6 a0", codec::constructorTagMessage(801, 1)},
      {"indefinite field array", "d9 03 20 9f c8 " + indirect + " c6 a0 ff",
       codec::kIndefiniteFieldArrayMessage},
      {"three fields", "d9 03 20 83 c8 " + indirect + " c6 a0 c6 a0", codec::fieldArraySizeMessage(2, 3)},
      {"build tag 9", "d9 03 20 82 c9 " + indirect + " c6 a0", codec::constructorTagMessage(9, 3)},
      {"build tag 5", "d9 03 20 82 c5 " + indirect + " c6 a0", codec::constructorTagMessage(5, 3)},
      {"meta tag 14", "d9 03 20 82 c8 " + indirect + " ce a0", codec::constructorTagMessage(14, 8)},
      {"digest of 31 bytes", "d9 03 20 82 c8 82 58 1f " + digest31 + " 61 78 c6 a0", digestLengthMessage(31)},
      {"digest of 33 bytes", "d9 03 20 82 c8 82 58 21 00" + zeros32() + " 61 78 c6 a0", digestLengthMessage(33)},
      {"indefinite map", "d9 03 20 82 c8 " + indirect + " c6 bf ff", codec::kIndefiniteMapMessage},
      {"bad boolean", "d9 03 20 82 c8 " + indirect + " ca f6", codec::kInvalidBoolMessage},
      {"bad text", "d9 03 20 82 c8 " + indirect + " c8 61 ff", codec::invalidUtf8Message(0)},
      {"head 28", "d9 03 20 82 c8 " + indirect + " c9 1c", codec::testing::auxMsg(28)},
  };
  for (const auto& c : planCases) {
    SCOPED_TRACE(c.what);
    expectFails<Plan>(fromHex(c.input), c.message);
  }
  // System names out of range, wherever they sit.
  expectFails<SystemName>(fromHex("00"), systemCodeMessage(0));
  // Valid codes run from 1 to 3, so 0 and 4 are the nearest values outside. A MetaSystemName
  // accepts 0 as the default system, which leaves 4 as its first refused code.
  expectFails<SystemName>(fromHex("04"), systemCodeMessage(4));
  expectFails<MetaSystemName>(fromHex("04"), systemCodeMessage(4));
  expectFails<SystemName>(fromHex("61 61"), majorMsg(0, 3));
  // The bad code is a key of the override map here, and the system field of a package identifier
  // in the next case; both must report the same message as a bare system name.
  expectFails<EnvValue>(fromHex("c7 82 82 f4 61 76 a1 00 82 f4 61 76"), systemCodeMessage(0));
  expectFails<EnvValue>(fromHex("c6 82 f5 9f 82 83 04 58 20" + zeros32() + "61 6f a0 ff"),
                        systemCodeMessage(4));
  expectFails<EnvValue>(fromHex("c8 82 82 f4 61 76 a0"), codec::constructorTagMessage(8, 2));
}

TEST(PlanCodecDecode, StopsAtTheLastByteOfThePlan) {
  Bytes plan = fromHex(kIndirectPlanHex);
  Bytes next = fromHex("01 02 03");
  auto decoder = planValueDecoder();
  // Some splits fall inside the three extra bytes, so the leftover must be complete even when part
  // of it arrives in a later chunk.
  forEverySplit(decoder, concat({plan, next}), [&](const auto& out, const std::string& split) {
    ASSERT_TRUE(out.ok()) << split << out.message;
    EXPECT_EQ(*out.value, indirectPlan());
    EXPECT_EQ(hex(out.leftover), "010203") << split;
  });
  // The digest covers the plan's bytes only.
  auto hashed = codec::runGetTHashed(planValueDecoder());
  auto r = codec::testing::feedChunks(hashed, {concat({plan, next})});
  ASSERT_TRUE(r.ok()) << r.message;
  // The hashing wrapper returns the digest first in its pair. It has to equal the identifier
  // computed by encoding, even though three foreign bytes came in the same chunk.
  EXPECT_EQ(r.value->first, planIdOf(indirectPlan()).digest);
  EXPECT_EQ(hex(r.leftover), "010203");
}

TEST(PlanCodecDecode, TruncatedPlansWaitForMoreInput) {
  Bytes plan = fromHex(kIndirectPlanHex);
  // Starts with no input at all and ends one byte short. No proper prefix may decode as a plan or
  // be reported as malformed.
  for (std::size_t n = 0; n < plan.size(); ++n) {
    auto out = codec::testing::feedChunks(planValueDecoder(), {plan.take(n)});
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(out.message, codec::kEndOfInputMessage) << n;
  }
}

// ---- Plan files --------------------------------------------------------------------------------

class PlanFile : public ::testing::Test {
protected:
  // One file per test process: ctest runs the tests of this fixture side by side.
  std::string path = ::testing::TempDir() + "plan-codec-test-" + std::to_string(::getpid()) + ".plan";
  void write(const Bytes& b) {
    // Truncation matters because one test writes the same path several times, and a shorter file
    // must not keep the tail of a longer one. Binary mode keeps bytes that look like line ends
    // unchanged. The stream closes on return, before the file is read.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // Runs after a failed assertion as well, so a failing test leaves no file behind.
  void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(PlanFile, TrailingBytesAreIgnored) {
  Plan p = mkPlan(richCommand(), sampleMeta());
  // The last extra byte, d9, opens a CBOR head that is never completed, so a decoder that read on
  // past the plan would report an error.
  write(concat({planBytes(p), fromHex("ff 00 d9")}));
  EXPECT_EQ(codec::runGetTFile(path, planValueDecoder()), p);
}

TEST_F(PlanFile, TruncatedOrMalformedFilesRaiseTheParseError) {
  Bytes b = planBytes(mkPlan(richCommand(), sampleMeta()));
  struct Case {
    Bytes contents;
    std::string message;
  };
  // Covers a file one byte short, an empty file, and one without its first three bytes. Those
  // three are the tag d9 03 20, so the last file starts with the array byte 82 where a tag is
  // expected.
  for (const Case& c : {Case{b.take(b.size() - 1), codec::kEndOfInputMessage}, Case{Bytes(), codec::kEndOfInputMessage},
                        Case{b.drop(3), codec::testing::majorMsg(6, 4)}}) {
    write(c.contents);
    try {
      codec::runGetTFile(path, planValueDecoder());
      // Reached only if nothing was thrown; without it, a file accepted by mistake would pass the
      // test unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const codec::FileParseError& e) {
      // Looks for the message within the text of the exception, so the wording around it is left
      // open.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// ---- Deep metadata ---------------------------------------------------------------------------

PlanMeta nestedLists(int levels) {
  // Wraps an empty dictionary in the given number of lists, so 0 levels gives the bare dictionary
  // and 2 gives a list in a list.
  PlanMeta m = MetaDict{};
  for (int i = 0; i < levels; ++i) m = MetaList{{std::move(m)}};
  return m;
}

TEST(PlanCodecDepth, NestingIsCountedAsTheDecoderCountsIt) {
  EXPECT_EQ(planMetaNesting(MetaNumber{1}), 1);
  EXPECT_EQ(planMetaNesting(MetaList{}), 1);
  // A container with contents adds two to its deepest child and a leaf or empty container counts
  // one, so n lists around an empty dictionary count 2n + 1. The dictionary below follows its
  // deeper entry: 5 for two lists, plus 2, is 7.
  EXPECT_EQ(planMetaNesting(nestedLists(3)), 7);
  EXPECT_EQ(planMetaNesting(MetaDict{{{"a", MetaNumber{1}}, {"b", nestedLists(2)}}}), 7);
}

TEST(PlanCodecDepth, DeepestAcceptedPlanRoundTripsOneDeeperIsRefusedBothWays) {
  // Solves 2n + 1 <= kMaxPlanMetaNesting for n, rounding down. If the limit were 9, four levels
  // would just fit and five would count 11.
  const int deepest = static_cast<int>((kMaxPlanMetaNesting - 1) / 2);
  Plan ok = mkPlan(IndirectBuild{mkComponentIDCon(PlanID{}, "x")}, nestedLists(deepest));
  Bytes bytes = planBytes(ok);
  auto r = codec::testing::feedChunks(planValueDecoder(), {bytes});
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(*r.value, ok);

  Plan tooDeep = mkPlan(ok.planBuild, nestedLists(deepest + 1));
  // The encoder must refuse what the decoder would refuse; otherwise a plan could be written and
  // identified but never read back.
  EXPECT_THROW(planBytes(tooDeep), PlanEncodeError);
  EXPECT_THROW(planMetaBytes(tooDeep.planMeta), PlanEncodeError);
  // The same bytes built by hand fail to decode with the nesting message.
  std::string prefix = "d9 03 20 82 c8 82 58 20" + zeros32() + "61 78";
  // Assembled as text because the encoder throws at this depth. Each level opens with a list tag
  // and an indefinite array (c7 9f) and is closed by one ff after the empty dictionary in the
  // middle.
  auto deepBytes = [&](int levels) {
    std::string h = prefix;
    for (int i = 0; i < levels; ++i) h += "c7 9f";
    h += "c6 a0";
    for (int i = 0; i < levels; ++i) h += "ff";
    return fromHex(h);
  };
  auto bad = codec::testing::feedChunks(planValueDecoder(), {deepBytes(deepest + 1)});
  EXPECT_EQ(bad.message, codec::kNestingTooDeepMessage);
  // Far deeper input fails the same way, without exhausting the stack.
  auto far = codec::testing::feedChunks(planValueDecoder(), {deepBytes(100000)});
  // The same message shows that the depth is checked on the way down, before the innermost value
  // is reached.
  EXPECT_EQ(far.message, codec::kNestingTooDeepMessage);
}

}  // namespace
}  // namespace zarn::vorl
