#include "src/Realize/RealizationCommand.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "codec/GetTRun.hpp"
#include "src/Realize/StoreTesting.hpp"
#include "src/Realize/System.hpp"

namespace zarn::realize {
namespace {

using namespace testing;

TEST(ValueFiles, FileTextsLiveInFilesUntilTheBodyEnds) {
  TempDir t;
  auto p = vorl::PlanID{vorl::sha256Of("p")};
  std::vector<ResolvedEntry> entries{
      {"A", std::vector<Package>{}},
      {"B", std::vector<Package>{{kX86, p, "one"}}},
      {"C", std::vector<Package>{{kX86, p, "one"}, {kArm, p, "two"}}},
      {"D", vorl::EnvString{false, "plain"}},
      {"E", vorl::EnvString{true, ""}},
      {"F", vorl::EnvString{true, "line\nno newline added"}},
  };
  std::vector<std::string> files;
  prepareEnvironment(t.path, entries, [&](const auto& pairs) {
    ASSERT_EQ(pairs.size(), 6u);
    EXPECT_EQ(pairs[0].second, "");
    EXPECT_EQ(pairs[1].second, packagePath(Package{kX86, p, "one"}));
    EXPECT_EQ(pairs[2].second, packagePath(Package{kX86, p, "one"}) + " " + packagePath(Package{kArm, p, "two"}));
    EXPECT_EQ(pairs[3].second, "plain");
    for (int i : {4, 5}) {
      files.push_back(pairs[i].second);
      EXPECT_EQ(fs::path(pairs[i].second).parent_path().string(), t.path);
      EXPECT_EQ(modeOf(pairs[i].second), 0600u);
    }
    EXPECT_NE(files[0], files[1]);
    EXPECT_EQ(readAll(files[0]), "");
    EXPECT_EQ(readAll(files[1]), "line\nno newline added");
  });
  EXPECT_TRUE(listDir(t.path).empty());
}

TEST(ValueFiles, AreDeletedWhenTheBodyOrALaterFileFails) {
  TempDir t;
  std::vector<ResolvedEntry> entries{{"A", vorl::EnvString{true, "a"}}, {"B", vorl::EnvString{true, "b"}}};
  EXPECT_THROW(prepareEnvironment(t.path, entries, [](const auto&) { throw std::runtime_error("jail failed"); }),
               std::runtime_error);
  EXPECT_TRUE(listDir(t.path).empty());
  // The third file cannot be made (its name is refused): the first two go, the body never runs.
  entries.push_back({"../C", vorl::EnvString{true, "c"}});
  bool ran = false;
  EXPECT_THROW(prepareEnvironment(t.path, entries, [&](const auto&) { ran = true; }), InvalidPathComponent);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(listDir(t.path).empty());
  // A missing directory fails at the first file.
  EXPECT_THROW(prepareEnvironment(t.path + "/missing", entries, [&](const auto&) { ran = true; }), std::system_error);
  EXPECT_FALSE(ran);
  // A body that removes its file is no failure.
  prepareEnvironment(t.path, {{"A", vorl::EnvString{true, "a"}}}, [](const auto& pairs) { ::unlink(pairs[0].second.c_str()); });
}

TEST(JailDescriptions, HoldTheRecordNamedAfterTheirFileWhileTheBodyRuns) {
  TempDir t;
  JailInfo info;
  info.jailArgs.list = {"x", "y"};
  info.jailLimits = JailLimits{"/build", 5};
  info.jailEnv = {{"K", "V"}};
  std::string seen;
  writeJailDescription(t.path, info, [&](const std::string& path) {
    seen = path;
    EXPECT_EQ(fs::path(path).parent_path().string(), t.path);
    EXPECT_EQ(fs::path(path).filename().string().rfind("jail-", 0), 0u);
    EXPECT_EQ(modeOf(path), 0600u);
    JailInfo back = codec::runGetTFile(path, decodeJailInfo());
    JailInfo want = info;
    want.jailFileName = fs::path(path).filename().string();
    EXPECT_EQ(back, want);
    EXPECT_EQ(readAll(path), jailInfoBytes(want));  // nothing before or after the record
  });
  EXPECT_TRUE(listDir(t.path).empty());
  // Deleted by whoever ran meanwhile, or left by a failing body: gone either way.
  writeJailDescription(t.path, info, [](const std::string& path) { ::unlink(path.c_str()); });
  EXPECT_THROW(writeJailDescription(t.path, info, [](const std::string&) { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_TRUE(listDir(t.path).empty());
  bool ran = false;
  EXPECT_THROW(writeJailDescription(t.path + "/missing", info, [&](const std::string&) { ran = true; }), std::system_error);
  EXPECT_FALSE(ran);
}

// A build root and a package root side by side.
struct Install {
  TempDir t;
  std::string root;
  Install() {
    setSystemRoot(t.path + "/sys");
    root = createBuildRoot(t.path);
  }
  ~Install() { setSystemRoot(defaultSystemRoot); }
  std::string staged(const std::string& dest) {
    fs::create_directories(fs::path(root + dest).parent_path());
    return root + dest;
  }
};

TEST(Installs, ComponentsMoveFrozenAndTheBuildRootGoes) {
  Install in;
  EXPECT_EQ(fs::path(in.root).filename().string().rfind("build", 0), 0u);
  auto p = vorl::PlanID{vorl::sha256Of("p")};
  std::string file = packagePath(Package{kX86, p, "file"}), tree = packagePath(Package{kX86, p, "tree"}),
              link = packagePath(Package{kX86, p, "link"});
  std::ofstream(in.staged(file)) << "f";
  ::chmod((in.root + file).c_str(), 0664);
  fs::create_directories(in.staged(tree) + "/sub");
  std::ofstream(in.root + tree + "/sub/run") << "#!";
  ::chmod((in.root + tree + "/sub/run").c_str(), 0775);
  fs::create_symlink("../elsewhere", in.staged(link));
  std::ofstream(in.root + "/scratch") << "left over";
  // A file already at a destination gives way.
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream(file) << "old";
  installComponents(in.root, {{"file", file}, {"link", link}, {"tree", tree}});
  EXPECT_EQ(readAll(file), "f");
  EXPECT_EQ(modeOf(file), 0464u);  // owner write off, group and other kept
  EXPECT_EQ(modeOf(tree), 0555u);
  EXPECT_EQ(modeOf(tree + "/sub"), 0555u);
  EXPECT_EQ(modeOf(tree + "/sub/run"), 0575u);
  EXPECT_EQ(fs::read_symlink(link).string(), "../elsewhere");
  EXPECT_FALSE(fs::exists(in.root));
  // No components: the build root goes all the same.
  Install empty;
  installComponents(empty.root, {});
  EXPECT_FALSE(fs::exists(empty.root));
}

TEST(Installs, NothingMovesUnlessEveryComponentWasMade) {
  Install in;
  auto p = vorl::PlanID{vorl::sha256Of("p")};
  std::string a = packagePath(Package{kX86, p, "a"}), b = packagePath(Package{kX86, p, "b"}), c = packagePath(Package{kX86, p, "c"});
  std::ofstream(in.staged(a)) << "a";
  std::ofstream(in.staged(c)) << "c";
  EXPECT_THROW(installComponents(in.root, {{"a", a}, {"b", b}, {"c", c}}), std::system_error);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(c));
  EXPECT_TRUE(fs::exists(in.root + a));  // the build root stays as it was
}

TEST(Installs, RenameFailuresNameBothPaths) {
  TempDir t;
  std::string from = t.path + "/from", to = t.path + "/missing/to";
  std::ofstream(from) << "x";
  try {
    renamePath(from, to);
    FAIL();
  } catch (const std::system_error& e) {
    std::string what = e.what();
    EXPECT_NE(what.find(from), std::string::npos) << what;
    EXPECT_NE(what.find(to), std::string::npos) << what;
  }
  // Across file systems (when /dev/shm is one of its own here).
  struct stat a, b;
  if (::stat("/dev/shm", &b) == 0 && ::stat(t.path.c_str(), &a) == 0 && a.st_dev != b.st_dev) {
    std::string other = "/dev/shm/zarn-rename-test-" + std::to_string(::getpid());
    try {
      renamePath(from, other);
      ::unlink(other.c_str());
      FAIL();
    } catch (const std::system_error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("different file systems"), std::string::npos) << what;
      EXPECT_NE(what.find(other), std::string::npos) << what;
    }
  }
}

TEST(Installs, ForcedRemovalTakesReadOnlyTreesAndLeavesLinkTargets) {
  TempDir t;
  std::string keep = t.path + "/keep", gone = t.path + "/gone";
  fs::create_directories(keep);
  std::ofstream(keep + "/f") << "k";
  fs::create_directories(gone + "/d");
  std::ofstream(gone + "/d/f") << "g";
  fs::create_directory_symlink(keep, gone + "/d/to-keep");
  ::chmod((gone + "/d").c_str(), 0500);
  ::chmod(gone.c_str(), 0500);
  removeForcibly(gone);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(keep + "/f"));
  removeForcibly(gone);  // a missing path is no error
  EXPECT_TRUE(isInstalledPath(keep));
  EXPECT_FALSE(isInstalledPath(gone));
  fs::create_symlink(t.path + "/nowhere", gone);
  EXPECT_TRUE(isInstalledPath(gone));  // a dangling link counts
}

// Whatever a build left, its tree goes whole, and nothing that its links lead to.
TEST(Installs, ForcedRemovalTakesEveryShapeOfTree) {
  struct Case {
    const char* name;
    std::function<void(const std::string& gone, const std::string& keep)> make;
  } cases[] = {
      {"a plain file", [](const std::string& gone, const std::string&) { std::ofstream(gone) << "x"; }},
      {"a link to a kept directory",
       [](const std::string& gone, const std::string& keep) { fs::create_directory_symlink(keep, gone); }},
      {"directories without any rights",
       [](const std::string& gone, const std::string&) {
         fs::create_directories(gone + "/a/b");
         std::ofstream(gone + "/a/b/f") << "x";
         ::chmod((gone + "/a/b").c_str(), 0);
         ::chmod((gone + "/a").c_str(), 0);
       }},
      {"links, a fifo and an empty file among directories",
       [](const std::string& gone, const std::string& keep) {
         fs::create_directories(gone + "/d/e");
         fs::create_directory_symlink(keep, gone + "/d/to-keep");
         fs::create_symlink(keep + "/f", gone + "/d/e/to-file");
         ::mkfifo((gone + "/d/fifo").c_str(), 0600);
         std::ofstream(gone + "/empty");
         ::chmod((gone + "/d").c_str(), 0500);
       }},
      {"empty directories, with and without rights, beside full ones",
       [](const std::string& gone, const std::string&) {
         fs::create_directories(gone + "/zarn/pkg/any");
         fs::create_directories(gone + "/zarn/pkg/none");
         fs::create_directories(gone + "/zarn/full/d");
         std::ofstream(gone + "/zarn/full/d/f") << "x";
         ::chmod((gone + "/zarn/pkg/none").c_str(), 0);
         ::chmod((gone + "/zarn/full").c_str(), 0500);
         ::chmod((gone + "/zarn/pkg").c_str(), 0500);
         ::chmod((gone + "/zarn").c_str(), 0);
       }},
      {"a directory of more entries than one listing of it holds",
       [](const std::string& gone, const std::string& keep) {
         fs::create_directories(gone + "/many/sub");
         const std::string name(60, 'n');
         for (int i = 0; i < 1500; ++i) std::ofstream(gone + "/many/" + name + std::to_string(i)) << "x";
         fs::create_directory_symlink(keep, gone + "/many/to-keep");
         ::chmod((gone + "/many").c_str(), 0500);
       }},
      {"a chain of directories deeper than one walk takes",
       [](const std::string& gone, const std::string& keep) {
         std::string at = gone;
         for (int i = 0; i < 300; ++i) at += "/d";
         fs::create_directories(at);
         std::ofstream(at + "/f") << "x";
         fs::create_directory_symlink(keep, at + "/to-keep");
         ::chmod(at.c_str(), 0500);
       }},
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string keep = t.path + "/keep", gone = t.path + "/gone";
    fs::create_directories(keep);
    std::ofstream(keep + "/f") << "k";
    c.make(gone, keep);
    removeForcibly(gone);
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << c.name;
    EXPECT_TRUE(fs::exists(keep + "/f")) << c.name;
  }
}

}  // namespace
}  // namespace zarn::realize
