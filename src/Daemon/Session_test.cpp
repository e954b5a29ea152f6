#include "src/Daemon/Session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <thread>

#include "src/Daemon/DaemonTesting.hpp"
#include "src/Daemon/Listen.hpp"
#include "src/Realize/RealizationSteps.hpp"

namespace zarn::daemon {
namespace {

using namespace testing;
using jobs::IO;

// Standard output written while `body` runs; shown on standard error when the body failed a
// check, whose message went to the captured output.
template <class F>
std::string captured(F&& body) {
  std::string out = stdoutOf(std::forward<F>(body));
  if (::testing::Test::HasFailure()) std::cerr << out;
  return out;
}
using realize::Package;

// What the stand-in realization did, per component name.
struct Builds {
  std::mutex mu;
  std::map<std::string, int> started;
  std::map<std::string, int> stopped;
  int active = 0;
  int maxActive = 0;
  jobs::MVar<codec::Unit> gate = jobs::MVar<codec::Unit>::newEmptyMVar();
  int startedOf(const std::string& n) {
    std::lock_guard<std::mutex> l(mu);
    return started[n];
  }
  int stoppedOf(const std::string& n) {
    std::lock_guard<std::mutex> l(mu);
    return stopped[n];
  }
};

// A stand-in for the realization, driving the daemon's seams as the realization does: the name
// is checked, the plan is fetched through the connection's record, and one job per package is
// shared in the daemon's job table and handed to the reporter. The plan's metadata text says
// what the job does: "ok:..." ends at once, "fail:..." fails, "wait:..." waits for the gate (or
// for its stop).
RealizeEntry standIn(std::shared_ptr<Builds> b) {
  return [b](const realize::Realizer& r, const Package& p, const std::function<void(const LookFn&)>& report) {
    {
      std::lock_guard<std::mutex> l(b->mu);
      b->maxActive = std::max(b->maxActive, ++b->active);
    }
    struct Leave {
      Builds& b;
      ~Leave() {
        std::lock_guard<std::mutex> l(b.mu);
        --b.active;
      }
    } leave{*b};
    realize::checkPathComponent(p.name);
    vorl::Plan plan = r.config.bcFetchPlan(p.plan)();
    std::string mode = std::get<vorl::MetaString>(plan.planMeta.value).metaString;
    auto io = realize::realizeStack().jobs.async.monadIO;
    std::string name = p.name;
    auto work = io.liftIO(IO<codec::Unit>([b, name, mode]() -> codec::Unit {
      {
        std::lock_guard<std::mutex> l(b->mu);
        ++b->started[name];
      }
      if (mode.rfind("fail", 0) == 0) throw codec::MessageException("build of " + name + " failed");
      if (mode.rfind("wait", 0) == 0) {
        try {
          b->gate.take();
        } catch (...) {
          std::lock_guard<std::mutex> l(b->mu);
          ++b->stopped[name];
          throw;
        }
      }
      return codec::Unit{};
    }));
    auto progress = io.pure(vorl::mkMainProgress(std::nullopt, std::nullopt, "running"));
    auto run = [r](const auto& a) { return a(r.table)(r.config); };
    auto key = realize::ComponentBuildKey(p);
    realize::RealizeJob job = realize::acquireRealizeJob(r, key, progress, work);
    auto release = [&] {
      realize::releaseRealizeJob(r, key, vorl::mkMainProgress(std::nullopt, std::nullopt, "cleaning up"));
    };
    try {
      report(lookAtJob(job, run));
    } catch (...) {
      release();
      throw;
    }
    release();
  };
}

TEST(DaemonSession, ARequestIsBuiltAndCompletedWithItsLinesInOrder) {
  auto builds = std::make_shared<Builds>();
  vorl::Plan plan = samplePlan("ok:one");
  Package p = packageOf(plan, "out");
  std::string out = captured([&] {
    Served d(standIn(builds));
    Outcome o = ask(d.port, p, {plan});
    EXPECT_TRUE(o.completed) << o.failure;
    EXPECT_EQ(o.text, std::nullopt);
  });
  std::string path = vorl::packageIdToPath(p);
  EXPECT_EQ(out, "Listening to address: 127.0.0.1:0\nReceived request for package : " + path + "\nRealizing package " + path +
                     "\nCaught error: user interrupt\n");
  EXPECT_EQ(builds->startedOf("out"), 1);
}

TEST(DaemonSession, AFailedBuildIsReportedToItsClientAndOnStandardOutput) {
  auto builds = std::make_shared<Builds>();
  vorl::Plan plan = samplePlan("fail:x");
  Package p = packageOf(plan, "broken");
  std::string out = captured([&] {
    Served d(standIn(builds));
    Outcome o = ask(d.port, p, {plan});
    EXPECT_TRUE(o.completed) << o.failure;
    EXPECT_EQ(o.text, std::optional<std::string>("build of broken failed"));
  });
  EXPECT_NE(out.find("\nReceived error : build of broken failed\n"), std::string::npos) << out;
}

TEST(DaemonSession, TheBuildRecordCarriesTheSettings) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  codec::Fd peer(fds[1]);
  FetchContext fetch{Connection::make(codec::Fd(fds[0])), std::chrono::seconds(1), std::make_shared<PlanCache>()};
  realize::DaemonBuildConfig cfg = buildBuildConfig(fetch, Action{{"/j", {"a", "b"}}, "/tmp/t"});
  EXPECT_EQ(cfg.bcJailCommand, (realize::JailCommand{"/j", {"a", "b"}}));
  EXPECT_EQ(cfg.bcTempDir(), "/tmp/t");
  pollfd pf{peer.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 0), 0);  // building it sent nothing
}

// The connection's state behind the record stays while any copy of the record is there, and an
// action a call made stays usable after every copy has gone.
TEST(DaemonSession, TheBuildRecordsStateOutlivesTheRecordThatMadeIt) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  codec::Fd peer(fds[1]);
  auto cache = std::make_shared<PlanCache>();
  vorl::Plan plan = samplePlan("kept");
  vorl::PlanID id = vorl::planIdOf(plan);
  std::optional<realize::DaemonBuildConfig> copy;
  {
    FetchContext fetch{Connection::make(codec::Fd(fds[0])), std::chrono::seconds(1), cache};
    realize::DaemonBuildConfig cfg = buildBuildConfig(fetch, Action{{"/j", {}}, "/tmp/t"});
    copy = cfg;
  }
  copy->bcRememberPlan({id, plan})();
  EXPECT_EQ(copy->bcTempDir(), "/tmp/t");
  jobs::IO<vorl::Plan> fetchLater = copy->bcFetchPlan(id);
  copy.reset();
  EXPECT_EQ(fetchLater(), plan);
  pollfd pf{peer.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 0), 0);  // the cached plan: nothing asked of the client
}

TEST(DaemonSession, TheBuildRecordsLogKeepsItsBoundWhateverTheBuildWrites) {
  TempRoot root;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  codec::Fd peer(fds[1]);
  FetchContext fetch{Connection::make(codec::Fd(fds[0])), std::chrono::seconds(1), std::make_shared<PlanCache>()};
  realize::DaemonBuildConfig cfg = buildBuildConfig(fetch, Action{{"/j", {}}, "/tmp/t"}, 100);
  Package p = packageOf(samplePlan("logged"), "out");
  cfg.bcWithBuildLog(p, [](const realize::FileHandle& h) {
    return IO<codec::Unit>([h] {
      std::string text(5000, 'z');
      EXPECT_EQ(::write(h->get(), text.data(), text.size()), 5000);
      return codec::Unit{};
    });
  })();
  std::ifstream in(realize::logPath(p), std::ios::binary);
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(log, std::string(100, 'z') + "\n" + droppedLine(100, 4900));
}

struct Hostile {
  std::string name;
  std::function<void(int port)> act;
};

TEST(DaemonSession, AfterEveryHostileClientAValidRequestStillSucceeds) {
  auto builds = std::make_shared<Builds>();
  vorl::Plan good = samplePlan("ok:good");
  vorl::Plan other = samplePlan("ok:other");
  auto send = [](int port, std::string bytes, bool closeAfter) {
    int fd = connectTo(port);
    writeAllTo(fd, bytes);
    if (closeAfter) ::shutdown(fd, SHUT_WR);
    // The daemon ends the connection: within the request limit at the latest.
    EXPECT_TRUE(closedWithin(fd, std::chrono::seconds(20)));
    ::close(fd);
  };
  std::string request = requestBytes(packageOf(good, "good"));
  const std::vector<Hostile> cases = {
      {"connects and closes", [&](int port) { send(port, "", true); }},
      {"garbage", [&](int port) { send(port, std::string("\xff\x00\x13garbage", 10), true); }},
      {"half a request, then closes", [&](int port) { send(port, request.substr(0, request.size() / 2), true); }},
      {"half a request, then silence", [&](int port) { send(port, request.substr(0, request.size() / 2), false); }},
      {"silence", [&](int port) { send(port, "", false); }},
      {"a request longer than the bound",
       [&](int port) {
         send(port, requestBytes(packageOf(good, std::string(testLimits().maxRequestBytes + 10, 'n'))), false);
       }},
      {"a traversal name",
       [&](int port) {
         Outcome o = ask(port, packageOf(good, "../../../../etc"), {good});
         EXPECT_TRUE(o.completed) << o.failure;
         ASSERT_TRUE(o.text);
         EXPECT_NE(o.text->find("InvalidPathComponent"), std::string::npos);
       }},
      {"a plan that does not match its digest",
       [&](int port) {
         // A plan not asked for before, so that it is not in the cache.
         Outcome o = ask(port, packageOf(samplePlan("ok:fresh"), "fresh"), {}, other);
         EXPECT_TRUE(o.completed) << o.failure;
         ASSERT_TRUE(o.text);
         EXPECT_EQ(o.text->rfind("HashMismatchError", 0), 0u) << *o.text;
       }},
      {"a plan reply that is garbage",
       [&](int port) {
         int fd = connectTo(port);
         writeAllTo(fd, requestBytes(packageOf(samplePlan("ok:garbled"), "garbled")) + "\xff\xff\xff");
         MessageReader r(fd);
         bool completed = false;
         try {
           for (;;) {
             vorl::ServerPacket m = r.next();
             if (std::holds_alternative<vorl::CompletedInstall>(m.value)) completed = true;
           }
         } catch (...) {
         }
         EXPECT_TRUE(completed);
         ::close(fd);
       }},
  };
  std::string out = captured([&] {
    Served d(standIn(builds));
    for (const auto& c : cases) {
      c.act(d.port);
      Outcome o = ask(d.port, packageOf(good, "good"), {good});
      EXPECT_TRUE(o.completed) << c.name << ": " << o.failure;
      EXPECT_EQ(o.text, std::nullopt) << c.name;
    }
  });
  EXPECT_NE(out.find("Caught error: no complete request within 500 ms\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Caught error: connection closed\n"), std::string::npos) << out;
}

TEST(DaemonSession, NamesFromClientsArePrintedWithoutControlCharacters) {
  auto builds = std::make_shared<Builds>();
  vorl::Plan plan = samplePlan("ok:shown");
  Package p = packageOf(plan, "x\x1b[2J\ny");
  std::string out = captured([&] {
    Served d(standIn(builds));
    ask(d.port, p, {plan});
  });
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  std::string shown = vorl::packageIdToPath(packageOf(plan, "x?[2J?y"));
  EXPECT_NE(out.find("Received request for package : " + shown + "\n"), std::string::npos) << out;
}

TEST(DaemonSession, TwoClientsShareOneBuildAndEachGetsItsCompletion) {
  auto builds = std::make_shared<Builds>();
  vorl::Plan plan = samplePlan("wait:shared");
  Package p = packageOf(plan, "shared");
  Served d(standIn(builds));
  std::atomic<int> running{0};
  auto client = [&] {
    return ask(d.port, p, {plan}, std::nullopt, [&](int) {
      // Both clients see the build run before it may end.
      if (++running == 2) builds->gate.put(codec::Unit{});
      return true;
    });
  };
  Outcome a, b;
  std::thread ta([&] { a = client(); });
  std::thread tb([&] { b = client(); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a.completed) << a.failure;
  EXPECT_TRUE(b.completed) << b.failure;
  EXPECT_EQ(a.text, std::nullopt);
  EXPECT_EQ(b.text, std::nullopt);
  EXPECT_EQ(builds->startedOf("shared"), 1);
}

TEST(DaemonSession, AClientThatLeavesMidBuildStopsItAndTheNextRequestBuildsAfresh) {
  auto builds = std::make_shared<Builds>();
  vorl::Plan plan = samplePlan("wait:left");
  Package p = packageOf(plan, "left");
  Served d(standIn(builds));
  Outcome gone = ask(d.port, p, {plan}, std::nullopt, [](int) { return false; });
  EXPECT_FALSE(gone.completed);
  // The daemon notices at its next progress message and stops the build.
  for (int i = 0; i < 600 && builds->stoppedOf("left") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(builds->stoppedOf("left"), 1);
  Outcome again = ask(d.port, p, {plan}, std::nullopt, [&](int) {
    builds->gate.put(codec::Unit{});
    return true;
  });
  EXPECT_TRUE(again.completed) << again.failure;
  EXPECT_EQ(builds->startedOf("left"), 2);
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

TEST(DaemonLoad, ManyClientsAtOnceAreAllServedWithSharedBuildsBuiltOnce) {
  auto builds = std::make_shared<Builds>();
  std::vector<vorl::Plan> plans;
  for (int i = 0; i < 8; ++i) plans.push_back(samplePlan("ok:" + std::to_string(i)));
  DaemonLimits limits = testLimits();
  limits.maxConnections = 16;
  // Every client sends its request at once; on a loaded machine a connection thread can start
  // well after that, so the short wait the hostile-client tests rely on would cut it off.
  limits.requestWait = std::chrono::milliseconds(10000);
  auto round = [&](Served& d) {
    std::vector<Outcome> outcomes(64);
    std::vector<std::thread> clients;
    for (int c = 0; c < 64; ++c)
      clients.emplace_back([&, c] {
        const vorl::Plan& plan = plans[c % plans.size()];
        outcomes[c] = ask(d.port, packageOf(plan, "pkg" + std::to_string(c % plans.size())), plans);
      });
    for (auto& t : clients) t.join();
    for (const auto& o : outcomes) {
      EXPECT_TRUE(o.completed) << o.failure;
      EXPECT_EQ(o.text, std::nullopt);
    }
  };
  std::size_t fdsBefore = jobs::testing::openDescriptors();
  std::size_t threadsBefore = jobs::testing::threadCount();
  std::size_t heapBefore = 0;
  captured([&] {
    Served d(standIn(builds), limits);
    round(d);  // fills the plan cache and the job table once
    d.shared().places->waitIdle();
    heapBefore = heapInUse();
    round(d);
    d.shared().places->waitIdle();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(builds->startedOf("pkg" + std::to_string(i)), 1);
    EXPECT_LE(builds->maxActive, 16);
    EXPECT_EQ(d.shared().cache->size(), plans.size());
#if !defined(__SANITIZE_ADDRESS__)
    // Served twice over, the second round leaves no more behind than the first left.
    EXPECT_LT(heapInUse(), heapBefore + (std::size_t{1} << 20));
#endif
  });
  // Threads end just after they give their place back; wait (bounded) for them to be gone.
  EXPECT_TRUE(jobs::testing::awaitThreadCount(threadsBefore));
  EXPECT_EQ(jobs::testing::openDescriptors(), fdsBefore);
}

// Opens `count` hostile connections, a quarter of each kind: silent; half a request, then
// silence; a whole request, then silence on the daemon's question; a request sent a byte at a
// time, slowly. Once the daemon holds `held` connections, a well-behaved client must be served
// within a generous limit (a loaded machine must not make it fail, so the limit says nothing
// about speed). Gives the daemon's standard output.
std::string wellBehavedAmongHostile(DaemonLimits limits, int count, std::size_t held) {
  auto builds = std::make_shared<Builds>();
  vorl::Plan good = samplePlan("ok:good");
  std::string half = requestBytes(packageOf(good, "good"));
  half.resize(half.size() / 2);
  return captured([&] {
    Served d(standIn(builds), limits);
    std::vector<codec::Fd> hostile;
    std::vector<std::pair<int, std::string>> trickled;
    for (int i = 0; i < count; ++i) {
      int fd = connectTo(d.port);
      ASSERT_GE(fd, 0) << i;
      hostile.emplace_back(fd);
      // One at a time, as the daemon takes them: a burst larger than the short listen queue
      // would wait for the system's retries instead.
      for (int k = 0; k < 2000 && d.shared().places->inUse() < std::min<std::size_t>(i + 1, held); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (i % 4 == 1) writeAllTo(fd, half);
      if (i % 4 == 2) writeAllTo(fd, requestBytes(packageOf(samplePlan("ok:hostile" + std::to_string(i)), "h")));
      if (i % 4 == 3) trickled.emplace_back(fd, requestBytes(packageOf(samplePlan("ok:trickle" + std::to_string(i)), "t")));
    }
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
      for (std::size_t at = 0; !stop.load(); ++at) {
        for (const auto& [fd, bytes] : trickled)
          if (at < bytes.size()) (void)!::send(fd, bytes.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    for (int i = 0; i < 1200 && d.shared().places->inUse() < held; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(d.shared().places->inUse(), held);

    auto served = std::async(std::launch::async, [&] { return ask(d.port, packageOf(good, "good"), {good}); });
    bool inTime = served.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "the well-behaved client timed out";
    stop = true;
    trickler.join();
    hostile.clear();  // also ends a client that is still waiting
    Outcome o = served.get();
    EXPECT_TRUE(o.completed) << o.failure;
    EXPECT_EQ(o.text, std::nullopt);
  });
}

TEST(DaemonLoad, AWellBehavedClientIsServedWhileAThousandHostileConnectionsAreOpen) {
  DaemonLimits limits = testLimits();
  limits.maxConnections = DaemonLimits{}.maxConnections;
  // The hostile connections stay for the whole test.
  limits.requestWait = std::chrono::seconds(120);
  limits.replyWait = std::chrono::seconds(120);
  std::size_t fdsBefore = jobs::testing::openDescriptors();
  std::size_t threadsBefore = jobs::testing::threadCount();
  wellBehavedAmongHostile(limits, 1000, 1000);
  EXPECT_TRUE(jobs::testing::awaitThreadCount(threadsBefore));
  EXPECT_EQ(jobs::testing::openDescriptors(), fdsBefore);
}

TEST(DaemonLoad, AtItsBoundTheDaemonDropsTheConnectionsThatWaitedLongestOnTheirClients) {
  DaemonLimits limits = testLimits();
  limits.maxConnections = 48;
  limits.requestWait = std::chrono::seconds(120);
  limits.replyWait = std::chrono::seconds(120);
  std::string out = wellBehavedAmongHostile(limits, 120, 48);
  EXPECT_NE(out.find("Caught error: dropped for a new client after waiting "), std::string::npos) << out;
}

}  // namespace
}  // namespace zarn::daemon
