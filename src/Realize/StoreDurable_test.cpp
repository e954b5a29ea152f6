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
#include <random>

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
TEST(StoreDurability, WriterKilledAtRandomPointsLeavesOnlyWholeObjects) {
  TempDir tmp;
  const std::string writer = std::string(ZARN_BINARY_DIR) + "/src/Realize/StorePutLoop";
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 12; ++round) {
    jobs::ProcessSpec desc;
    desc.program = writer;
    desc.args = {tmp.path, "100000"};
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

}  // namespace
}  // namespace zarn::realize
