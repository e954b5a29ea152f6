// Durability of local puts: the order of the file operations that commit an object, what a
// failure of each leaves behind, the sweep of temporary files that killed writers leave, and a
// writer killed at random points.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <utility>

#include "jobs/Process.hpp"
#include "src/Realize/Store.hpp"
#include "src/Realize/StoreTesting.hpp"

namespace zarn::realize {
namespace {

using namespace testing;
namespace fs = std::filesystem;


bool isTemporary(const std::string& name) { return name.size() > 4 && name.substr(name.size() - 4) == ".tmp"; }

// File operations that log what they are asked to do, in order, and fail where told to.
struct Recorder {
  std::vector<std::string> events;
  std::string failing;  // "sync", "close", "rename" or "syncdir": that operation fails with EIO
  std::string root;

  std::string rel(const std::string& path) const {
    std::string p = path.rfind(root, 0) == 0 ? path.substr(root.size()) : path;
    return isTemporary(p) ? p.substr(0, p.rfind('/') + 1) + "<tmp>" : p;
  }
  LocalFileOps ops() {
    LocalFileOps o;
    o.syncFile = [this](int fd) {
      events.push_back("sync file");
      return failing == "sync" ? EIO : systemSyncFile(fd);
    };
    o.closeFile = [this](Fd& fd) {
      events.push_back("close file");
      int e = systemCloseFile(fd);
      return failing == "close" ? EIO : e;
    };
    o.rename = [this](const std::string& from, const std::string& to) {
      events.push_back("rename " + rel(from) + " " + rel(to));
      return failing == "rename" ? EIO : systemRename(from, to);
    };
    o.syncDirectory = [this](const std::string& dir) {
      events.push_back("sync dir " + rel(dir));
      return failing == "syncdir" ? EIO : systemSyncDirectory(dir);
    };
    return o;
  }
};

TEST(StoreDurability, ObjectIsSyncedAndClosedBeforeItsRenameAndItsDirectoryAfter) {
  TempDir tmp;
  Recorder r;
  r.root = tmp.path;
  Store s = localStore(tmp.path + "/cache", r.ops());
  vorl::MetaID id = s.storeMeta.assocPut(blobWriter(bytesOf("durable")));
  std::string name = vorl::encodeBase64Text(id.digest);
  // The new directories are made durable in their parents first.
  EXPECT_EQ(r.events, (std::vector<std::string>{"sync dir ", "sync dir /cache", "sync file", "close file",
                                                "rename /cache/meta/<tmp> /cache/meta/" + name,
                                                "sync dir /cache/meta"}));
  r.events.clear();
  s.storePutByName("a/b", blobWriter(bytesOf("named")));
  EXPECT_EQ(r.events, (std::vector<std::string>{"sync dir /cache", "sync dir /cache/by-name", "sync file",
                                                "close file", "rename /cache/by-name/a/<tmp> /cache/by-name/a/b",
                                                "sync dir /cache/by-name/a"}));
  r.events.clear();
  s.storeMeta.assocPut(blobWriter(bytesOf("again")));  // the directory exists: nothing to make durable
  EXPECT_EQ(r.events.front(), "sync file");
  EXPECT_EQ(r.events.size(), 4u);
}

TEST(StoreDurability, AnObjectAlreadyInPlaceIsNotWrittenAgain) {
  TempDir tmp;
  Recorder r;
  r.root = tmp.path;
  Store s = localStore(tmp.path, r.ops());
  vorl::MetaID id = s.storeMeta.assocPut(blobWriter(bytesOf("kept")));
  std::string path = tmp.path + "/meta/" + vorl::encodeBase64Text(id.digest);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  r.events.clear();
  EXPECT_EQ(s.storeMeta.assocPut(blobWriter(bytesOf("kept"))).digest, id.digest);
  EXPECT_EQ(r.events, std::vector<std::string>{"sync dir /meta"});
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(listDir(tmp.path + "/meta").size(), 1u);
  // An object whose file lost bytes is written afresh.
  std::uintmax_t whole = fs::file_size(path);
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  fs::resize_file(path, whole - 1);
  r.events.clear();
  s.storeMeta.assocPut(blobWriter(bytesOf("kept")));
  EXPECT_EQ(r.events.size(), 4u);
  EXPECT_EQ(fs::file_size(path), whole);
  EXPECT_EQ(textOf(s.storeMeta.assocGet(id, blobDecoder())), "kept");
  // So is one of its size whose bytes were damaged.
  std::string damaged;
  {
    std::ifstream in(path, std::ios::binary);
    damaged.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(damaged.empty());
  damaged[damaged.size() / 2] ^= 0x20;
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << damaged;
  }
  ASSERT_EQ(fs::file_size(path), whole);
  r.events.clear();
  s.storeMeta.assocPut(blobWriter(bytesOf("kept")));
  EXPECT_EQ(r.events.size(), 4u);
  EXPECT_EQ(textOf(s.storeMeta.assocGet(id, blobDecoder())), "kept");
  // A named entry is always written: the same name may come to hold other bytes.
  s.storePutByName("entry", blobWriter(bytesOf("same")));
  r.events.clear();
  s.storePutByName("entry", blobWriter(bytesOf("same")));
  EXPECT_EQ(r.events.front(), "sync file");
}

TEST(StoreDurability, FailuresOnTheWayStoreNothingAndLeaveNoTemporaryFile) {
  struct Case {
    const char* failing;
    bool stored;  // the object is in place (the failure came after the rename)
  } cases[] = {{"sync", false}, {"close", false}, {"rename", false}, {"syncdir", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    for (bool named : {false, true}) {
      TempDir tmp;
      Recorder r;
      r.root = tmp.path;
      Store s = localStore(tmp.path, r.ops());
      s.storeMeta.assocPut(blobWriter(bytesOf("first")));  // the directories exist
      s.storePutByName("entry", blobWriter(bytesOf("first")));
      r.failing = c.failing;
      try {
        if (named)
          s.storePutByName("entry", blobWriter(bytesOf("second")));
        else
          s.storeMeta.assocPut(blobWriter(bytesOf("second")));
        ADD_FAILURE() << "put succeeded";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EIO);
      }
      r.failing.clear();
      std::string dir = tmp.path + (named ? "/by-name" : "/meta");
      for (const std::string& n : listDir(dir)) EXPECT_FALSE(isTemporary(n)) << n;
      if (named) {
        EXPECT_EQ(textOf(s.storeGetByName("entry", blobDecoder())), c.stored ? "second" : "first");
      } else {
        vorl::MetaID second{vorl::sha256Of(std::string_view(encodingOf("second")))};
        EXPECT_EQ(listDir(dir).size(), c.stored ? 2u : 1u);
        if (c.stored) {
          EXPECT_EQ(textOf(s.storeMeta.assocGet(second, blobDecoder())), "second");
        }
      }
    }
  }
}

// Sets a file's modification time back by the given age.
void age(const std::string& path, std::chrono::seconds by) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[0].tv_sec -= by.count();
  times[1].tv_sec -= by.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(StoreDurability, SweepRemovesOnlyTemporaryFilesNoLiveWriterOwns) {
  TempDir tmp;
  const std::string d = tmp.path;
  const auto old = kStaleTempAge + std::chrono::minutes(1);
  std::ofstream(d + "/dead.tmp") << "left by a killed writer";
  age(d + "/dead.tmp", old);
  std::ofstream(d + "/fresh.tmp") << "young";
  std::ofstream(d + "/object") << "not temporary";
  age(d + "/object", old);
  fs::create_directory(d + "/dir.tmp");
  age(d + "/dir.tmp", old);
  // A live writer holds its lock, however old its file.
  std::string livePath;
  Fd live = createTempFile(d, livePath);
  age(livePath, old);
  std::string liveName = livePath.substr(d.size() + 1);

  EXPECT_EQ(sweepStaleTemporaries(d), 1u);
  std::vector<std::string> want{"dir.tmp", "fresh.tmp", liveName, "object"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listDir(d), want);
  // With no age bound the unlocked young one goes too; the live one stays.
  EXPECT_EQ(sweepStaleTemporaries(d, std::chrono::seconds(0)), 1u);
  want.erase(std::find(want.begin(), want.end(), "fresh.tmp"));
  EXPECT_EQ(listDir(d), want);
  live.reset();
  EXPECT_EQ(sweepStaleTemporaries(d, std::chrono::seconds(0)), 1u);
  EXPECT_EQ(sweepStaleTemporaries(d + "/missing"), 0u);
}

TEST(StoreDurability, FirstPutIntoADirectorySweepsIt) {
  TempDir tmp;
  Store s = localStore(tmp.path);
  s.storeTree.assocPut(blobWriter(bytesOf("x")));
  s.storePutByName("e", blobWriter(bytesOf("x")));
  const auto old = kStaleTempAge + std::chrono::minutes(1);
  for (const char* dir : {"/tree", "/by-name"}) {
    std::ofstream(tmp.path + dir + "/stale.tmp") << "x";
    age(tmp.path + dir + "/stale.tmp", old);
  }
  Store fresh = localStore(tmp.path);  // a later run of the client
  fresh.storeTree.assocPut(blobWriter(bytesOf("y")));
  fresh.storePutByName("e", blobWriter(bytesOf("y")));
  EXPECT_FALSE(fs::exists(tmp.path + "/tree/stale.tmp"));
  EXPECT_FALSE(fs::exists(tmp.path + "/by-name/stale.tmp"));
}

// Whether any area of the store at root holds an object under its final name.
bool storeHoldsAnObject(const std::string& root) {
  for (const char* area : {"plan", "tree", "meta", "by-name"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root + "/" + area, ec))
      if (!isTemporary(e.path().filename().string())) return true;
  }
  return false;
}

// A process putting objects in a loop is killed with SIGKILL at random points, again and again.
// Afterwards every object under its final name reads back and verifies, every named entry
// decodes, and the sweep leaves no temporary file.
// The same holds for a store that commits its puts in batches.
TEST(StoreDurability, WriterKilledAtRandomPointsLeavesOnlyWholeObjects) {
 for (const char* commits : {"each", "batched"}) {
  SCOPED_TRACE(commits);
  TempDir tmp;
  const std::string writer = std::string(ZARN_BINARY_DIR) + "/src/Realize/StorePutLoop";
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 12; ++round) {
    jobs::ProcessSpec desc;
    desc.program = writer;
    desc.args = {tmp.path, "100000", commits};
    jobs::Process p(desc);
    // The first round lets a put land before its kill point, however slowly a loaded machine
    // starts the writer, so that what is read back below is never nothing.
    for (int waited = 0; round == 0 && !storeHoldsAnObject(tmp.path) && waited < 30000; ++waited) ::usleep(1000);
    ::usleep(1000 * (2 + rng() % 40));  // a kill point, not a timed expectation
    p.signal(SIGKILL);
    jobs::ExitStatus st = p.wait();
    EXPECT_TRUE(st.signaled && st.value == SIGKILL) << "the writer ended before it was killed";
  }
  Store s = localStore(tmp.path);
  std::size_t objects = 0;
  for (const char* area : {"plan", "tree", "meta", "by-name"}) {
    std::string dir = tmp.path + "/" + area;
    sweepStaleTemporaries(dir, std::chrono::seconds(0));
    for (const std::string& name : listDir(dir)) {
      EXPECT_FALSE(isTemporary(name)) << area << "/" << name;
      if (std::string(area) == "by-name") {
        EXPECT_NO_THROW(s.storeGetByName(name, blobDecoder())) << name;
        continue;
      }
      std::optional<vorl::Sha2_256> d = vorl::sha256FromBase64Text(name);
      ASSERT_TRUE(d) << name;
      ASSERT_EQ(vorl::encodeBase64Text(*d), name);
      std::string a = area;
      EXPECT_NO_THROW({
        if (a == "plan") s.storePlan.assocGet(vorl::PlanID{*d}, blobDecoder());
        if (a == "tree") s.storeTree.assocGet(vorl::SourceID{*d}, blobDecoder());
        if (a == "meta") s.storeMeta.assocGet(vorl::MetaID{*d}, blobDecoder());
      }) << area << "/" << name;
      ++objects;
    }
  }
  EXPECT_GT(objects, 0u);
 }
}

// ---- Batched commits --------------------------------------------------------------------------

// File operations that log what they are asked to do from any thread, naming the file a
// descriptor is open on, and fail where told to.
struct SharedRecorder {
  std::mutex mu;
  std::vector<std::string> events;
  std::string failing;  // "sync", "close", "rename" or "syncdir": that operation fails with EIO
  std::string root;

  void add(std::string e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(std::move(e));
  }
  std::string rel(const std::string& path) const { return path.rfind(root, 0) == 0 ? path.substr(root.size()) : path; }
  std::string fileOf(int fd) const {
    char buf[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n > 0 ? rel(std::string(buf, static_cast<std::size_t>(n))) : "?";
  }
  LocalFileOps ops() {
    LocalFileOps o;
    o.syncFile = [this](int fd) {
      add("sync " + fileOf(fd));
      return failing == "sync" ? EIO : systemSyncFile(fd);
    };
    o.closeFile = [this](Fd& fd) {
      add("close " + fileOf(fd.get()));
      int e = systemCloseFile(fd);
      return failing == "close" ? EIO : e;
    };
    o.rename = [this](const std::string& from, const std::string& to) {
      add("rename " + rel(from) + " " + rel(to));
      return failing == "rename" ? EIO : systemRename(from, to);
    };
    o.syncDirectory = [this](const std::string& dir) {
      add("sync dir " + rel(dir));
      return failing == "syncdir" ? EIO : systemSyncDirectory(dir);
    };
    return o;
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(events, {});
  }
};

std::vector<std::string> objectNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& n : listDir(dir))
    if (!isTemporary(n)) names.push_back(n);
  std::sort(names.begin(), names.end());
  return names;
}

std::string nameOf(const vorl::Sha2_256& d) { return vorl::encodeBase64Text(d); }

// A batched put returns with its object written but neither synced nor under its name; the
// settle syncs and closes each file before its rename, and syncs each directory once, after its
// last rename. Reading a waiting object, and a put under a name, settle first.
TEST(BatchedCommits, PutsAreCommittedAtTheSettleEachFileSyncedBeforeItsRenameAndItsDirectoryAfter) {
  TempDir tmp;
  SharedRecorder r;
  r.root = tmp.path;
  Store s = localStore(tmp.path, r.ops(), LocalCommits::Batched);
  std::vector<std::string> metas;
  for (const char* v : {"one", "two", "three"}) metas.push_back(nameOf(s.storeMeta.assocPut(blobWriter(bytesOf(v))).digest));
  const std::string plan = nameOf(s.storePlan.assocPut(blobWriter(bytesOf("plan"))).digest);
  // Only the new area directories were made durable in their parents.
  for (const std::string& e : r.taken()) EXPECT_EQ(e.rfind("sync dir", 0), 0u) << e;
  EXPECT_TRUE(objectNames(tmp.path + "/meta").empty());
  EXPECT_TRUE(objectNames(tmp.path + "/plan").empty());
  EXPECT_EQ(listDir(tmp.path + "/meta").size(), 3u);  // the temporary files, written

  s.settle();
  std::vector<std::string> events = r.taken();
  auto at = [&](const std::string& e) {
    auto it = std::find(events.begin(), events.end(), e);
    EXPECT_NE(it, events.end()) << e;
    return it - events.begin();
  };
  std::ptrdiff_t lastRename = 0;
  for (const std::string& e : events) {
    if (e.rfind("rename ", 0) != 0) continue;
    const std::string from = e.substr(7, e.find(' ', 7) - 7);
    EXPECT_LT(at("sync " + from), at(e)) << e;
    EXPECT_LT(at("close " + from), at(e)) << e;
    lastRename = std::max(lastRename, at(e));
  }
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("rename ", 0) == 0; }), 4);
  EXPECT_GT(at("sync dir /meta"), lastRename);
  EXPECT_GT(at("sync dir /plan"), lastRename);
  EXPECT_EQ(std::count(events.begin(), events.end(), "sync dir /meta"), 1);
  std::sort(metas.begin(), metas.end());
  EXPECT_EQ(objectNames(tmp.path + "/meta"), metas);
  EXPECT_EQ(listDir(tmp.path + "/meta").size(), 3u);  // no temporary file left
  EXPECT_EQ(objectNames(tmp.path + "/plan"), std::vector<std::string>{plan});
  s.settle();
  EXPECT_TRUE(r.taken().empty());  // nothing waits any more

  // A waiting object is read once it is in place; the other waiting one is committed with it.
  vorl::MetaID read = s.storeMeta.assocPut(blobWriter(bytesOf("read back")));
  s.storeMeta.assocPut(blobWriter(bytesOf("beside it")));
  EXPECT_EQ(textOf(s.storeMeta.assocGet(read, blobDecoder())), "read back");
  EXPECT_EQ(objectNames(tmp.path + "/meta").size(), 5u);
  // A named entry may name waiting objects: they are in place before it.
  const std::string named = nameOf(s.storeMeta.assocPut(blobWriter(bytesOf("named by the entry"))).digest);
  s.storePutByName("entry", blobWriter(bytesOf("entry")));
  events = r.taken();
  const auto entry = std::find_if(events.begin(), events.end(), [](const std::string& e) {
    return e.rfind("rename ", 0) == 0 && e.size() > 15 && e.substr(e.size() - 15) == " /by-name/entry";
  });
  ASSERT_NE(entry, events.end());
  const std::string suffix = " /meta/" + named;
  const auto object = std::find_if(events.begin(), events.end(), [&](const std::string& e) {
    return e.rfind("rename ", 0) == 0 && e.size() > suffix.size() && e.substr(e.size() - suffix.size()) == suffix;
  });
  ASSERT_NE(object, events.end());
  EXPECT_LT(object, entry);
  EXPECT_LT(at("sync dir /meta"), entry - events.begin());
}

// A commit that fails at the settle is raised there, and again by every later settle and put of
// the store, so that an id handed out before is never taken for a stored object; no file that
// failed before its rename is left under its name or as a temporary file.
TEST(BatchedCommits, AFailedCommitIsRaisedByTheSettleAndByEveryLaterOne) {
  struct Case {
    const char* failing;
    bool objectsNamed;  // the renames were made before the failure
  };
  for (const Case& c : {Case{"sync", false}, Case{"close", false}, Case{"rename", false}, Case{"syncdir", true}}) {
    SCOPED_TRACE(c.failing);
    TempDir tmp;
    SharedRecorder r;
    r.root = tmp.path;
    Store s = localStore(tmp.path, r.ops(), LocalCommits::Batched);
    s.storeMeta.assocPut(blobWriter(bytesOf("one")));
    s.storeMeta.assocPut(blobWriter(bytesOf("two")));
    r.failing = c.failing;
    for (int settle = 0; settle < 2; ++settle) {
      try {
        s.settle();
        ADD_FAILURE() << "the settle succeeded";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EIO);
      }
    }
    EXPECT_THROW(settleDeferredPuts(), std::system_error);
    EXPECT_THROW(s.storeMeta.assocPut(blobWriter(bytesOf("three"))), std::system_error);
    EXPECT_EQ(objectNames(tmp.path + "/meta").size(), c.objectsNamed ? 2u : 0u);
    EXPECT_EQ(listDir(tmp.path + "/meta").size(), objectNames(tmp.path + "/meta").size());
  }
}

}  // namespace
}  // namespace zarn::realize
