// Whole requests through the daemon's acceptor and connection threads with the real
// realization bound by the service stack: source, command and indirect builds installed under
// a package root of the test's own, the builder run by the recording jail.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "src/Daemon/DaemonTesting.hpp"
#include "src/Daemon/ServiceStack.hpp"
#include "src/Realize/StoreTesting.hpp"

namespace zarn::daemon {
namespace {

using namespace testing;
using realize::testing::commandPlan;
using realize::testing::dir;
using realize::testing::file;
using realize::testing::indirectPlan;
using realize::testing::kJail;
using realize::testing::planText;
using realize::testing::readAll;
using realize::testing::sourcePlan;

struct Realized {
  TempRoot root;
  // Declared after root, so it is destroyed first, while the root object still exists.
  std::unique_ptr<Served> daemon;
  Realized() {
    // The directory exists before the daemon starts, since its path goes into the Action as the
    // temporary directory for builds.
    std::filesystem::create_directories(root.dir.path + "/tmp");
    daemon = std::make_unique<Served>(daemonRealizeEntry(), testLimits(),
                                      Action{{kJail, {"make=out:file"}}, root.dir.path + "/tmp"});
  }
};

TEST(DaemonRealized, SourceCommandAndIndirectBuildsAreInstalled) {
  std::string out = stdoutOf([&] {
    Realized r;
    vorl::SourceTree tool = file("#!/bin/sh\n", true);
    vorl::Plan src = sourcePlan({{"tool", {vorl::sourceIdOf(tool), {}}}});
    vorl::PlanID srcId = vorl::planIdOf(src);
    // The command plan refers to the source plan by id and to its output tool, so realizing cmd
    // needs src as well.
    vorl::Plan cmd = commandPlan(srcId, "tool", {{"out", {}}});
    // The indirect build is a chain: the text of the stored plan becomes the content of a file,
    // the gen plan installs that file as its output gen, and ind points at that output. Realizing
    // ind therefore means building gen, reading a plan from it, and building output x of that
    // plan.
    vorl::Plan stored = sourcePlan({{"x", {vorl::sourceIdOf(file("made")), {}}}});
    vorl::SourceTree genTree = file(planText(stored));
    vorl::Plan gen = sourcePlan({{"gen", {vorl::sourceIdOf(genTree), {}}}});
    vorl::Plan ind = indirectPlan(vorl::planIdOf(gen), "gen");
    // The first three requests all offer the same full set, so the client can answer whichever
    // plan or tree the daemon asks for.
    std::vector<vorl::Plan> plans{src, cmd, stored, gen, ind};
    std::vector<vorl::SourceTree> trees{tool, genTree, file("made")};

    Package source{vorl::SystemName::Linux_X86_64, srcId, "tool"};
    Outcome a = ask(r.daemon->port, source, plans, std::nullopt, nullptr, trees);
    // A completion only tells that an answer arrived. A failed build completes too, so success is
    // the absent text checked next.
    EXPECT_TRUE(a.completed) << a.failure;
    EXPECT_EQ(a.text, std::nullopt);
    EXPECT_EQ(readAll(realize::packagePath(source)), "#!/bin/sh\n");

    Package command{vorl::SystemName::Linux_X86_64, vorl::planIdOf(cmd), "out"};
    Outcome b = ask(r.daemon->port, command, plans, std::nullopt, nullptr, trees);
    EXPECT_TRUE(b.completed) << b.failure;
    EXPECT_EQ(b.text, std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(realize::packagePath(command)));
    EXPECT_TRUE(std::filesystem::exists(realize::logPath(command)));

    Package indirect{vorl::SystemName::Linux_ARM64, vorl::planIdOf(ind), "x"};
    Outcome c = ask(r.daemon->port, indirect, plans, std::nullopt, nullptr, trees);
    EXPECT_TRUE(c.completed) << c.failure;
    EXPECT_EQ(c.text, std::nullopt);
    // This is the content of x in the stored plan, which shows that the plan inside gen's output
    // was built, not just copied.
    EXPECT_EQ(readAll(realize::packagePath(indirect)), "made");

    // Installed already: served from the plan cache and the package root, without a question.
    Outcome again = ask(r.daemon->port, command, {}, std::nullopt, nullptr, {});
    EXPECT_TRUE(again.completed) << again.failure;
    EXPECT_EQ(again.text, std::nullopt);
  });
  // The reporter prints this line for a job that ended with a failure, so one search covers all
  // four requests.
  EXPECT_EQ(out.find("Received error"), std::string::npos) << out;
}

TEST(DaemonRealized, AFailingJailIsReportedAsTheBuildsFailure) {
  stdoutOf([&] {
    TempRoot root;
    std::filesystem::create_directories(root.dir.path + "/tmp");
    // The jail is told to exit with 3 and gets no make argument.
    Served d(daemonRealizeEntry(), testLimits(), Action{{kJail, {"exit=3"}}, root.dir.path + "/tmp"});
    vorl::SourceTree tool = file("tool", true);
    vorl::Plan src = sourcePlan({{"tool", {vorl::sourceIdOf(tool), {}}}});
    vorl::Plan cmd = commandPlan(vorl::planIdOf(src), "tool", {{"out", {}}});
    Package command{vorl::SystemName::Linux_X86_64, vorl::planIdOf(cmd), "out"};
    Outcome o = ask(d.port, command, {src, cmd}, std::nullopt, nullptr, {tool});
    EXPECT_TRUE(o.completed) << o.failure;
    // An assertion that stops the test here, because the next check dereferences the text.
    ASSERT_TRUE(o.text);
    EXPECT_NE(o.text->find("WithinPackage"), std::string::npos) << *o.text;
    EXPECT_FALSE(std::filesystem::exists(realize::packagePath(command)));
  });
}

// A command build whose jail takes a while, with the plans and trees its client holds.
struct SlowBuild {
  TempRoot root;
  // Members are initialized in declaration order, and each of these uses earlier ones: record
  // needs root, src needs tool, cmd needs src, and command needs cmd. Moving one above what it
  // uses would read an object not yet built.
  std::string record = root.dir.path + "/record";
  vorl::SourceTree tool = file("tool", true);
  vorl::Plan src = sourcePlan({{"tool", {vorl::sourceIdOf(tool), {}}}});
  vorl::Plan cmd = commandPlan(vorl::planIdOf(src), "tool", {{"out", {}}});
  Package command{vorl::SystemName::Linux_X86_64, vorl::planIdOf(cmd), "out"};
  std::unique_ptr<Served> daemon;
  explicit SlowBuild(std::string sleepMs) {
    std::filesystem::create_directories(root.dir.path + "/tmp");
    std::filesystem::create_directories(record);
    daemon = std::make_unique<Served>(
        daemonRealizeEntry(), testLimits(),
        Action{{kJail, {"record=" + record, "make=out:file", "sleep=" + sleepMs}}, root.dir.path + "/tmp"});
  }
  // The callback decides after each progress message whether the client stays: true goes on, false
  // leaves the request.
  Outcome request(const std::function<bool(int)>& onProgress = nullptr) {
    return ask(daemon->port, command, {src, cmd}, std::nullopt, onProgress, {tool});
  }
  // The tests take each line of the runs file as one start of the jail.
  std::size_t runs() { return realize::testing::lines(readAll(record + "/runs")).size(); }
};

TEST(DaemonRealized, TwoClientsAtOnceShareOneJailRun) {
  stdoutOf([&] {
    // The jail sleeps 400 ms so that the second request can arrive while the first one's job is
    // still running.
    SlowBuild b("400");
    // Each thread writes its own outcome, and both are read only after the joins.
    Outcome x, y;
    std::thread tx([&] { x = b.request(); });
    std::thread ty([&] { y = b.request(); });
    tx.join();
    ty.join();
    EXPECT_TRUE(x.completed) << x.failure;
    EXPECT_TRUE(y.completed) << y.failure;
    EXPECT_EQ(x.text, std::nullopt);
    EXPECT_EQ(y.text, std::nullopt);
    EXPECT_EQ(b.runs(), 1u);
    EXPECT_TRUE(std::filesystem::exists(realize::packagePath(b.command)));
  });
}

TEST(DaemonRealized, AClientLeavingMidBuildStopsTheJailAndTheNextRequestBuildsAfresh) {
  stdoutOf([&] {
    // With the reporter's pause of 100 ms, a build of 3000 ms leaves room for about 30 progress
    // messages, so the client gets a chance to leave while the jail runs.
    SlowBuild b("3000");
    bool running = false;
    Outcome gone = b.request([&](int) {
      // Leave once the jail has started.
      if (b.runs() == 0) return true;
      running = true;
      return false;
    });
    // Tells a departure after the jail's start from a request that ended earlier for another
    // reason.
    EXPECT_TRUE(running);
    EXPECT_FALSE(gone.completed);
    // The stopped build installed nothing; the next request runs the jail again.
    for (int i = 0; i < 200 && b.daemon->shared().places->inUse() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The loop above waits at most 200 times 25 ms, or 5 s, for the connection's place to be given
    // back. That happens when its thread ends, so the check comes after the abandoned request has
    // unwound.
    EXPECT_FALSE(std::filesystem::exists(realize::packagePath(b.command)));
    Outcome again = b.request();
    EXPECT_TRUE(again.completed) << again.failure;
    EXPECT_EQ(again.text, std::nullopt);
    // The stopped run left its line in the record, so one more run makes two.
    EXPECT_EQ(b.runs(), 2u);
  });
}

}  // namespace
}  // namespace zarn::daemon
