/*
 * Checks that package and log paths are plain concatenations of root, system, digest and name,
 * first under the default root and then under a moved one.
 */
#include "src/Realize/System.hpp"

#include <gtest/gtest.h>

namespace zarn::realize {
namespace {

// The plan id is the same for each package made here, so paths differ only by system and name.
vorl::PackageID<vorl::SystemName> pkg(vorl::SystemName s, std::string name) {
  return {s, vorl::PlanID{vorl::sha256Of(std::string_view("plan"))}, std::move(name)};
}

TEST(System, PathsAreConcatenationsOfThePackagePath) {
  struct Case {
    vorl::SystemName system;
    std::string name;
    std::string pkgSuffix;  // after "<system>/<digest>"
  };
  const std::string digest = vorl::encodeBase64Text(vorl::sha256Of(std::string_view("plan")));
  // The dot between digest and name is written even when there is no name, and a slash inside a
  // name is kept as it is.
  const Case cases[] = {
      {vorl::SystemName::Linux_X86_64, "out", ".out"},
      {vorl::SystemName::AnySystem, "", "."},
      {vorl::SystemName::Linux_ARM64, "a/b.c", ".a/b.c"},
  };
  for (const Case& c : cases) {
    std::string sys(vorl::systemNameText(c.system));
    auto p = pkg(c.system, c.name);
    EXPECT_EQ(packagePath(p), "/zarn/pkg/" + sys + "/" + digest + c.pkgSuffix);
    EXPECT_EQ(logPath(p), "/zarn/log/" + sys + "/" + digest + c.pkgSuffix + ".log");
  }
  EXPECT_EQ(systemRoot(), "/zarn");
  EXPECT_EQ(std::string(defaultServerHost), "127.0.0.1");
  EXPECT_EQ(std::string(defaultServerPort), "7777");
}

TEST(System, RootsCanBeMovedForTests) {
  auto p = pkg(vorl::SystemName::Linux_X86_64, "out");
  const std::string path = vorl::packageIdToPath(p);
  setSystemRoot("/tmp/zarn-test-root");
  EXPECT_EQ(packageRoot(), "/tmp/zarn-test-root/pkg/");
  EXPECT_EQ(logRoot(), "/tmp/zarn-test-root/log/");
  EXPECT_EQ(packagePath(p), "/tmp/zarn-test-root/pkg/" + path);
  EXPECT_EQ(logPath(p), "/tmp/zarn-test-root/log/" + path + ".log");
  // The root is shared by the whole process, so it is put back for tests that expect "/zarn".
  setSystemRoot(defaultSystemRoot);
  EXPECT_EQ(packagePath(p), "/zarn/pkg/" + path);
}

}  // namespace
}  // namespace zarn::realize
