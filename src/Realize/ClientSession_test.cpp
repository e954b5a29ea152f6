// The client's conversation against a fake daemon on a local TCP socket: questions answered from
// the store in question order, progress and completion handed to the callbacks, and every way a
// reply can fail ending the call with a failure instead of a hang.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jobs/Process.hpp"
#include "jobs/ProcessTesting.hpp"
#include "src/Data/VORL/SourceTreeHylo.hpp"
#include "src/Realize/ClientSession.hpp"
#include "src/Realize/ClientStore.hpp"
#include "src/Realize/StoreCodec.hpp"
#define ZARN_FAKE_DAEMON
#include "src/Realize/StoreTesting.hpp"

namespace zarn::realize {
namespace {

using codec::Bytes;
using testing::FakeDaemon;
using testing::Listener;
using testing::TempDir;

vorl::Plan planNamed(const std::string& name) {
  return vorl::mkPlan(vorl::IndirectBuild{vorl::mkComponentIDCon(vorl::PlanID{}, name)}, vorl::MetaDict{});
}

vorl::SourceTree fileTree(const std::string& contents) {
  return vorl::SourceTree(
      vorl::SourceFile{vorl::SourcePerm::Data, codec::LazyBytes::fromChunk(Bytes::copy(contents))});
}

ClientPackage package() {
  return ClientPackage{vorl::SystemName::Linux_X86_64, vorl::PlanID{vorl::sha256Of(std::string_view("top"))},
                       "out"};
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string objectPath(const std::string& root, const char* area, const vorl::Sha2_256& d) {
  return root + "/" + area + "/" + vorl::encodeBase64Text(d);
}

// What the client's callbacks saw, in order.
struct Seen {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(std::move(e));
  }
};

ShowProgress recording(Seen& seen) {
  ShowProgress sp;
  sp.spStarted = [&seen](const ClientPackage& p) { seen.add("started " + vorl::packageIdToPath(p)); };
  sp.spProgress = [&seen](const ClientPackage& p, const vorl::Progress& r) {
    std::string s = "progress " + vorl::packageIdToPath(p) + " ";
    vorl::showsPrecProgress(s, 0, r);
    seen.add(s);
  };
  sp.spCompleted = [&seen](const ClientPackage& p, const std::optional<std::string>& r) {
    seen.add("completed " + vorl::packageIdToPath(p) + " " + r.value_or("-"));
    return r;
  };
  return sp;
}

struct Fixture {
  TempDir dir;
  std::shared_ptr<ClientStore> store = std::make_shared<ClientStore>(localClientStore(dir.path));
  Listener listener;
  Seen seen;

  RealizeConfig config() {
    return resolveServerAddress(store, recording(seen), "127.0.0.1", std::to_string(listener.port));
  }
  vorl::SourceID putTree(const vorl::SourceTree& t) {
    return putValue(store->storeTree, t);
  }
};

template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(RealizeClient, AnswersPipelinedQuestionsInOrderAndHandsOnProgressAndCompletion) {
  for (std::optional<std::string> outcome : {std::optional<std::string>(), std::optional<std::string>("it broke")}) {
    Fixture f;
    vorl::Plan p1 = planNamed("one"), p2 = planNamed("two");
    vorl::PlanID id1 = putStoredPlan(*f.store, p1), id2 = putStoredPlan(*f.store, p2);
    EXPECT_EQ(id1, vorl::planIdOf(p1));
    vorl::SourceTree tree = fileTree(std::string(10000, 'x'));
    vorl::SourceID tid = f.putTree(tree);
    vorl::Progress deps = vorl::mkBuildingDeps({{package(), vorl::mkMainProgress(std::nullopt, 0.25, "unpacking")}});

    std::vector<std::string> daemonSaw;
    std::thread daemon([&] {
      FakeDaemon d(f.listener.accept());
      daemonSaw.push_back(vorl::packageIdToPath(d.request()));
      // Three questions before any reply is read.
      auto r1 = d.askPlan(id1);
      auto r2 = d.askPlan(id2);
      auto r3 = d.askSource(tid);
      d.progress(vorl::mkMainProgress(1.5, std::nullopt, "running"));
      d.progress(deps);
      daemonSaw.push_back(r1() == p1 ? "plan one" : "wrong plan");
      daemonSaw.push_back(r2() == p2 ? "plan two" : "wrong plan");
      daemonSaw.push_back(r3() == tree ? "tree" : "wrong tree");
      d.complete(outcome);
    });
    std::optional<std::string> result = runRealizeClient(f.config(), package());
    daemon.join();
    EXPECT_EQ(result, outcome);
    std::string path = vorl::packageIdToPath(package());
    EXPECT_EQ(daemonSaw, (std::vector<std::string>{path, "plan one", "plan two", "tree"}));
    std::string depsText;
    vorl::showsPrecProgress(depsText, 0, deps);
    EXPECT_EQ(f.seen.events, (std::vector<std::string>{"started " + path,
                                                       "progress " + path + " MainProgress (Just 1.5) Nothing \"running\"",
                                                       "progress " + path + " " + depsText,
                                                       "completed " + path + " " + outcome.value_or("-")}));
  }
}

TEST(RealizeClient, ConnectionRefusedRaisesBeforeAnyCallback) {
  Fixture f;
  RealizeConfig c = f.config();
  ::close(f.listener.fd);  // nothing listens on the port any more
  f.listener.fd = -1;
  try {
    runRealizeClient(c, package());
    FAIL() << "connected";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ECONNREFUSED);
  }
  EXPECT_TRUE(f.seen.events.empty());
}

// A store that commits its puts in batches has them in place before the request goes out; a
// commit that fails then fails the call before it connects.
TEST(RealizeClient, BatchedPutsAreInPlaceBeforeTheRequestAndAFailedCommitFailsTheCall) {
  {
    Fixture f;
    f.store = std::make_shared<ClientStore>(localClientStore(f.dir.path, LocalCommits::Batched));
    const vorl::PlanID id = putStoredPlan(*f.store, planNamed("waiting"));
    const std::string path = objectPath(f.dir.path, "plan", id.digest);
    EXPECT_FALSE(std::filesystem::exists(path));
    bool inPlace = false;
    std::thread daemon([&] {
      FakeDaemon d(f.listener.accept());
      d.request();
      inPlace = std::filesystem::exists(path);
      d.complete(std::nullopt);
    });
    EXPECT_EQ(runRealizeClient(f.config(), package()), std::nullopt);
    daemon.join();
    EXPECT_TRUE(inPlace);
  }
  {
    Fixture f;
    LocalFileOps failing;
    failing.syncFile = [](int) { return EIO; };
    f.store = std::make_shared<ClientStore>(localStore(f.dir.path, failing, LocalCommits::Batched));
    putStoredPlan(*f.store, planNamed("lost"));
    RealizeConfig c = f.config();
    ::close(f.listener.fd);  // a call that connected would be refused
    f.listener.fd = -1;
    try {
      runRealizeClient(c, package());
      FAIL() << "the call went on";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EIO);
    }
    EXPECT_TRUE(f.seen.events.empty());
  }
}

// A tree is passed on as the very bytes stored, also when they are not the form the encoder
// writes (here a link target with a longer header than needed), so its digest still matches.
TEST(RealizeClient, TreeReplyIsTheStoredBytes) {
  Fixture f;
  const std::string stored("\xc8\x58\x03" "abc", 6);
  vorl::SourceID tid{vorl::sha256Of(std::string_view(stored))};
  std::filesystem::create_directories(f.dir.path + "/tree");
  writeFile(objectPath(f.dir.path, "tree", tid.digest), stored);
  std::string daemonError = "none";
  vorl::SourceTree got;
  std::thread daemon([&] {
    FakeDaemon d(f.listener.accept());
    d.request();
    auto r = d.askSource(tid);
    daemonError = errorOf([&] { got = r(); });
    d.complete(std::nullopt);
  });
  EXPECT_EQ(runRealizeClient(f.config(), package()), std::nullopt);
  daemon.join();
  EXPECT_EQ(daemonError, "no error");
  EXPECT_EQ(got, vorl::SourceTree(vorl::SymLink{codec::ShortBytes::copy("abc", 3)}));
}

// Every failing reply: reported on standard error, nothing sent after it, and both sides end.
TEST(RealizeClient, FailingRepliesEndTheConversationOnBothSides) {
  struct Case {
    const char* name;
    // Damages the store; gives the id to ask for and whether it is a plan.
    std::function<std::pair<vorl::Sha2_256, bool>(Fixture&)> setUp;
    const char* clientError;  // a part of the client's failure
    const char* daemonError;  // a part of the daemon reader's failure
  };
  const Case cases[] = {
      {"missing plan",
       [](Fixture&) { return std::pair{vorl::sha256Of(std::string_view("absent")), true}; },
       "No such file", "connection closed"},
      {"altered plan that still decodes: nothing is sent",
       [](Fixture& f) {
         vorl::PlanID id = putStoredPlan(*f.store, planNamed("real"));
         codec::Bytes other = vorl::planBytes(planNamed("fake"));
         writeFile(objectPath(f.dir.path, "plan", id.digest),
                   std::string(reinterpret_cast<const char*>(other.data()), other.size()));
         return std::pair{id.digest, true};
       },
       "HashMismatchError", "connection closed"},
      {"undecodable plan",
       [](Fixture& f) {
         vorl::PlanID id = putStoredPlan(*f.store, planNamed("real"));
         writeFile(objectPath(f.dir.path, "plan", id.digest), "\x80");
         return std::pair{id.digest, true};
       },
       "InvalidFormat", "connection closed"},
      {"altered tree: sent, then refused by both sides",
       [](Fixture& f) {
         vorl::SourceID id = f.putTree(fileTree("real"));
         vorl::SourceID other = f.putTree(fileTree("fake"));
         std::filesystem::copy_file(objectPath(f.dir.path, "tree", other.digest),
                                    objectPath(f.dir.path, "tree", id.digest),
                                    std::filesystem::copy_options::overwrite_existing);
         return std::pair{id.digest, false};
       },
       "HashMismatchError", "HashMismatchError"},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto [id, isPlan] = c.setUp(f);
    vorl::PlanID good = putStoredPlan(*f.store, planNamed("good"));
    std::string first, second;
    std::thread daemon([&] {
      FakeDaemon d(f.listener.accept());
      d.request();
      std::function<void()> r1;
      if (isPlan) {
        auto r = d.askPlan(vorl::PlanID{id});
        r1 = [r] { r(); };
      } else {
        auto r = d.askSource(vorl::SourceID{id});
        r1 = [r] { r(); };
      }
      auto r2 = d.askPlan(good);  // queued behind the failing reply: never answered
      first = errorOf(r1);
      second = errorOf(r2);
      // In the tree case both sides find the damage at the end of the same bytes; waiting until
      // the client has gone keeps this completion from reaching it before its own failure.
      d.awaitClientGone();
      try {
        d.complete(std::nullopt);
      } catch (const std::exception&) {
        // the client may already have gone
      }
    });
    ::testing::internal::CaptureStderr();
    std::string clientError = errorOf([&] { runRealizeClient(f.config(), package()); });
    std::string err = ::testing::internal::GetCapturedStderr();
    daemon.join();
    EXPECT_NE(clientError.find(c.clientError), std::string::npos) << c.name << ": " << clientError;
    EXPECT_NE(err.find(c.clientError), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(first.find(c.daemonError), std::string::npos) << c.name << ": " << first;
    EXPECT_NE(second, "no error") << c.name;
    EXPECT_EQ(f.seen.events.size(), 1u) << c.name;  // started only: no completion was received
  }
}

// A reply stuck in a store read (a store program that prints nothing, ignores SIGTERM and never
// exits) does not hold the session: when the conversation ends, the reply is cut off, the
// session returns and the program is ended.
TEST(RealizeClient, ReplyStuckInAStoreReadEndsWithTheConversation) {
  struct Case {
    const char* name;
    bool completes;  // the daemon sends its completion; else it closes the connection
    const char* clientError;
  } cases[] = {{"completion", true, "no error"}, {"daemon goes away", false, "connection closed"}};
  for (const Case& c : cases) {
    testing::StandIn fake("ok");
    Fixture f;
    f.store = std::make_shared<ClientStore>(programClientStore(testing::kProgram));
    vorl::PlanID id = putStoredPlan(*f.store, planNamed("stuck"));
    fake.setMode("hang");
    jobs::waitReaperIdle();
    std::size_t threads = jobs::testing::threadCount();
    std::thread daemon([&] {
      FakeDaemon d(f.listener.accept());
      d.request();
      auto reply = d.askPlan(id);  // never read
      if (c.completes) d.complete(std::nullopt);
    });
    std::string clientError = errorOf([&] { EXPECT_EQ(runRealizeClient(f.config(), package()), std::nullopt); });
    daemon.join();
    EXPECT_NE(clientError.find(c.clientError), std::string::npos) << c.name << ": " << clientError;
    jobs::waitReaperIdle();
    EXPECT_TRUE(jobs::testing::noChildren()) << c.name;
    (void)jobs::testing::awaitThreadCount(threads);
    EXPECT_EQ(jobs::testing::threadCount(), threads) << c.name;
  }
}

TEST(ClientStore, PlansAndTreesThroughTheConfiguration) {
  Fixture f;
  vorl::Plan p = planNamed("kept");
  vorl::PlanID id = putStoredPlan(*f.store, p);
  EXPECT_EQ(getStoredPlan(*f.store, id), p);
  vorl::SourceTree t = fileTree("contents");
  vorl::SourceID tid = f.putTree(t);
  EXPECT_EQ(getConfiguredSourceTree(f.config(), tid, vorl::buildSourceTreeHylo()), t);
  EXPECT_THROW(getStoredPlan(*f.store, vorl::PlanID{tid.digest}), std::system_error);
}

// Through the store program: plans round trip, and a tree is passed on as soon as it is complete
// even while the program keeps its output open.
TEST(ClientStore, PlansAndTreesThroughTheStoreProgram) {
  testing::StandIn fake;
  ClientStore store = programClientStore(testing::kProgram);
  vorl::Plan p = planNamed("kept");
  vorl::PlanID id = putStoredPlan(store, p);
  EXPECT_EQ(id, vorl::planIdOf(p));
  EXPECT_EQ(getStoredPlan(store, id), p);
  vorl::SourceTree t = fileTree(std::string(5000, 'c'));
  vorl::SourceID tid = putValue(store.storeTree, t);
  std::ifstream in(fake.dir + "/tree/" + vorl::encodeBase64Text(tid.digest), std::ios::binary);
  std::string stored(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(stored.empty());
  for (const char* mode : {"ok", "hold-open", "trailing"}) {
    fake.setMode(mode);
    std::string passedOn;
    forwardStoredTree(store, tid, [&](const Bytes& b) {
      passedOn.append(reinterpret_cast<const char*>(b.data()), b.size());
    });
    EXPECT_EQ(passedOn, stored) << mode;
  }
}

TEST(RealizeClient, TheConnectionToTheDaemonSendsSmallSegmentsAtOnce) {
  Fixture f;
  Fd socket = connectToDaemon(f.config().rcServerAddress);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  Fd accepted(f.listener.accept());
  EXPECT_TRUE(accepted);
}

}  // namespace
}  // namespace zarn::realize
