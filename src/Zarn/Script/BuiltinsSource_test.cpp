// Source values: "source-text" on texts, "source-path" on files, directories and links of the
// local disk, on paths inside packages installed by the shared fake daemon (with the source-ID
// cache), and on plans of each build kind, with the refusals and failures of each road.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/SourceTreeCodec.hpp"
#include "src/Data/VORL/SourceTreeDisk.hpp"
#include "src/Data/VORL/SourceTreeRead.hpp"
#include "src/Realize/ClientSession.hpp"
#include "src/Realize/ClientStore.hpp"
#include "src/Realize/System.hpp"
#define ZARN_FAKE_DAEMON
#include "src/Realize/StoreTesting.hpp"
#include "src/Zarn/Script/BuiltinsSource.hpp"
#include "src/Zarn/Script/TermEval.hpp"
#include "src/Zarn/Script/ScriptTesting.hpp"
#include "src/Zarn/Script/TermMemo.hpp"

namespace zarn::script {
namespace {

using codec::Bytes;
using namespace testing;
namespace fs = std::filesystem;

// Creates missing parent directories and replaces an existing file, so an install can be repeated
// on the same path.
void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The expected identifier, computed from the disk with neither store nor builtin. It uses the same
// reader as storeSourceTree, so a comparison checks the way through the store, not the reader
// itself.
SourceID idOnDisk(const std::string& path) {
  return vorl::sourceIdOf([&](vorl::SourceTreeSink& s) { vorl::readSourceTreeText(path, s); });
}

// What the fake daemon is asked and what it does for each request.
struct DaemonLog {
  // Guards requests, which the daemon thread appends to while the test thread reads.
  std::mutex mu;
  std::vector<std::string> requests;
};

// A client environment over a local store, a package root of its own, an in-memory source-ID
// cache and a fake daemon that installs packages by writing files below the package root.
struct World {
  // Declared first because members are initialised in order and the store's path is built from it;
  // it is also destroyed last.
  realize::testing::TempDir dir;
  std::shared_ptr<realize::ClientStore> store =
      std::make_shared<realize::ClientStore>(realize::localClientStore(dir.path + "/store"));
  // Held by pointer so that a test can drop the listener and go on without a daemon.
  std::unique_ptr<realize::testing::Listener> listener = std::make_unique<realize::testing::Listener>();
  SourceIDCache cache;
  // Counts entries into the cache's operation, hits and misses alike.
  int cacheRuns = 0;
  DaemonLog log;
  // Per package path: the files to install (relative path, contents) and the outcome.
  std::function<std::optional<std::string>(const PackageID<SystemName>&)> install;
  std::thread daemon;
  std::atomic<bool> stopping{false};
  Env env;

  World() {
    // The system root is not tied to one World, and the destructor sets it back to the default, so
    // two Worlds must not live at the same time.
    realize::setSystemRoot(dir.path + "/zarn");
    realize::ShowProgress progress;
    progress.spStarted = [](const realize::ClientPackage&) {};
    progress.spProgress = [](const realize::ClientPackage&, const vorl::Progress&) {};
    // Passes the outcome through unchanged, so the daemon's failure text reaches the test word for
    // word.
    progress.spCompleted = [](const realize::ClientPackage&, const std::optional<std::string>& r) { return r; };
    auto config = std::make_shared<realize::RealizeConfig>(
        realize::resolveServerAddress(store, progress, "127.0.0.1", std::to_string(listener->port)));
    // If the callback throws, the assignment is not reached and the cache stays as it was,
    // although the run has been counted.
    WithSourceIDCache access{[this](const auto& callback) {
      ++cacheRuns;
      auto [result, next] = callback(cache);
      cache = std::move(next);
      return result;
    }};
    env = scriptEnv(firstEnv("/tmp", access, nullptr, config), dir.path);
    // Started last, when the members and the environment that serve and install may use are
    // complete.
    daemon = std::thread([this] { serve(); });
  }
  // The flag is set before the shutdown wakes the blocked accept, so the thread sees it and leaves
  // its loop. The listener has to live until the join, and the system root is reset only when no
  // install can still be writing below it.
  ~World() {
    stopping = true;
    if (listener) ::shutdown(listener->fd, SHUT_RDWR);
    daemon.join();
    realize::setSystemRoot(realize::defaultSystemRoot);
  }
  // Handles one connection at a time with one request each, so the number of logged requests is
  // the number of sessions that got as far as asking.
  void serve() {
    for (;;) {
      int fd = listener->accept();
      if (fd < 0 || stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      realize::testing::FakeDaemon d(fd);
      try {
        PackageID<SystemName> p = d.request();
        {
          // Logged before the answer is sent: once the client has its result, the request is
          // already in the list a test compares.
          std::lock_guard<std::mutex> l(log.mu);
          log.requests.push_back(vorl::packageIdToPath(p));
        }
        // Without an install function a request succeeds and writes nothing; a returned string is
        // the failure text sent to the client.
        d.complete(install ? install(p) : std::optional<std::string>());
      } catch (const std::exception&) {
        // the client went away
      }
    }
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(log.mu);
    return log.requests;
  }
  std::string packageDir(const PackageID<SystemName>& p) { return realize::packagePath(p); }
  // A term that is no source is recorded as a failure without ending the test, and a default
  // identifier stands in for it.
  SourceID sourceOf(const Term& t) {
    Term forced = forceTerm(t);
  const auto* a = forced.unMu().attachNode.getIf<TermNode::Atom>();
    const auto* p = a ? std::get_if<Atom::P>(&a->atom.v) : nullptr;
    if (!p) {
      ADD_FAILURE() << "not a source: " << display(t);
      return SourceID{};
    }
    return p->source;
  }
  // Forcing is what runs the builtin's action. A refused argument comes back as an error term,
  // while failed reads and installs come out as exceptions.
  Term apply(const BuiltinDef& def, const Term& arg) { return forceTerm(applyTerm(def.value(env), arg)); }
  // Looks for the file itself, named by the digest in base64, and so does not depend on the
  // store's own lookup.
  bool stored(const SourceID& id) {
    return fs::exists(dir.path + "/store/tree/" + vorl::encodeBase64Text(id.digest));
  }
};

Term pathV(PathRoot root, std::vector<std::string> components = {}) {
  return atomTerm(Atom{Atom::Path{std::move(root), std::move(components)}});
}
Term absPath(std::string p, std::vector<std::string> components = {}) {
  return pathV(PathRoot{PathRoot::AbsolutePath{std::move(p)}}, std::move(components));
}

TEST(SourceText, StoresOneDataFileHoldingTheText) {
  World w;
  session([&] {
    // The last text has four characters in six bytes, so it shows that the bytes are stored as
    // they are.
    for (std::string text : {std::string(), std::string("hello"), std::string("gr\xc3\xbc\xc3\x9f")}) {
      vorl::SourceTree tree(vorl::SourceFile{vorl::SourcePerm::Data, text.empty() ? codec::LazyBytes()
                                                                                 : codec::LazyBytes::fromChunk(Bytes::copy(text))});
      SourceID id = w.sourceOf(w.apply(sourceTextBuiltinDef(), textV(text)));
      // First the identifier is compared with that of a tree built by hand, then the stored bytes
      // are decoded back into an equal tree.
      EXPECT_EQ(id, vorl::sourceIdOf(tree)) << text;
      EXPECT_EQ(realize::getConfiguredSourceTree(*w.env.envRealizeConfig(), id, vorl::buildSourceTreeHylo()), tree);
    }
    // Scripts reach it by name.
    EXPECT_EQ(w.sourceOf(evalScript("!source-text \"hello\"", w.env)),
              w.sourceOf(w.apply(sourceTextBuiltinDef(), textV("hello"))));
    // A path with an absolute root gives its text.
    EXPECT_EQ(w.sourceOf(w.apply(sourceTextBuiltinDef(), absPath("/a", {"b"}))),
              w.sourceOf(w.apply(sourceTextBuiltinDef(), textV("/a/b"))));
    // An integer is an atom of the wrong kind, a list is no atom at all; the two mismatches carry
    // different shapes.
    EXPECT_EQ(shapeText(errorOf(w.apply(sourceTextBuiltinDef(), intV(1)))), "InvalidAtomShape (Some StringPattern)");
    EXPECT_EQ(shapeText(errorOf(w.apply(sourceTextBuiltinDef(), listV({})))),
              "InvalidShape (Some (AtomPattern StringPattern))");
    EXPECT_EQ(functionLabel(sourceTextBuiltinDef().value(w.env)), "<!source-text>");
  });
}

TEST(SourcePath, ReadsFilesDirectoriesAndLinksOfTheLocalDisk) {
  World w;
  std::string root = w.dir.path + "/src";
  writeFile(root + "/a.txt", "alpha");
  writeFile(root + "/sub/b", "beta");
  ::chmod((root + "/sub/b").c_str(), 0755);
  ::symlink("a.txt", (root + "/link").c_str());
  fs::create_directories(root + "/empty");
  session([&] {
    struct Case {
      const char* name;
      Term argument;
      std::string path;
    } cases[] = {
        {"directory as text", textV(root), root},
        {"directory as path", absPath(root), root},
        {"file through components", absPath(w.dir.path, {"src", "a.txt"}), root + "/a.txt"},
        {"executable file", absPath(root, {"sub", "b"}), root + "/sub/b"},
        {"link, read as a link", absPath(root, {"link"}), root + "/link"},
        {"empty directory", absPath(root, {"empty"}), root + "/empty"},
        {"components unnormalised", absPath(root, {"sub", "..", "a.txt"}), root + "/sub/../a.txt"},
    };
    // Each argument goes through the builtin, and the path beside it through idOnDisk. The link
    // and the path with ".." show that neither is resolved away before the reader gets it.
    for (const Case& c : cases) {
      SourceID id = w.sourceOf(w.apply(sourcePathBuiltinDef(), c.argument));
      EXPECT_EQ(id, idOnDisk(c.path)) << c.name;
      EXPECT_TRUE(w.stored(id)) << c.name;
    }
    // Scripts reach it by name; "." is the script's directory.
    EXPECT_EQ(w.sourceOf(evalScript("!source-path ./src/a.txt", w.env)), idOnDisk(root + "/a.txt"));
    // Absolute roots return from resolveSourcePath before the install and the cache, so both
    // counts stay at zero after all the cases.
    EXPECT_TRUE(w.requests().empty());
    EXPECT_EQ(w.cacheRuns, 0);
    EXPECT_EQ(functionLabel(sourcePathBuiltinDef().value(w.env)), "<!source>");
  });
}

TEST(SourcePath, RefusesWhatIsNeitherPathNorPlan) {
  World w;
  session([&] {
    // Depth 2 tells this error from a fresh one, which has depth 0.
    TermError inner{2, {}, ErrorShape{ErrorShape::CustomError{"inner"}}};
    struct Case {
      const char* name;
      Term argument;
      std::int64_t depth;
    } cases[] = {
        {"integer", intV(1), 0},
        {"byte string", atomTerm(Atom{Atom::BS{Bytes::copy("x")}}), 0},
        {"source", atomTerm(Atom{Atom::P{SourceID{}}}), 0},
        {"list", listV({}), 0},
        {"error value", errorTerm(inner), 2},
    };
    for (const Case& c : cases) {
      TermError e = errorOf(w.apply(sourcePathBuiltinDef(), c.argument));
      // The custom message replaces the shape even for an argument that is itself an error, but
      // the depth of that error is kept.
      EXPECT_EQ(shapeText(e), "CustomError \"Expected path or plan\"") << c.name;
      EXPECT_EQ(e.depth, c.depth) << c.name;
    }
  });
}

TEST(SourcePath, MissingLocalPathsRaiseTheReadersError) {
  World w;
  session([&] {
    for (const std::string& p : {w.dir.path + "/absent", std::string()}) {
      // Unlike a refused argument, a path that cannot be read raises the reader's exception
      // through the builtin.
      EXPECT_THROW(w.apply(sourcePathBuiltinDef(), textV(p)), vorl::SourceIOError) << p;
    }
  });
}

vorl::Plan sourcePlan(std::vector<std::string> components) {
  vorl::SourceBuild b;
  // The source identifiers are left at their default because the builtin does not use them:
  // componentDeps takes the second half of each entry, and the source comes from the installed
  // directory.
  for (const std::string& c : components) b.sourceComponents[c] = {vorl::PerSystem<SourceID>{SourceID{}, {}}, {}};
  return vorl::mkPlan(b, vorl::MetaDict{});
}

Term componentV(const vorl::Plan& plan, const std::string& name) {
  // The identifier is derived from the plan itself, so a test can work out beforehand which
  // package will be requested.
  return atomTerm(
      Atom{Atom::PlComponent{{vorl::mkComponentIDCon(vorl::planIdOf(plan), name), std::make_shared<vorl::Plan>(plan)}}});
}

TEST(SourcePath, PackagePathsInstallFirstAndUseTheCacheForWholePackages) {
  World w;
  vorl::Plan plan = sourcePlan({"main", "doc"});
  PackageID<SystemName> mainPkg = vorl::mkPackageIDCon(SystemName::AnySystem, vorl::planIdOf(plan), std::string("main"));
  std::string mainDir = w.packageDir(mainPkg);
  EXPECT_EQ(mainDir, w.dir.path + "/zarn/pkg/any/" + vorl::encodeBase64Text(mainPkg.plan.digest) + ".main");
  w.install = [&](const PackageID<SystemName>& p) -> std::optional<std::string> {
    // The content carries the component's name, so "main" and "doc" give different trees.
    writeFile(w.packageDir(p) + "/bin/tool", "tool of " + p.name);
    return std::nullopt;
  };
  session([&] {
    SourceID first = w.sourceOf(w.apply(sourcePathBuiltinDef(), componentV(plan, "main")));
    EXPECT_EQ(first, idOnDisk(mainDir));
    EXPECT_TRUE(w.stored(first));
    // The first use is a miss: one session, one entry in the cache.
    EXPECT_EQ(w.requests(), (std::vector<std::string>{vorl::packageIdToPath(mainPkg)}));
    EXPECT_EQ(w.cache, (SourceIDCache{{mainPkg, first}}));

    // A hit: no session and no read, even with the package directory gone.
    fs::remove_all(mainDir);
    EXPECT_EQ(w.sourceOf(w.apply(sourcePathBuiltinDef(), componentV(plan, "main"))), first);
    // This count is the real proof of the hit. A session would have installed the directory again
    // and produced the same identifier.
    EXPECT_EQ(w.requests().size(), 1u);

    // A path inside the package: a session and a read every time, the cache left alone.
    Term inside = pathV(PathRoot{PathRoot::ComponentRoot{vorl::mkComponentIDCon(mainPkg.plan, "main")}}, {"bin"});
    SourceID bin = w.sourceOf(w.apply(sourcePathBuiltinDef(), inside));
    // The directory removed above exists again, because the session for the inner path installed
    // the whole package.
    EXPECT_EQ(bin, idOnDisk(mainDir + "/bin"));
    EXPECT_EQ(w.sourceOf(w.apply(sourcePathBuiltinDef(), inside)), bin);
    // One request from the miss and two from the inner path make three; the hit added none.
    EXPECT_EQ(w.requests().size(), 3u);
    EXPECT_EQ(w.cache.size(), 1u);

    // A hit whose tree the store lost is a miss.
    fs::remove(w.dir.path + "/store/tree/" + vorl::encodeBase64Text(first.digest));
    EXPECT_EQ(w.sourceOf(w.apply(sourcePathBuiltinDef(), componentV(plan, "main"))), first);
    // The entry is still in the cache, but storeHoldsTree fails on the deleted file, so a fourth
    // session rebuilds the tree. Equal content gives the same identifier.
    EXPECT_EQ(w.requests().size(), 4u);
    EXPECT_TRUE(w.stored(first));

    // A package root names its package with its own system.
    PackageID<SystemName> armPkg = vorl::mkPackageIDCon(SystemName::Linux_ARM64, mainPkg.plan, std::string("doc"));
    SourceID arm = resolveSourcePath(w.env, PathRoot{PathRoot::PackageRoot{armPkg}}, {});
    EXPECT_EQ(arm, idOnDisk(w.packageDir(armPkg)));
    EXPECT_EQ(w.requests().back(), vorl::packageIdToPath(armPkg));
    // The system is part of the key, so this entry stands beside the one for "main".
    EXPECT_EQ(w.cache.at(armPkg), arm);
  });
}

TEST(SourcePath, FailedInstallsAndBrokenSessionsEndTheEvaluation) {
  World w;
  vorl::Plan plan = sourcePlan({"main"});
  PackageID<SystemName> pkg = vorl::mkPackageIDCon(SystemName::AnySystem, vorl::planIdOf(plan), std::string("main"));
  // An earlier install is still there: a failed install still reads nothing.
  writeFile(w.packageDir(pkg) + "/old", "old");
  w.install = [](const PackageID<SystemName>&) { return std::optional<std::string>("compiler exploded"); };
  session([&] {
    // One argument takes the road through the cache, the other, with a component, goes round it;
    // the daemon's text has to come out of both.
    for (Term arg : {componentV(plan, "main"),
                     pathV(PathRoot{PathRoot::ComponentRoot{vorl::mkComponentIDCon(pkg.plan, "main")}}, {"old"})}) {
      std::string f = failureOf([&] { w.apply(sourcePathBuiltinDef(), arg); });
      EXPECT_EQ(f, "compiler exploded");
    }
    // The exception left the cache's callback before it could return a new cache.
    EXPECT_TRUE(w.cache.empty());
    // No daemon at all.
    w.stopping = true;
    ::shutdown(w.listener->fd, SHUT_RDWR);
    // The thread has to be finished before the listener it accepts on is destroyed.
    w.daemon.join();
    w.listener.reset();
    // Gives the destructor a thread to join, since joining one already joined throws. Its shutdown
    // is skipped because the listener is now null.
    w.daemon = std::thread([] {});
    // With the listener gone the client cannot open a session, and the system error passes through
    // the cache and the builtin.
    EXPECT_THROW(w.apply(sourcePathBuiltinDef(), componentV(plan, "main")), std::system_error);
    EXPECT_TRUE(w.cache.empty());
  });
}

TEST(SourcePath, PlansGiveEachComponentsSourceAndRunTimeDependencies) {
  World w;
  // This plan is only named as a dependency. The request list below shows that dependencies are
  // reported without being installed.
  vorl::PlanID depPlan{vorl::sha256Of(std::string_view("dep"))};
  PackageID<MetaSystemName> depA{MetaSystemName{}, depPlan, "a"};
  vorl::PackageRef plainDep{depA, {}};
  vorl::SourceBuild sb;
  sb.sourceComponents["main"] = {vorl::PerSystem<SourceID>{SourceID{}, {}}, {plainDep}};
  sb.sourceComponents["doc"] = {vorl::PerSystem<SourceID>{SourceID{}, {}}, {}};
  vorl::Plan plan = vorl::mkPlan(sb, vorl::MetaDict{});
  vorl::PlanID id = vorl::planIdOf(plan);
  w.install = [&](const PackageID<SystemName>& p) -> std::optional<std::string> {
    // Each package holds its own name, so swapped sources of "doc" and "main" would be noticed.
    writeFile(w.packageDir(p) + "/f", p.name);
    return std::nullopt;
  };
  session([&] {
    Term planAtom = atomTerm(Atom{Atom::Pl{{id, std::make_shared<vorl::Plan>(plan)}}});
    Term result = w.apply(sourcePathBuiltinDef(), planAtom);
    const auto* dict = result.unMu().attachNode.getIf<TermNode::Dict>();
    ASSERT_TRUE(dict);
    // Entries are themselves terms, so each is forced before its node is looked at.
    ASSERT_EQ(dict->entries.size(), 2u);
    // Components resolved in name order.
    EXPECT_EQ(w.requests(), (std::vector<std::string>{"any/" + vorl::encodeBase64Text(id.digest) + ".doc",
                                                      "any/" + vorl::encodeBase64Text(id.digest) + ".main"}));
    for (const std::string k : {"doc", "main"}) {
      Term entryTerm = forceTerm(dict->entries.at(k));
      const auto* entry = entryTerm.unMu().attachNode.getIf<TermNode::Dict>();
      ASSERT_TRUE(entry) << k;
      PackageID<SystemName> pkg = vorl::mkPackageIDCon(SystemName::AnySystem, id, std::string(k));
      EXPECT_EQ(w.sourceOf(entry->entries.at("component")), idOnDisk(w.packageDir(pkg))) << k;
      Term depsTerm = forceTerm(entry->entries.at("deps"));
      const auto* deps = depsTerm.unMu().attachNode.getIf<TermNode::List>();
      ASSERT_TRUE(deps) << k;
      // "main" was given one dependency and "doc" none; an empty list is still present under
      // "deps".
      EXPECT_EQ(deps->elems.size(), k == "main" ? 1u : 0u);
    }
  });
}

TEST(ComponentDeps, FollowsEachBuildKind) {
  World w;
  vorl::PlanID other{vorl::sha256Of(std::string_view("other"))};
  auto ref = [&](const char* name) { return vorl::PackageRef{PackageID<MetaSystemName>{MetaSystemName{}, other, name}, {}}; };
  vorl::CommandBuild cmd;
  // "out" has one name for each case: RUN is a target dependency and is kept, TOOLS is a build
  // dependency, VAR is a plain value, and MISSING has no variable. Only r1 and r2 may remain.
  cmd.builderComponents = {{"out", {"RUN", "TOOLS", "VAR", "MISSING"}}, {"lib", {"VAR"}}};
  cmd.builderEnv["RUN"] = vorl::Dependencies{vorl::DepType::TargetDep, {ref("r1"), ref("r2")}};
  cmd.builderEnv["TOOLS"] = vorl::Dependencies{vorl::DepType::BuildDep, {ref("t")}};
  cmd.builderEnv["VAR"] = vorl::VarValue{vorl::PerSystem<vorl::EnvString>{vorl::EnvString{false, "x"}, {}}};
  auto deps = componentDeps(w.env, cmd);
  ASSERT_EQ(deps.size(), 2u);
  EXPECT_EQ(deps.at("out"), (std::vector<vorl::PackageRef>{ref("r1"), ref("r2")}));
  // The component stays in the result although none of its names gave a package.
  EXPECT_TRUE(deps.at("lib").empty());

  // An indirect build is followed through the installed plan file of each link.
  vorl::SourceBuild sb;
  sb.sourceComponents["bin"] = {vorl::PerSystem<SourceID>{SourceID{}, {}}, {ref("s")}};
  vorl::Plan target = vorl::mkPlan(sb, vorl::MetaDict{});
  vorl::Plan middle = vorl::mkPlan(vorl::IndirectBuild{vorl::mkComponentIDCon(vorl::planIdOf(target), "x")}, vorl::MetaDict{});
  // Keys are the digest and the component name, the form install rebuilds below. The indirect call
  // uses only the ".y" entry: it yields the source build, which ends the walk after one link.
  std::map<std::string, vorl::Plan> files{{vorl::encodeBase64Text(vorl::planIdOf(middle).digest) + ".y", target},
                                          {vorl::encodeBase64Text(vorl::planIdOf(target).digest) + ".x", middle}};
  w.install = [&](const PackageID<SystemName>& p) -> std::optional<std::string> {
    std::string key = vorl::encodeBase64Text(p.plan.digest) + "." + p.name;
    auto f = files.find(key);
    Bytes b = vorl::planBytes(f == files.end() ? middle : f->second);
    // Here the package path is itself a file, the encoded plan. The added bytes show that decoding
    // stops at the end of the plan and ignores what follows.
    writeFile(w.packageDir(p), b.toString() + "trailing bytes");
    return std::nullopt;
  };
  // The link names (middle, "y"), whose installed plan file holds the source build.
  auto indirect = componentDeps(w.env, vorl::IndirectBuild{vorl::mkComponentIDCon(vorl::planIdOf(middle), "y")});
  EXPECT_EQ(indirect, (std::map<std::string, std::vector<vorl::PackageRef>>{{"bin", {ref("s")}}}));

  // A chain that comes back to a component it passed ends with an error naming it.
  files.clear();
  // The plan links to (other, "z"), and the file installed for that component is the same plan.
  // The first round passes the link and reads the file, the second meets the link again and
  // throws.
  vorl::Plan loop = vorl::mkPlan(vorl::IndirectBuild{vorl::mkComponentIDCon(other, "z")}, vorl::MetaDict{});
  files[vorl::encodeBase64Text(other.digest) + ".z"] = loop;
  std::string f = failureOf([&] { componentDeps(w.env, loop.planBuild); });
  EXPECT_EQ(f, "indirect builds lead back to the component any/" + vorl::encodeBase64Text(other.digest) + ".z");

  // A plan file that does not decode.
  w.install = [&](const PackageID<SystemName>& p) -> std::optional<std::string> {
    // Overwrites the plan left at the same path by the cycle check. The walk installs and reads on
    // its first link, so decoding fails before the repeated link could be noticed.
    writeFile(w.packageDir(p), "\x80");
    return std::nullopt;
  };
  EXPECT_THROW(componentDeps(w.env, loop.planBuild), codec::FileParseError);
}

}  // namespace
}  // namespace zarn::script
