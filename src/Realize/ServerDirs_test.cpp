// Build directories and clock: the walk's order and its failures, freezing modes and times,
// creating a path's directory, reading a stored plan with its identifier, elapsed seconds.
#include "src/Realize/ServerDirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <algorithm>
#include <vector>

#include "codec/GetTRun.hpp"
#include "codec/CodecTesting.hpp"
#include "src/Data/VORL/PlanCodec.hpp"

namespace zarn::realize {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with everything below it at the end.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // string literal.
    char t[] = "/tmp/server-dirs-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    // Frozen directories refuse the removal of their entries to an ordinary user, so permissions
    // are restored first. The iterator opens a directory only when it is advanced, so the chmod in
    // the body comes in time for the descent.
    for (auto it = fs::recursive_directory_iterator(path, ec); it != fs::recursive_directory_iterator(); ++it)
      ::chmod(it->path().c_str(), it->is_directory() ? 0700 : 0600);
    // The error-code form reports failure without throwing, as a destructor must not let an
    // exception out.
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// The temporary stream is closed at the end of its statement, so the content is on file before a
// mode such as 0444 is set. A failed ASSERT leaves only this helper; the calling test goes on.
void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}
void makeDir(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // A separate chmod, because the mode given to mkdir is reduced by the creation mask, while the
  // tests need exact bits such as 01777.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Keeps the set-user-ID, set-group-ID and sticky bits besides the nine permission bits, as the
  // freezing tests compare all of them.
  return st.st_mode & 07777;
}
struct stat statOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The directory's entries in the system's listing order.
std::vector<std::string> listing(const std::string& dir) {
  // Left unsorted: the expected visits are built in this order, which relies on an unchanged
  // directory being listed the same way twice.
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

struct Visit {
  bool link;
  std::string path;
  friend bool operator==(const Visit&, const Visit&) = default;
};
// Lets gtest print readable visits when a comparison fails.
std::ostream& operator<<(std::ostream& o, const Visit& v) { return o << (v.link ? "link " : "") << v.path; }

// The record is lost if the walk throws, so the test of a failing visit keeps its own.
std::vector<Visit> walkRecording(const std::string& root) {
  std::vector<Visit> seen;
  walkDirectoryRepairPermissions<void>([&](bool l, const std::string& p) { seen.push_back({l, p}); }, root);
  return seen;
}

TEST(Walk, VisitsChildrenBeforeTheirDirectoryInListingOrder) {
  TempDir t;
  std::string root = t / "root";
  makeDir(root, 0755);
  writeFile(root + "/a", "x", 0644);
  makeDir(root + "/b", 0755);
  writeFile(root + "/b/c", "y", 0644);
  // The target does not exist, so a walk that followed links would fail here instead of reporting
  // one.
  ASSERT_EQ(::symlink("/nonexistent", (root + "/l").c_str()), 0);

  std::vector<Visit> want;
  for (const auto& n : listing(root)) {
    // The only file below "b" must come directly before "b" itself, wherever the listing puts "b"
    // among its siblings.
    if (n == "b") want.push_back({false, root + "/b/c"});
    want.push_back({n == "l", root + "/" + n});
  }
  want.push_back({false, root});
  EXPECT_EQ(walkRecording(root), want);
  // The walk yields the root's visit, which comes last.
  EXPECT_EQ(walkDirectoryRepairPermissions<std::string>([](bool, const std::string& p) { return p + "!"; }, root),
            root + "!");

  // A root written with a final slash keeps it in every child path.
  auto slashed = walkRecording(root + "/");
  ASSERT_FALSE(slashed.empty());
  EXPECT_EQ(slashed.back(), (Visit{false, root + "/"}));
  // The slash of the root and the one the walk adds both stay, giving "//a".
  EXPECT_EQ(std::count(slashed.begin(), slashed.end(), Visit{false, root + "//a"}), 1);
}

TEST(Walk, ARootThatIsNoDirectoryGetsOneVisit) {
  TempDir t;
  writeFile(t / "file", "", 0644);
  makeDir(t / "empty", 0755);
  makeDir(t / "dir", 0755);
  writeFile(t / "dir/inside", "", 0644);
  // The link leads to a directory with a file in it, so following it would show up as extra
  // visits.
  ASSERT_EQ(::symlink((t / "dir").c_str(), (t / "dirlink").c_str()), 0);
  struct Case {
    std::string root;
    std::vector<Visit> visits;
  };
  const Case cases[] = {
      {t / "file", {{false, t / "file"}}},
      {t / "empty", {{false, t / "empty"}}},
      {t / "dirlink", {{true, t / "dirlink"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(walkRecording(c.root), c.visits) << c.root;
}

TEST(Walk, FailuresEndTheWalkAndKeepWhatWasDone) {
  TempDir t;
  EXPECT_THROW(
      {
        try {
          walkRecording(t / "missing");
        } catch (const std::system_error& e) {
          EXPECT_EQ(e.code().value(), ENOENT);
          // Thrown on so that the surrounding EXPECT_THROW sees it; the handler itself only adds
          // the check of the error code.
          throw;
        }
      },
      std::system_error);

  // A failing visit stops the walk at once: nothing after it is visited.
  std::string root = t / "r";
  makeDir(root, 0755);
  for (const char* n : {"a", "b", "c"}) writeFile(root + "/" + n, "", 0644);
  std::vector<std::string> order = listing(root);
  std::vector<std::string> seen;
  EXPECT_THROW(walkDirectoryRepairPermissions<void>(
                   [&](bool, const std::string& p) {
                     seen.push_back(p);
                     // The path is recorded before the throw, so the failing visit is part of the
                     // record, while the third file and the root must be missing from it.
                     if (p == root + "/" + order[1]) throw std::runtime_error("stop");
                   },
                   root),
               std::runtime_error);
  EXPECT_EQ(seen, (std::vector<std::string>{root + "/" + order[0], root + "/" + order[1]}));
}

TEST(Walk, AnUnlistableDirectoryFailsTheWalk) {
  if (::geteuid() == 0) GTEST_SKIP() << "a privileged user lists every directory";
  TempDir t;
  std::string root = t / "r";
  makeDir(root, 0755);
  // Mode 0 denies listing even to the owner. The directory can still be examined by lstat, so the
  // failure comes from opening it.
  makeDir(root + "/closed", 0);
  EXPECT_THROW(walkRecording(root), std::system_error);
}

TEST(MakeReadOnly, ClearsOwnerWriteAndKeepsExecuteWhereItWasAllowed) {
  // Execute permission depends on who asks. For 0654 the owner has no execute bit, so an ordinary
  // owner is refused and the result is 0454; root is allowed as soon as one execute bit is set,
  // which gives 0554.
  bool privileged = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool dir;
    mode_t before;
    mode_t after;
  };
  const Case cases[] = {
      {"f644", false, 0644, 0444},
      {"f755", false, 0755, 0555},
      {"f600", false, 0600, 0400},
      {"f4755", false, 04755, 0555},
      {"f2755", false, 02755, 0555},
      {"f6711", false, 06711, 0511},
      {"f654", false, 0654, static_cast<mode_t>(privileged ? 0554 : 0454)},
      {"f200", false, 0200, 0400},
      {"d755", true, 0755, 0555},
      {"d700", true, 0700, 0500},
      {"d1777", true, 01777, 01577},
      {"d2775", true, 02775, 0575},
  };
  TempDir t;
  std::string root = t / "out";
  makeDir(root, 0755);
  for (const auto& c : cases) {
    if (c.dir)
      makeDir(root + "/" + c.name, c.before);
    else
      writeFile(root + "/" + c.name, "data", c.before);
  }
  ASSERT_EQ(::symlink("f644", (root + "/link").c_str()), 0);
  struct stat linkBefore = statOf(root + "/link");
  // Access times stay as they were.
  const struct timespec atime[2] = {{12345, 0}, {0, UTIME_OMIT}};
  // Set after all entries are made, so nothing done in preparing them moves the times again.
  // Setting explicit times needs ownership rather than read permission, so it works for the 0200
  // file too.
  for (const auto& c : cases) ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/" + c.name).c_str(), atime, 0), 0);

  // makeReadOnly has the shape of a visit and is passed as it is. The root is frozen last, after
  // its children.
  walkDirectoryRepairPermissions<void>(makeReadOnly, root);

  for (const auto& c : cases) {
    std::string p = root + "/" + c.name;
    EXPECT_EQ(modeOf(p), c.after) << c.name << " is " << std::oct << modeOf(p);
    struct stat st = statOf(p);
    EXPECT_EQ(st.st_mtim.tv_sec, 0) << c.name;
    EXPECT_EQ(st.st_mtim.tv_nsec, 0) << c.name;
    // (Listing a directory reads it, which may move its access time.)
    if (!c.dir) {
      EXPECT_EQ(st.st_atim.tv_sec, 12345) << c.name;
    }
  }
  EXPECT_EQ(modeOf(root), 0555u);
  EXPECT_EQ(statOf(root).st_mtim.tv_sec, 0);
  struct stat linkAfter = statOf(root + "/link");
  // The link's own time is compared with its earlier value; a freeze that touched links would have
  // set it to 0.
  EXPECT_EQ(linkAfter.st_mtim.tv_sec, linkBefore.st_mtim.tv_sec) << "a link is left alone";
}

bool hasAttribute(const std::string& path, const char* name) {
  // A size of 0 asks only for the length of the value, so an attribute with an empty value still
  // counts as present. Every error counts as absent.
  return ::lgetxattr(path.c_str(), name, nullptr, 0) >= 0;
}

TEST(MakeReadOnly, RemovesSecurityAttributesAndKeepsTheOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting a security attribute needs root";
  TempDir t;
  std::string f = t / "tool", d = t / "dir";
  writeFile(f, "#!/bin/sh\n", 0755);
  makeDir(d, 0755);
  // A file capability (revision 2, effective, CAP_DAC_READ_SEARCH permitted).
  const unsigned char cap[20] = {0x01, 0x00, 0x00, 0x02, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Each entry gets one attribute that must go and one that must stay, on a file and on a
  // directory alike.
  for (const std::string& p : {f, d}) {
    ASSERT_EQ(::lsetxattr(p.c_str(), "security.zarn-test", "x", 1, 0), 0) << std::strerror(errno);
    ASSERT_EQ(::lsetxattr(p.c_str(), "user.zarn-test", "kept", 4, 0), 0) << std::strerror(errno);
  }
  ASSERT_EQ(::lsetxattr(f.c_str(), "security.capability", cap, sizeof cap, 0), 0) << std::strerror(errno);
  // Walks the temporary directory itself, so it is frozen along with its two entries.
  walkDirectoryRepairPermissions<void>(makeReadOnly, t.path);
  for (const std::string& p : {f, d}) {
    EXPECT_FALSE(hasAttribute(p, "security.zarn-test")) << p;
    EXPECT_TRUE(hasAttribute(p, "user.zarn-test")) << p;
  }
  EXPECT_FALSE(hasAttribute(f, "security.capability"));
  EXPECT_EQ(modeOf(f), 0555u);
}

// ---- Build roots left behind --------------------------------------------------------------

// A directory holding one file of `bytes` bytes, with the modification time `at`.
void makeRoot(const std::string& path, std::size_t bytes, std::time_t at) {
  makeDir(path, 0700);
  writeFile(path + "/out", std::string(bytes, 'r'), 0444);
  makeDir(path + "/ro", 0500);  // removing it needs its permissions repaired
  const struct timespec t[2] = {{at, 0}, {at, 0}};
  // Must be the last step: creating the file and the subdirectory changes the modification time of
  // the directory that holds them.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// Sorted because directory order is not defined, so the results can be compared with fixed lists.
std::vector<std::string> sortedNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BuildRootsLeftBehind, FailedRootsAreBoundedTheOldestGoingFirst) {
  TempDir t;
  makeRoot(t / "build-failed-aaaaa1", 200000, 1000);  // oldest
  makeRoot(t / "build-failed-aaaaa2", 200000, 3000);
  makeRoot(t / "build-failed-aaaaa3", 200000, 2000);
  // "newest" is six letters and therefore a valid unique part, unlike the seven letters of
  // "toolong" below.
  makeRoot(t / "build-failed-newest", 200000, 4000);
  // Not failed roots: left alone whatever they hold.
  makeRoot(t / "build-abcdef", 900000, 10);
  makeRoot(t / "build-failed-toolong", 900000, 10);
  writeFile(t / "build-failed-file01", std::string(900000, 'f'), 0600);
  // The four failed roots take a little over 200000 bytes each, counted in blocks. Removing the
  // ones stamped 1000 and 2000 brings the total from over 800000 to a little over 400000, which
  // fits, so the other two stay.
  boundFailedRoots(t.path, 450000);
  EXPECT_EQ(sortedNames(t.path), (std::vector<std::string>{"build-abcdef", "build-failed-aaaaa2", "build-failed-file01",
                                                           "build-failed-newest", "build-failed-toolong"}));
  // With a bound of 0 every remaining failed root has to go, while the look-alikes are still
  // neither counted nor removed.
  boundFailedRoots(t.path, 0);
  EXPECT_EQ(sortedNames(t.path),
            (std::vector<std::string>{"build-abcdef", "build-failed-file01", "build-failed-toolong"}));
}

TEST(BuildRootsLeftBehind, AFailedRootIsRenamedAndStampedWithItsFailure) {
  TempDir t;
  // The old time of 1000 makes the new stamp visible: the check below requires a later one.
  makeRoot(t / "build-Xy12z9", 10, 1000);
  keepFailedRoot(t.path, t / "build-Xy12z9");
  EXPECT_EQ(sortedNames(t.path), (std::vector<std::string>{"build-failed-Xy12z9"}));
  EXPECT_GT(statOf(t / "build-failed-Xy12z9").st_mtim.tv_sec, 1000);
  // The name has the right form, so it is the rename that fails, and the function returns before
  // any bounding.
  keepFailedRoot(t.path, t / "build-gone00");  // no root: nothing happens
  EXPECT_EQ(sortedNames(t.path), (std::vector<std::string>{"build-failed-Xy12z9"}));
}

TEST(BuildRootsLeftBehind, AStartingDaemonSweepsWhatNoBuildCanUse) {
  TempDir t;
  writeFile(t / "jail-a1B2c3", "description", 0600);
  makeRoot(t / "build-a1B2c3", 1000, 1000);  // a build that was under way
  makeRoot(t / "build-failed-a1B2c3", 1000, 1000);
  // Others' files that only look alike, and a directory named like a description.
  writeFile(t / "jail-a1B2c3.txt", "x", 0600);
  // The prefix alone, without the six characters, does not match.
  writeFile(t / "jail-", "x", 0600);
  // The name matches, since "dir001" is a valid unique part, but only regular files are removed
  // under this prefix.
  makeDir(t / "jail-dir001", 0700);
  // The reverse case: "notes1" fits the name of a root, but only directories are removed as roots.
  writeFile(t / "build-notes1", "a file, not a root", 0600);
  makeDir(t / "builder", 0700);
  sweepLeftovers(t.path);
  EXPECT_EQ(sortedNames(t.path), (std::vector<std::string>{"build-failed-a1B2c3", "build-notes1", "builder", "jail-",
                                                           "jail-a1B2c3.txt", "jail-dir001"}));
  // Listing the missing directory throws inside, and the sweep swallows it.
  sweepLeftovers(t / "missing");  // never fails
}

TEST(MakeReadOnly, ALinkRootChangesNeitherTheLinkNorItsTarget) {
  TempDir t;
  makeDir(t / "target", 0755);
  ASSERT_EQ(::symlink((t / "target").c_str(), (t / "link").c_str()), 0);
  // The only visit is the one for the link, and makeReadOnly returns from it at once.
  walkDirectoryRepairPermissions<void>(makeReadOnly, t / "link");
  EXPECT_EQ(modeOf(t / "target"), 0755u);
  // The target was made moments ago, so a time of 0 could only come from the freeze.
  EXPECT_NE(statOf(t / "target").st_mtim.tv_sec, 0);
}

TEST(MakeReadOnly, AMissingEntryFailsNamingIt) {
  TempDir t;
  try {
    // Fails at the first access check: ENOENT is not the EACCES that stands for "may not execute".
    makeReadOnly(false, t / "gone");
    ADD_FAILURE() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find(t / "gone"), std::string::npos);
  }
}

TEST(DirectoryFor, TheDirectoryPartOfAPath) {
  // An empty path has no slash and gives "."; in "a/b/" the part after the last slash is empty, so
  // the directory is "a/b".
  const std::pair<const char*, const char*> cases[] = {
      {"/zarn/pkg/linux-x86-64/h.out", "/zarn/pkg/linux-x86-64"},
      {"/h.out", "/"},
      {"h.out", "."},
      {"", "."},
      {"a//b", "a"},
      {"a/b/", "a/b"},
      {"//x", "//"},
      {"/", "/"},
  };
  for (const auto& [path, dir] : cases) EXPECT_EQ(directoryPartOf(path), dir) << path;
}

TEST(DirectoryFor, CreatesMissingParentsWithAFixedMode) {
  TempDir t;
  // Under this mask mkdir alone would leave 0700, so the 0755 expected below shows that the mode
  // is set separately. The mask belongs to the whole process and is put back before the checks.
  mode_t old = ::umask(077);
  std::string target = t / "zarn/pkg/linux-x86-64/h.out";
  createDirectoryFor(target);
  createDirectoryFor(target);  // again: no change, no failure
  ::umask(old);
  EXPECT_EQ(modeOf(t / "zarn"), 0755u);
  EXPECT_EQ(modeOf(t / "zarn/pkg"), 0755u);
  EXPECT_EQ(modeOf(t / "zarn/pkg/linux-x86-64"), 0755u);
  // Only the directory part is made, never the last name of the path.
  EXPECT_FALSE(fs::exists(target));

  // A name without "/" needs nothing.
  EXPECT_NO_THROW(createDirectoryFor("h.out"));

  // A file in the way.
  writeFile(t / "zarn/pkg/file", "", 0644);
  try {
    createDirectoryFor(t / "zarn/pkg/file/h.out");
    ADD_FAILURE() << "no failure";
  } catch (const std::system_error& e) {
    // mkdir reports that the name exists, and the look that follows finds no directory there.
    EXPECT_EQ(e.code().value(), EEXIST);
  }
  // The file is now an inner ancestor. Ancestors are tried outermost first, so it is reached
  // before anything below it could be made.
  EXPECT_THROW(createDirectoryFor(t / "zarn/pkg/file/deeper/h.out"), std::system_error);
}

// A directory part that is there already, however it is reached, is used as it is: neither
// made again nor given another mode.
TEST(DirectoryFor, LeavesADirectoryThatIsThereAsItIs) {
  // Both cases use a mode other than 0755, so a chmod by mistake would be noticed.
  struct Case {
    const char* name;
    std::function<std::string(const std::string& top)> make;  // gives the directory part
  } cases[] = {
      {"a directory of its own mode",
       [](const std::string& top) {
         fs::create_directories(top + "/zarn/pkg");
         ::chmod((top + "/zarn/pkg").c_str(), 0700);
         return top + "/zarn/pkg";
       }},
      {"a directory reached through a link",
       [](const std::string& top) {
         fs::create_directories(top + "/real");
         ::chmod((top + "/real").c_str(), 0711);
         fs::create_directory_symlink(top + "/real", top + "/link");
         return top + "/link";
       }},
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string dir = c.make(t.path);
    // modeOf does not follow links, so the path is resolved first; otherwise the second case would
    // compare the mode of the link and not that of its directory.
    const mode_t before = modeOf(fs::canonical(dir).string());
    EXPECT_NO_THROW(createDirectoryFor(dir + "/h.out")) << c.name;
    EXPECT_EQ(modeOf(fs::canonical(dir).string()), before) << c.name;
    EXPECT_FALSE(fs::exists(dir + "/h.out")) << c.name;
  }
}

vorl::Plan samplePlan() {
  vorl::MetaDict d;
  d.metaDict["name"] = vorl::MetaString{"hello"};
  return vorl::mkPlan(vorl::SourceBuild{}, d);
}

TEST(StoredPlan, YieldsThePlanWithTheDigestOfItsBytesAlone) {
  vorl::Plan plan = samplePlan();
  codec::Bytes bytes = vorl::planBytes(plan);
  std::string withTail(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // If any of these bytes were hashed, the digest would differ from planIdOf, which is given the
  // plan alone.
  withTail += "trailing";
  codec::testing::forEverySplit(storedPlanDecoder(), codec::Bytes::copy(withTail), [&](const auto& out, const std::string& split) {
    SCOPED_TRACE(split);
    ASSERT_TRUE(out.ok()) << out.message;
    EXPECT_EQ(out.value->first, vorl::planIdOf(plan));
    EXPECT_EQ(out.value->second, plan);
    // The leftover must be the whole tail, so the decoder may not take even one byte too many.
    EXPECT_EQ(codec::testing::hex(out.leftover), codec::testing::hex(codec::Bytes::copy("trailing")));
  });

  TempDir t;
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read.
  std::ofstream(t / "plan") << withTail;
  auto read = codec::runGetTFile(t / "plan", storedPlanDecoder());
  EXPECT_EQ(read.first, vorl::planIdOf(plan));
  EXPECT_EQ(read.second, plan);
}

TEST(StoredPlan, AShortOrMissingFileFails) {
  TempDir t;
  codec::Bytes bytes = vorl::planBytes(samplePlan());
  // One byte short, so everything but the very end of the plan is present and the decoder runs out
  // of input.
  std::ofstream(t / "short") << std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size() - 1);
  try {
    codec::runGetTFile(t / "short", storedPlanDecoder());
    ADD_FAILURE() << "no failure";
  } catch (const codec::FileParseError& e) {
    EXPECT_EQ(e.path(), t / "short");
    EXPECT_EQ(e.message(), "Reached end-of-input before producing a result");
  }
  std::ofstream(t / "untagged") << "\x82\x80\xa0";
  EXPECT_THROW(codec::runGetTFile(t / "untagged", storedPlanDecoder()), codec::FileParseError);
  // Only some standard exception is required here; the exact type for a file that cannot be opened
  // is left open.
  EXPECT_THROW(codec::runGetTFile(t / "missing", storedPlanDecoder()), std::exception);
}

TEST(Clock, SecondsBetweenTwoPointsAreExactUntilTheConversion) {
  struct Case {
    Clock start, now;
    double seconds;
  };
  // The third case crosses midnight: the day rises by one while the time of day falls by almost a
  // whole day, leaving 1 ns. The fourth spans 200 days, more picoseconds than 64 bits hold. The
  // last starts before 1970, on day -1.
  const Case cases[] = {
      {clockAt(100, 0), clockAt(101, 500000000), 1.5},
      {clockAt(100, 0), clockAt(99, 750000000), -0.25},
      {clockAt(86399, 999999999), clockAt(86400, 0), 1e-9},
      {clockAt(0, 0), clockAt(200 * 86400, 1), 200.0 * 86400 + 1e-9},
      {clockAt(5, 5), clockAt(5, 5), 0.0},
      {clockAt(-1, 0), clockAt(1, 0), 2.0},
  };
  // EXPECT_DOUBLE_EQ allows a few units in the last place, since the final sum is made in floating
  // point.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(secondsBetween(c.start, c.now), c.seconds);
}

TEST(Clock, PointsSplitIntoDayAndTimeOfDay) {
  EXPECT_EQ(clockAt(0, 0), (Clock{0, 0}));
  // One day and two seconds: day 1, then 2 * 10^12 ps for the seconds and 3000 ps for the 3 ns.
  EXPECT_EQ(clockAt(86400 + 2, 3), (Clock{1, 2000000000000 + 3000}));
  // A second before the epoch is the last second of day -1, not a negative time of day.
  EXPECT_EQ(clockAt(-1, 0), (Clock{-1, 86399 * 1000000000000}));
  // The wall clock, not a monotonic one: far from the epoch.
  EXPECT_GT(readClock().day, 365 * 30);
  // Taking the epoch as the start gives the time since 1970, which must exceed 30 years of 365
  // days.
  EXPECT_GT(elapsedSince(clockAt(0, 0)), 365.0 * 30 * 86400);
}

}  // namespace
}  // namespace zarn::realize
