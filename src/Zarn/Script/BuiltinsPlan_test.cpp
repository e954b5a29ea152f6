// The "plan" builtin: plan values and their identifiers for each build kind, the command
// description's defaults, merging and refusals, the description's errors, and plan files
// written and read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Realize/ClientStore.hpp"
#include "src/Realize/StoreTesting.hpp"
#include "src/Zarn/Script/BuiltinsPlan.hpp"
#include "src/Zarn/Script/TermEvalField.hpp"
#include "src/Zarn/Script/ScriptTesting.hpp"

namespace zarn::script {
namespace {

using namespace testing;
using vorl::Build;
using vorl::PackageRef;
using vorl::Plan;

// A package tied to a fixed system, unlike those from defaultPackage. Scripts reach it through
// !out, which is accepted as a dependency but refused where a path or program is wanted.
const PackageID<MetaSystemName> kArmLib{vorl::OtherSystem{SystemName::Linux_ARM64}, filledId<PlanID>(9), "lib"};

// Values that the scripts below name as !src, !out and so on. The numbers given to src and src2
// have to agree with the filledId<SourceID>(1) and (2) of the expected plans.
std::shared_ptr<const ParseBuiltins<BuiltinDef>> planBuiltins() {
  return clientBuiltinsWith({
      {"src", sourceStandIn("src", 1)},
      {"src2", sourceStandIn("src2", 2)},
      {"out", constBuiltin("builtin:out", atomTerm(Atom{Atom::Out{mkOutShowing(kArmLib)}}))},
      {"bytes", constBuiltin("builtin:bytes", atomTerm(Atom{Atom::BS{codec::Bytes::copy("ab")}}))},
      {"deep", constBuiltin("builtin:deep", [] {
         // Wraps an empty list 600 times, giving 601 levels, which is deeper than the encoder
         // accepts. The last test depends on that.
         Term t = listV({});
         for (int i = 0; i < 600; ++i) t = listV({t});
         return t;
       }())},
  });
}

// The plan every test builds on: the source build of !src.
const Plan kSrcPlan{Build{vorl::SourceBuild{{{"main", {{filledId<SourceID>(1), {}}, {}}}}}}, vorl::PlanMeta{}};
// Has no "meta", so its plan carries the empty metadata of kSrcPlan. Many scripts embed this text
// to obtain a plan p.
const std::string kSrcPlanScript = "!plan { build = <source> !src; }";

PackageRef plainRef(PackageID<MetaSystemName> p) { return PackageRef{std::move(p), {}}; }
// The package that a script's `p` or `p.name` stands for when used as a dependency: no fixed
// system, and "main" when no component is named.
PackageID<MetaSystemName> defaultPackage(const PlanID& plan, std::string name) {
  return PackageID<MetaSystemName>{vorl::DefaultSystem{}, plan, std::move(name)};
}

// What a description with just a program and `limits = { memory = 1024; }` must yield. Arguments
// and environment stay empty, and the components are the default "main" with no paths.
vorl::CommandBuild minimalCommand(PlanID programPlan) {
  vorl::CommandBuild c;
  c.builderPath = vorl::PathFrom<ComponentID>{ComponentID{programPlan, "main"}, {}};
  c.builderComponents = {{"main", {}}};
  c.builderLimits = vorl::CommandLimits{vorl::PerSystem<std::int64_t>{1024, {}}, {}};
  return c;
}

// A display text against its expectation, in which "_" stands for the rest of the text (the
// shown pattern of an InvalidShape error).
bool shownAs(const std::string& got, const std::string& want) {
  // The first "_" in an expectation ends the comparison, and text after it is ignored. For "error
  // IOError _" the first 14 characters must agree; without a "_" the whole text must.
  std::size_t wild = want.find('_');
  if (wild == std::string::npos) return got == want;
  // A result shorter than the compared part counts as different, so a cut-off message does not
  // pass.
  return got.compare(0, wild, want, 0, wild) == 0;
}

// Each test makes its own world, so the store listings below show just what that test filed.
struct PlanWorld : ScriptWorld {
  PlanWorld() : ScriptWorld(planBuiltins()) {}
  // "ok" when the script's value is a plan value holding `want` under want's identifier and the
  // store holds it under that identifier; else what differs.
  std::string expectPlan(const std::string& script, const Plan& want) const {
    return run(script, [&](const Term& t) -> std::string {
      // The value is forced before its node is inspected. An error value is no plan atom, so it
      // comes back as "not a plan: " with its display text, which makes a failed case readable.
      Term v = forceTerm(t);
      const auto* atom = v.unMu().attachNode.getIf<TermNode::Atom>();
      const auto* pl = atom ? std::get_if<Atom::Pl>(&atom->atom.v) : nullptr;
      if (!pl) return "not a plan: " + display(v);
      // The checks go from the value to its label to the store, and the first difference is
      // returned. By the time the store is read, the label is known to be want's identifier, so
      // the last check tests the filing alone.
      if (!(*pl->plan->value == want)) return "another plan: " + vorl::encodeBase64Text(pl->plan->label);
      if (pl->plan->label != vorl::planIdOf(want)) return "another identifier";
      if (!(realize::getStoredPlan(*store, pl->plan->label) == want)) return "stored differently";
      return "ok";
    });
  }
  // The plan value's identifier text of a script.
  std::string idText(const std::string& script) const { return eval(script); }
};

// How a plan value is displayed. It is computed from kSrcPlan, which must be defined above it in
// this file because such constants are initialised in order.
const std::string kSrcPlanText = "plan:" + vorl::encodeBase64Text(vorl::planIdOf(kSrcPlan));

// Each script is checked against a plan built by hand, so a field that is read wrongly shows up as
// a different value or identifier.
TEST(PlanValues, EachBuildKindGivesItsPlanFiledUnderItsIdentifier) {
  PlanWorld w;
  PlanID p = vorl::planIdOf(kSrcPlan);
  const std::string with = "with { p = " + kSrcPlanScript + "; }; ";
  // Expected for `deps = [p (p.doc) !out]`: the plan gives its "main", the component keeps its
  // name and the output keeps its ARM system. The order of the list is kept too.
  vorl::SourceBuild withDeps{{{"main", {{filledId<SourceID>(1), {}}, {plainRef(defaultPackage(p, "main")),
                                                                 plainRef(defaultPackage(p, "doc")), plainRef(kArmLib)}}}}};
  // One dictionary mixes a bare source with a full entry, and each gets its own dependencies.
  vorl::SourceBuild named{{{"a", {{filledId<SourceID>(1), {}}, {}}}, {"b", {{filledId<SourceID>(2), {}}, {plainRef(kArmLib)}}}}};
  // The dictionary has "component" but no "deps", so the word becomes the name of a source
  // component and not a field.
  vorl::SourceBuild onlyComponent{{{"component", {{filledId<SourceID>(2), {}}, {}}}}};
  // Source 1 is the default and source 2 replaces it on ARM64, all within the single component
  // "main".
  vorl::SourceBuild perSystem{{{"main", {{filledId<SourceID>(1), {{SystemName::Linux_ARM64, filledId<SourceID>(2)}}}, {}}}}};
  // Covers text, number, truth value, list and byte string. In the script the truth value is the
  // bare tag <True>, and the bytes come from !bytes.
  vorl::PlanMeta meta{vorl::MetaDict{{{"name", vorl::MetaString{"x"}},
                                       {"n", vorl::MetaNumber{3}},
                                       {"on", vorl::MetaBool{true}},
                                       {"l", vorl::MetaList{{vorl::MetaByteString{codec::Bytes::copy("ab")}}}}}}};
  struct Case {
    std::string script;
    Plan want;
  };
  for (const Case& c : std::vector<Case>{
           {kSrcPlanScript, kSrcPlan},
           {with + "!plan { build = <source> { component = !src; deps = [p (p.doc) !out]; }; }", Plan{Build{withDeps}, {}}},
           {"!plan { build = <source> { a = !src; b = { component = !src2; deps = [!out]; }; }; }", Plan{Build{named}, {}}},
           {"!plan { build = <source> { component = !src2; }; }", Plan{Build{onlyComponent}, {}}},
           {with + "!plan { build = <indirect> p; }", Plan{Build{vorl::IndirectBuild{ComponentID{p, "main"}}}, {}}},
           {with + "!plan { build = <indirect> p.doc; }", Plan{Build{vorl::IndirectBuild{ComponentID{p, "doc"}}}, {}}},
           {with + "!plan { build = <command> { program = p; limits = { memory = 1024; }; }; }",
            Plan{Build{minimalCommand(p)}, {}}},
           {"!plan { build = <source> (!per-system { default = !src; linux-arm-64 = !src2; }); }", Plan{Build{perSystem}, {}}},
           {"!plan { build = <source> !src; meta = { name = \"x\"; n = 3; on = <True>; l = [!bytes]; }; }", Plan{kSrcPlan.planBuild, meta}},
           {"!plan { build = <source> !src; meta = {}; }", kSrcPlan},
       })
    EXPECT_EQ(w.expectPlan(c.script, c.want), "ok") << c.script;
  // Compares the display text as well, since expectPlan looks at the plan value directly and later
  // tests rely on kSrcPlanText.
  EXPECT_EQ(w.eval(kSrcPlanScript), kSrcPlanText);
}

// The identifier follows from the plan's content, so two separate applications must agree and
// share one store entry.
TEST(PlanValues, EveryApplicationFilesThePlanAgainUnderTheSameIdentifier) {
  PlanWorld w;
  EXPECT_EQ(w.eval("[(" + kSrcPlanScript + ") (" + kSrcPlanScript + ")]"), "[" + kSrcPlanText + " " + kSrcPlanText + "]");
  // The exact listing matters: a second entry would mean that equal plans were filed under
  // different names.
  EXPECT_EQ(realize::testing::listDir(w.dir.path + "/store/plan"),
            std::vector<std::string>{vorl::encodeBase64Text(vorl::planIdOf(kSrcPlan))});
}

TEST(CommandDescriptions, DefaultsListsOfOneAndTheEnvironmentsPrecedence) {
  PlanWorld w;
  PlanID p = vorl::planIdOf(kSrcPlan);
  // Fixes the program as p.bin and the memory as 1024, then appends further fields. Cases that
  // need another program or other limits write out the whole script.
  auto command = [&](const std::string& rest) {
    return "with { p = " + kSrcPlanScript + "; }; !plan { build = <command> { program = p.bin; limits = { memory = 1024; }; " +
           rest + " }; }";
  };
  // The expected counterpart of command(""): the minimal command with its program taken from
  // component "bin" instead of "main".
  auto base = [&] {
    vorl::CommandBuild c = minimalCommand(p);
    c.builderPath.root.name = "bin";
    return c;
  };
  auto var = [](std::string text, bool isFile = false) {
    return vorl::EnvValue{vorl::VarValue{vorl::PerSystem<vorl::EnvString>{vorl::EnvString{isFile, std::move(text)}, {}}}};
  };
  auto deps = [](vorl::DepType t, std::vector<PackageRef> ps) { return vorl::EnvValue{vorl::Dependencies{t, std::move(ps)}}; };
  std::vector<std::pair<std::string, vorl::CommandBuild>> cases;
  {
    // A memory of 0 is accepted, and an argument that looks like a path stays plain text. The
    // written empty components must not be replaced by the default "main".
    auto c = base();
    c.builderArgs = {"-v", "/abs/x"};
    c.builderLimits = vorl::CommandLimits{vorl::PerSystem<std::int64_t>{0, {}}, {"/usr", "/opt"}};
    c.builderComponents = {};
    cases.push_back({"with { p = " + kSrcPlanScript +
                         "; }; !plan { build = <command> { program = p.bin; args = [\"-v\" \"/abs/x\"]; "
                         "limits = { memory = 0; extra-paths = [\"/usr\" \"/opt\"]; }; components = {}; }; }",
                     c});
  }
  {
    // A single text and a list give the same kind of value: "bin" becomes a list of one, `[]`
    // stays a component with no paths, and "lib" keeps both paths in order.
    auto c = base();
    c.builderComponents = {{"out", {"bin"}}, {"doc", {}}, {"lib", {"a", "b"}}};
    cases.push_back({command("components = { out = \"bin\"; doc = []; lib = [\"a\" \"b\"]; };"), c});
  }
  {
    // A is set in four sections and takes the value from env. B is in files and build-deps and
    // takes the file; C is in both dependency sections and becomes a build dependency. D shows
    // that an empty list still makes an entry.
    auto c = base();
    c.builderEnv = {{"A", var("env")},
                    {"B", var("file", true)},
                    {"C", deps(vorl::DepType::BuildDep, {plainRef(defaultPackage(p, "main"))})},
                    {"D", deps(vorl::DepType::TargetDep, {})},
                    {"E", deps(vorl::DepType::TargetDep, {plainRef(kArmLib), plainRef(defaultPackage(p, "x"))})}};
    cases.push_back({command("env = { A = \"env\"; }; files = { A = \"file\"; B = \"file\"; }; "
                             "build-deps = { A = p; B = p; C = p; }; target-deps = { A = []; C = []; D = []; E = [!out (p.x)]; };"),
                     c});
  }
  {
    // In `p.bin/sh/run` the part after the dot selects the component, and the parts after each
    // slash form the path inside it. The memory limit is 1 by default and 2 on x86-64.
    auto c = base();
    c.builderPath = vorl::PathFrom<ComponentID>{ComponentID{p, "bin"}, {"sh", "run"}};
    c.builderLimits.limitsMemory = vorl::PerSystem<std::int64_t>{1, {{SystemName::Linux_X86_64, 2}}};
    cases.push_back({"with { p = " + kSrcPlanScript +
                         "; }; !plan { build = <command> { program = p.bin/sh/run; "
                         "limits = { memory = !per-system { default = 1; linux-x86-64 = 2; }; }; }; }",
                     c});
  }
  {
    // Without a component name, a path below a plan starts in its "main".
    auto c = base();
    c.builderPath = vorl::PathFrom<ComponentID>{ComponentID{p, "main"}, {"x"}};
    cases.push_back({"with { p = " + kSrcPlanScript +
                         "; }; !plan { build = <command> { program = p/x; limits = { memory = 1024; }; }; }",
                     c});
  }
  for (const auto& [script, want] : cases) EXPECT_EQ(w.expectPlan(script, Plan{Build{want}, {}}), "ok") << script;
}

// Three stages can refuse a description: the set of fields, the shape of each value, and the root
// of the program. The cases show which one reports when several things are wrong.
TEST(CommandDescriptions, RefusalsAreTheMatchersErrors) {
  PlanWorld w;
  const std::string with = "with { p = " + kSrcPlanScript + "; }; ";
  // Wraps the fields in a full description with p in scope, so a case shows just the part under
  // test.
  auto command = [&](const std::string& fields) { return with + "!plan { build = <command> { " + fields + " }; }"; };
  const std::string limits = "limits = { memory = 1; };";
  struct Case {
    std::string script, want;
  };
  // "/bin/sh" and ./run are paths with an unsuitable root, while !out and p@linux-arm-64 are not
  // paths at all. A wrong atom gives InvalidAtomShape, a value that is no atom gives InvalidShape.
  // In `env = {}; other = 1;` both required fields are missing, and "limits" is named because it
  // is looked up before "program".
  for (const Case& c : std::vector<Case>{
           {command("program = \"/bin/sh\"; " + limits), "error CustomError \"Expected an absolute root for a build command\""},
           {command("program = ./run; " + limits), "error CustomError \"Expected an absolute root for a build command\""},
           {command("program = !out; " + limits), "error InvalidAtomShape (Some PathPattern)"},
           {command("program = p@linux-arm-64; " + limits), "error InvalidAtomShape (Some PathPattern)"},
           {command("program = p; args = 1; " + limits), "error InvalidShape (Some (ListPattern (AtomPattern StringPattern)))"},
           {command("program = p; args = [1]; " + limits), "error InvalidAtomShape (Some StringPattern)"},
           {command("program = 1; " + limits), "error InvalidAtomShape (Some PathPattern)"},
           {command("program = []; " + limits), "error InvalidShape (Some (AtomPattern PathPattern))"},
           {command("program = p;"), "error NotAField \"limits\" [\"program\"]"},
           {command("args = []; limits = {}; other = 1;"), "error NotAField \"program\" [\"other\"]"},
           {command("env = {}; other = 1;"), "error NotAField \"limits\" [\"other\"]"},
           {command("program = p; " + limits + " other = 1; zzz = 2;"), "error ExcessStructFields [\"other\",\"zzz\"]"},
           {command("program = p; limits = { memory = 1; swap = 2; };"), "error ExcessStructFields [\"swap\"]"},
           {command("program = p; limits = { extra-paths = []; cpu = 1; };"), "error NotAField \"memory\" [\"cpu\"]"},
           {command("program = p; limits = { memory = \"big\"; };"), "error InvalidAtomShape (Some IntPattern)"},
           {command("program = p; " + limits + " env = { A = 1; };"), "error InvalidAtomShape (Some StringPattern)"},
           {command("program = p; " + limits + " env = { A = !per-system { default = \"a\"; linux-arm-64 = 1; }; };"),
            "error InvalidAtomShape (Some StringPattern)"},
           {command("program = p; " + limits + " env = [];"), "error InvalidShape (Some (DictPattern _))"},
           {command("program = p; " + limits + " build-deps = { A = 1; };"), "error InvalidAtomShape (Some PackagePattern)"},
           {command("program = p; " + limits + " target-deps = { A = [p 1]; };"), "error InvalidAtomShape (Some PackagePattern)"},
           {command("program = p; " + limits + " components = { out = 1; };"), "error InvalidAtomShape (Some StringPattern)"},
       })
    EXPECT_PRED2(shownAs, w.eval(c.script), c.want) << c.script;
}

// Covers the layers above a single build kind: the outer description, the tag, the number of
// arguments and the argument itself.
TEST(PlanDescriptions, ErrorsOfTheDescriptionAndItsBuildKinds) {
  PlanWorld w;
  struct Case {
    std::string script, want;
  };
  // An argument that is neither description nor path gets the description's error. Leftover fields
  // are reported before values are matched, so `build = 1; extra = 2;` complains about "extra" and
  // not about the 1.
  for (const Case& c : std::vector<Case>{
           {"!plan 1", "error InvalidShape (Some (StructPattern _))"},
           {"!plan !bytes", "error InvalidShape (Some (StructPattern _))"},
           {"!plan {}", "error NotAField \"build\" []"},
           {"!plan { x = 1; y = 2; }", "error NotAField \"build\" [\"x\",\"y\"]"},
           {"!plan { build = 1; extra = 2; }", "error ExcessStructFields [\"extra\"]"},
           {"!plan { build = 1; }", "error InvalidShape (Some (TaggedPattern _))"},
           {"!plan { build = <Command> 1; }", "error MissingCase \"Command\" [\"command\",\"indirect\",\"source\"]"},
           {"!plan { build = <source>; }", "error CustomError \"Expected a single tagged value, got 0\""},
           {"!plan { build = <source> !src !src; }", "error CustomError \"Expected a single tagged value, got 2\""},
           {"!plan { build = <source> 1; }", "error InvalidAtomShape (Some SourcePattern)"},
           {"!plan { build = <source> { component = !src; deps = [1]; }; }", "error InvalidAtomShape (Some PackagePattern)"},
           {"!plan { build = <indirect> !src; }", "error InvalidAtomShape (Some ComponentPattern)"},
           {"!plan (!plan 1)", "error InvalidShape (Some (StructPattern _))"},
       })
    EXPECT_PRED2(shownAs, w.eval(c.script), c.want) << c.script;
}

// The three files differ in their bytes but must give one plan and one identifier, because the
// identifier comes from the store's own encoding and not from the file's bytes.
TEST(PlanFiles, APlanFileIsReadFiledAndGivesThePlanOfTheStoresEncoding) {
  PlanWorld w;
  codec::Bytes bytes = vorl::planBytes(kSrcPlan);
  w.write("exact.plan", std::string(bytes.view()));
  // Loading stops where the plan ends, so what follows it has no effect.
  w.write("trailing.plan", std::string(bytes.view()) + "trailing bytes");
  // The same plan with its tag written in four bytes where two suffice.
  std::string longTag(bytes.view());
  // Stops the test if the encoding does not begin with this three-byte head, since the replacement
  // below would then cut the plan in the wrong place. In CBOR, d9 announces a tag number of two
  // bytes.
  ASSERT_EQ(longTag.substr(0, 3), std::string("\xd9\x03\x20", 3));
  // In CBOR, da announces four bytes for the same number, so 03 20 becomes 00 00 03 20. The
  // explicit length 5 is needed because the text holds zero bytes and would otherwise end after
  // the first byte.
  w.write("long-tag.plan", std::string("\xda\x00\x00\x03\x20", 5) + longTag.substr(3));
  // %D in a script stands for the world's directory, where write puts its files.
  for (const std::string script : {"!plan \"%D/exact.plan\"", "!plan \"%D/trailing.plan\"", "!plan \"%D/long-tag.plan\""})
    EXPECT_EQ(w.expectPlan(script, kSrcPlan), "ok") << script;
}

// A file that opens but holds no whole plan gives an error value that the script can show, while a
// file that cannot be opened raises an exception.
TEST(PlanFiles, FilesThatHoldNoWholePlanAreErrorValuesAndOtherRootsAreRefused) {
  PlanWorld w;
  std::string whole(vorl::planBytes(kSrcPlan).view());
  w.write("empty.plan", "");
  // Dropping one byte is enough to make the plan incomplete, and it gives the same message as the
  // empty file.
  w.write("short.plan", whole.substr(0, whole.size() - 1));
  w.write("text.plan", "hello");
  const std::string with = "with { p = " + kSrcPlanScript + "; }; ";
  struct Case {
    std::string script, want;
  };
  // "hello" begins with the byte 0x68, whose top three bits are 3, the CBOR type for text, where a
  // plan needs type 6, a tag. `p` and `p.bin` are paths inside components, so they are refused
  // before a file is read.
  for (const Case& c : std::vector<Case>{
           {"!plan \"%D/empty.plan\"", "error CustomError \"Reached end-of-input before producing a result\""},
           {"!plan \"%D/short.plan\"", "error CustomError \"Reached end-of-input before producing a result\""},
           {"!plan \"%D/text.plan\"", "error CustomError \"Invalid CBOR major type (expected 6, got 3)\""},
           {with + "!plan p", "error CustomError \"Can only load plans from local files\""},
           {with + "!plan p.bin", "error CustomError \"Can only load plans from local files\""},
       })
    EXPECT_PRED2(shownAs, w.eval(c.script), c.want) << c.script;
  // Uses failure instead of eval because this error leaves evaluation as an exception. Its message
  // has to name the file.
  EXPECT_EQ(w.failure("!plan \"%D/missing.plan\""), w.dir.path + "/missing.plan: No such file or directory");
}

TEST(PlanMetadata, ComesBackFromAPlanAndThroughTheStore) {
  PlanWorld w;
  // The parentheses let the plan stand as an argument or as a field's value when it is joined into
  // other scripts.
  const std::string plan = "(!plan { build = <source> !src; meta = { name = \"x\"; n = 3; on = <True>; }; })";
  vorl::PlanMeta meta{vorl::MetaDict{{{"a", vorl::MetaList{{vorl::MetaNumber{1}, vorl::MetaString{"two"}}}}}}};
  std::string metaText = "meta:" + vorl::encodeBase64Text(vorl::metaIdOf(meta));
  const std::string dictScript = "{ a = [1 \"two\"]; }";
  // The dictionary is shown in key order and not as written, and the truth value comes back as a
  // tagged value without arguments.
  EXPECT_PRED2(shownAs, w.eval("!plan-meta " + plan), "{n = 3; name = x; on = (<True> );}");
  // A plan described without "meta" gives an empty dictionary and not an error.
  EXPECT_EQ(w.eval("!plan-meta " + kSrcPlanScript.substr(0, 0) + "(" + kSrcPlanScript + ")"), "{}");
  EXPECT_EQ(w.eval("!meta-id " + dictScript), metaText);
  EXPECT_EQ(w.eval("[(!meta-id " + dictScript + ") (!meta-id { a = [1 \"two\"]; })]"), "[" + metaText + " " + metaText + "]");
  // Three filings of equal metadata leave one entry. The plan evaluated earlier adds none here,
  // although it carries metadata of its own. The check has to come before the last line of the
  // test, which files other metadata.
  EXPECT_EQ(realize::testing::listDir(w.dir.path + "/store/meta"), std::vector<std::string>{vorl::encodeBase64Text(vorl::metaIdOf(meta))});
  EXPECT_EQ(w.eval("!meta-load (!meta-id " + dictScript + ")"), "{a = [1 two];}");
  // A plan stored inside metadata comes back wrapped in the tag <Plan>, so a script has to unwrap
  // it before using it as a plan.
  EXPECT_EQ(w.eval("(!meta-load (!meta-id { p = " + plan + "; })).p"), "(<Plan> " + w.eval(plan) + ")");
}

TEST(PlanMetadata, LoadsByReferenceNameAndFile) {
  PlanWorld w;
  vorl::PlanMeta meta{vorl::MetaDict{{{"k", vorl::MetaString{"v"}}, {"t", vorl::MetaBool{false}}}}};
  // The same bytes go into the named store entry and the files, so one expected text serves each
  // successful load.
  std::string bytes(vorl::planMetaBytes(meta).view());
  w.store->storePutByName("release/one", [&](const realize::ChunkWriter& c) { c(codec::Bytes::copy(bytes)); });
  w.write("exact.meta", bytes);
  w.write("trailing.meta", bytes + "more");
  w.write("empty.meta", "");
  w.write("short.meta", bytes.substr(0, bytes.size() - 1));
  w.write("text.meta", "hello");
  const std::string want = "{k = v; t = (<False> );}";
  const std::string with = "with { p = " + kSrcPlanScript + "; }; ";
  struct Case {
    std::string script, want;
  };
  // The kind of the argument decides where to look. "%D/exact.meta" is a text and is sought as a
  // store name, so it fails although the file exists; ("%D"/exact.meta) is a path and reads it.
  // Unlike "plan", a missing file gives an IOError value here and not an exception.
  for (const Case& c : std::vector<Case>{
           {"!meta-load \"release/one\"", want},
           {"!meta-load ./exact.meta", "error IOError _"},
           {"!meta-load (\"%D\"/exact.meta)", want},
           {"!meta-load (\"%D\"/trailing.meta)", want},
           {"!meta-load (\"%D\"/empty.meta)", "error CustomError \"Reached end-of-input before producing a result\""},
           {"!meta-load (\"%D\"/short.meta)", "error CustomError \"Reached end-of-input before producing a result\""},
           {"!meta-load (\"%D\"/text.meta)", "error CustomError \"Invalid CBOR major type (expected 6, got 3)\""},
           {"!meta-load \"%D/exact.meta\"", "error IOError _"},
           {"!meta-load \"never/stored\"", "error IOError _"},
           {"!meta-load (\"%D\"/missing.meta)", "error IOError _"},
           {with + "!meta-load p", "error CustomError \"Can only load metadata from local paths\""},
           {with + "!meta-load p.doc/x.meta", "error CustomError \"Can only load metadata from local paths\""},
           {"!meta-load 1", "error InvalidAtomShape (Some MetaIDPattern)"},
           {"!meta-load [1]", "error InvalidShape (Some (AtomPattern MetaIDPattern))"},
           {"!plan-meta 1", "error InvalidAtomShape (Some PlanPattern)"},
           {"!plan-meta !src", "error InvalidAtomShape (Some PlanPattern)"},
           {"!meta-id (fun x: x)", "error InvalidShape _"},
       })
    EXPECT_PRED2(shownAs, w.eval(c.script), c.want) << c.script;
}

// Compares how the two builtins fail: "meta-id" turns a failure into an IOError value, while
// "plan" lets it escape as an exception.
TEST(PlanMetadata, AStoreThatCannotBeWrittenOrAValueTooDeepToEncodeFailsCleanly) {
  PlanWorld w;
  std::filesystem::create_directories(w.dir.path + "/store");
  // A plain file stands where the store needs a directory, so filing metadata cannot succeed. The
  // stream is a temporary and closes at the end of this statement, before the script runs.
  std::ofstream(w.dir.path + "/store/meta") << "not a directory";
  EXPECT_PRED2(shownAs, w.eval("!meta-id { a = 1; }"), "error IOError _");
  // A second world is used so that its results do not depend on the blocked store of the first.
  PlanWorld deep;
  EXPECT_PRED2(shownAs, deep.eval("!meta-id !deep"), "error IOError _");
  // Only the word "nest" is looked for, which ties the exception to the nesting depth without
  // fixing the whole message.
  EXPECT_NE(deep.failure("!plan { build = <source> !src; meta = !deep; }").find("nest"), std::string::npos);
  // The failed encoding must not leave an entry behind, not even a partial one.
  EXPECT_EQ(realize::testing::listDir(deep.dir.path + "/store/plan"), std::vector<std::string>{});
}

}  // namespace
}  // namespace zarn::script
