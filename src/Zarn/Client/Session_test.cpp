// The session driver's small steps: absolute paths, directory creation, store selection and its
// banner, the package to install and the outcome lines.
#include "src/Zarn/Client/Session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "src/Data/VORL/HashUtils.hpp"
#include "src/Realize/ClientStore.hpp"
#include "src/Zarn/Client/ClientTesting.hpp"

namespace zarn::client {
namespace {

using testing::captured;
using testing::InDirectory;
using testing::TempDir;

TEST(AbsolutePaths, RelativePathsJoinTheWorkingDirectoryAndAreNormalisedLexically) {
  TempDir dir;
  InDirectory in(dir.path);
  // Read back from the system, because the temporary path may lead through a symbolic link that
  // getcwd reports resolved.
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string path, want;
  };
  // The empty path and "." both give the directory without a trailing separator, while "a/" keeps
  // its own. "//" collapses to the root, and ".." survives even directly below it.
  const std::vector<Case> cases = {
      {".zarn/tmp", cwd + "/.zarn/tmp"},
      {"a//b/./c", cwd + "/a/b/c"},
      {"a/../b", cwd + "/a/../b"},
      {"a/", cwd + "/a/"},
      {".", cwd},
      {"", cwd},
      {"/x//y/./z/", "/x/y/z/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/..", "/a/.."},
  };
  for (const Case& c : cases) EXPECT_EQ(makeAbsolute(c.path), c.want) << c.path;
}

TEST(Directories, EveryMissingParentIsCreatedAndExistingOnesAreAccepted) {
  TempDir dir;
  // The doubled and the trailing separator must not produce levels of their own.
  std::string deep = testing::inDir(dir, "a/b//c/");
  createDirectories(deep);
  EXPECT_TRUE(std::filesystem::is_directory(testing::inDir(dir, "a/b/c")));
  // On the second call mkdir fails with EEXIST at each level, and each is accepted as an existing
  // directory.
  createDirectories(deep);
  testing::writeFile(testing::inDir(dir, "f"), "");
  // A file in the way fails both as the last level and as a parent; the empty path fails in mkdir
  // itself.
  for (const std::string& bad : {testing::inDir(dir, "f"), testing::inDir(dir, "f/g"), std::string()})
    EXPECT_THROW(createDirectories(bad), std::system_error) << bad;
}

TEST(StoreSelection, OnlyAnExactPipePrefixSelectsAProgramStoreAndPrintsItsBanner) {
  TempDir dir;
  // Relative local settings resolve inside this empty directory, so a store that created something
  // on being chosen would show in the check at the end.
  InDirectory in(dir.path);
  struct Case {
    std::string setting;
    std::string out;  // the banner line, or nothing for a local store
  };
  // The match is on exact case and from the first character, and "pipe" without the colon is a
  // local path. One prefix is removed, so "pipe:pipe:x" leaves "pipe:x". The bare prefix still
  // selects a program store, with nothing after the banner's blank.
  const std::vector<Case> cases = {
      {".zarn/cache", ""},
      {"pipe:", "program store \n"},
      {"pipe:store prog", "program store store prog\n"},
      {"pipe:pipe:x", "program store pipe:x\n"},
      {"pipe:/abs/prog", "program store /abs/prog\n"},
      {"Pipe:x", ""},
      {" pipe:x", ""},
      {"pipe", ""},
  };
  for (const Case& c : cases) {
    std::string out = captured([&](std::FILE* f) { EXPECT_NE(mainSelectStore(c.setting, f), nullptr); });
    EXPECT_EQ(out, c.out) << c.setting;
  }
  // Choosing a store touches nothing.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(InstallPackage, TheValuesSystemWinsAndTheTargetFillsInTheDefault) {
  vorl::PlanID plan{vorl::sha256Of(std::string_view("p"))};
  using vorl::SystemName;
  struct Case {
    vorl::MetaSystemName system;
    SystemName target, want;
  };
  // AnySystem is a system like the others here: named by the value it wins over the target, and as
  // the target it fills in the default.
  const std::vector<Case> cases = {
      {vorl::DefaultSystem{}, SystemName::Linux_X86_64, SystemName::Linux_X86_64},
      {vorl::DefaultSystem{}, SystemName::AnySystem, SystemName::AnySystem},
      {vorl::OtherSystem{SystemName::Linux_ARM64}, SystemName::Linux_X86_64, SystemName::Linux_ARM64},
      {vorl::OtherSystem{SystemName::AnySystem}, SystemName::Linux_ARM64, SystemName::AnySystem},
  };
  for (const Case& c : cases) {
    realize::ClientPackage p = mkInstallPackageID(c.target, {c.system, plan, "comp"});
    EXPECT_EQ(p, (realize::ClientPackage{c.want, plan, "comp"}));
  }
  realize::ClientPackage p{SystemName::Linux_X86_64, plan, "main"};
  // Below the fixed root, the path is the system's name, then the plan in its base64 text, a dot
  // and the package name.
  EXPECT_EQ(installedPackagePath(p), "/zarn/pkg/linux-x86-64/" + vorl::encodeBase64Text(plan) + ".main");
}

// The texts hold printf conversions to show that they are not used as format strings. Control
// characters in a failure message are the exception to verbatim output.
TEST(OutcomeLines, TextsArePrintedVerbatim) {
  EXPECT_EQ(captured([](std::FILE* f) { printEvalResult("50%s done", f); }), "50%s done\n");
  EXPECT_EQ(captured([](std::FILE* f) { printEvalResult("", f); }), "\n");
  EXPECT_EQ(captured([](std::FILE* f) { printBuildSuccess("/zarn/pkg/x", f); }), "Success for /zarn/pkg/x\n");
  EXPECT_EQ(captured([](std::FILE* f) { printBuildFailure("%d failed", f); }), "Error: %d failed\n");
  EXPECT_EQ(captured([](std::FILE* f) { printBuildFailure("", f); }), "Error: \n");
  EXPECT_EQ(captured([](std::FILE* f) { printBuildFailure("a\x1b[2Jb", f); }), "Error: \"a\\ESC[2Jb\"\n");
}

// A line goes out only once what it may name is in the store: a batched put is committed before
// the line's first byte is written, and a commit that fails fails the line, unwritten.
TEST(OutcomeLines, WhatALineNamesIsInTheStoreBeforeItIsWritten) {
  TempDir dir;
  const vorl::Plan plan = vorl::mkPlan(vorl::IndirectBuild{vorl::mkComponentIDCon(vorl::PlanID{}, "c")}, vorl::MetaDict{});
  struct Seen {
    std::string path;
    std::vector<bool> inPlace;  // at each write to the stream
  } seen;
  cookie_io_functions_t io{};
  // The callback runs at the moment of a write and notes whether the plan's file exists by then.
  // It reports all n bytes as taken, so stdio sees no short write.
  io.write = [](void* cookie, const char*, size_t n) -> ssize_t {
    auto* s = static_cast<Seen*>(cookie);
    s->inPlace.push_back(std::filesystem::exists(s->path));
    return static_cast<ssize_t>(n);
  };
  // The stream is made unbuffered below; with a buffer, the callback would run at some later flush
  // and say nothing about the order.
  std::FILE* f = ::fopencookie(&seen, "w", io);
  ASSERT_NE(f, nullptr);
  ::setvbuf(f, nullptr, _IONBF, 0);
  {
    auto store = mainSelectStore(dir.path + "/cache", f, realize::LocalCommits::Batched);
    const vorl::PlanID id = realize::putStoredPlan(*store, plan);
    // The file is named by the plan's digest, so its path is known once the put has returned the
    // id.
    seen.path = dir.path + "/cache/plan/" + vorl::encodeBase64Text(id.digest);
    // A batched put leaves nothing at the final path yet, so the commit seen later is caused by
    // the print.
    EXPECT_FALSE(std::filesystem::exists(seen.path));
    printEvalResult("<plan " + vorl::encodeBase64Text(id.digest) + ">", f);
    // Without this check the loop below would pass even if nothing had been written.
    EXPECT_FALSE(seen.inPlace.empty());
    for (bool in : seen.inPlace) EXPECT_TRUE(in);
  }
  // Forgets the first part's writes, so that an entry found later can come from the failing line
  // alone.
  seen.inPlace.clear();
  {
    realize::LocalFileOps failing;
    // Every sync reports EIO, which makes the commit fail. The put before the print still
    // succeeds, because its sync is deferred.
    failing.syncFile = [](int) { return EIO; };
    realize::ClientStore store(realize::localStore(dir.path + "/other", failing, realize::LocalCommits::Batched));
    realize::putStoredPlan(store, plan);
    EXPECT_THROW(printEvalResult("a line", f), std::system_error);
    // The error came before the first byte: no part of the line reached the stream.
    EXPECT_TRUE(seen.inPlace.empty());
  }
  std::fclose(f);
}

}  // namespace
}  // namespace zarn::client
