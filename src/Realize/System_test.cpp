#include "src/Realize/System.hpp"

#include <gtest/gtest.h>

namespace zarn::realize {
namespace {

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
  EXPECT_EQ(std::string(defaultServerHost), "127.0.0.1");
  EXPECT_EQ(std::string(defaultServerPort), "7777");
}

}  // namespace
}  // namespace zarn::realize
