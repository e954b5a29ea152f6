// Build keys: order and sharing; server failures: exact texts at both precedences, recognition.
#include "src/Realize/Server.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "jobs/JobTable.hpp"

namespace zarn::realize {
namespace {

using vorl::SystemName;

// Plans made here differ only in their first byte, so the order of two plans is the order of these
// numbers.
vorl::PlanID planOf(std::uint8_t first) {
  vorl::PlanID p{};
  p.digest.bytes.fill(0);
  p.digest.bytes[0] = first;
  return p;
}

vorl::PackageID<SystemName> pkg(SystemName s, std::uint8_t plan, std::string name) {
  return vorl::PackageID<SystemName>{s, planOf(plan), std::move(name)};
}

// Carries no component name, unlike a component key, so a system and a plan make up the whole key.
BuildKey cmd(SystemName s, std::uint8_t plan) { return CommandBuildKey({s, planOf(plan)}); }

// Stands for a failure with a compound text, as an exit code failure has.
struct ExitCode : jobs::Exception {
  explicit ExitCode(int c) : code(c) {}
  int code;
  // Parentheses appear from precedence 11 up, the level at which a constructor's argument is
  // shown. JobError's text therefore wraps this one even when it is itself shown at 0.
  void showsPrec(std::string& out, int prec) const override {
    vorl::showParen(out, prec >= 11, [&] {
      out += "ProcessNonZeroExitCode ";
      // Shown at 11 so that a negative code gets parentheses of its own: 2 gives "2", -9 gives
      // "(-9)".
      vorl::showsPrec(out, 11, std::int64_t{code});
    });
  }
};

// The exception is stored as the static type E, so pass the concrete type; through a base
// reference the derived part would be cut off.
template <class E>
jobs::SomeException some(E e) { return jobs::SomeException(std::make_exception_ptr(std::move(e))); }

std::string shown(const jobs::Exception& e, int prec) {
  std::string s;
  e.showsPrec(s, prec);
  return s;
}

// The rows show which part decides first. Component keys come before command keys, even with a
// greater system. AnySystem with plan 9 precedes Linux_X86_64 with plan 1, so the system outranks
// the plan, and plan 2 with "Z" follows plan 1 with "lib2", so the plan outranks the name. Names
// and plans compare as unsigned bytes: 0xc3 sorts after '2', and "Z" before "a".
TEST(BuildKey, OrdersByAlternativeSystemPlanAndName) {
  // Each key is less than the next.
  const BuildKey ascending[] = {
      ComponentBuildKey(pkg(SystemName::AnySystem, 9, "z")),
      ComponentBuildKey(pkg(SystemName::Linux_X86_64, 1, "lib")),
      ComponentBuildKey(pkg(SystemName::Linux_X86_64, 1, "lib2")),
      ComponentBuildKey(pkg(SystemName::Linux_X86_64, 1, "lib\xc3\xa9")),
      ComponentBuildKey(pkg(SystemName::Linux_X86_64, 2, "Z")),
      ComponentBuildKey(pkg(SystemName::Linux_X86_64, 2, "a")),
      ComponentBuildKey(pkg(SystemName::Linux_X86_64, 0xff, "a")),
      ComponentBuildKey(pkg(SystemName::Linux_ARM64, 0, "a")),
      cmd(SystemName::AnySystem, 0xff),
      cmd(SystemName::Linux_X86_64, 0),
      cmd(SystemName::Linux_X86_64, 0x80),
      cmd(SystemName::Linux_ARM64, 0),
  };
  const std::size_t n = std::size(ascending);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      // Comparing the indices gives the wanted ordering for each pair, in both directions and for
      // a key against itself.
      auto want = i <=> j;
      EXPECT_EQ(compare(ascending[i], ascending[j]), want) << i << " vs " << j;
      EXPECT_EQ(ascending[i] == ascending[j], i == j) << i << " vs " << j;
      EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " vs " << j;
    }
}

TEST(BuildKey, ComponentsOfOneCommandBuildShareOneKey) {
  // The two command keys are equal and fall into one entry counting 2. The "lib" and "bin"
  // component keys and the other system's command key add three more, which makes 4.
  std::map<BuildKey, int> table;
  ++table[cmd(SystemName::Linux_X86_64, 3)];  // lib
  ++table[cmd(SystemName::Linux_X86_64, 3)];  // bin
  ++table[ComponentBuildKey(pkg(SystemName::Linux_X86_64, 3, "lib"))];
  ++table[ComponentBuildKey(pkg(SystemName::Linux_X86_64, 3, "bin"))];
  ++table[cmd(SystemName::Linux_ARM64, 3)];
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.at(cmd(SystemName::Linux_X86_64, 3)), 2);
}

TEST(ServerErrors, TextsAtBothPrecedences) {
  // Taken from the encoder, so the expected texts hold whatever the encoded plan looks like.
  const std::string d = vorl::encodeBase64Text(planOf(7));
  auto p = pkg(SystemName::Linux_X86_64, 7, "out");
  const std::string path = "linux-x86-64/" + d + ".out";
  struct Case {
    std::string name;
    std::shared_ptr<jobs::Exception> e;
    std::string atZero, atEleven;
  };
  auto within = std::make_shared<WithinPackage>(p, some(JobError(some(ExitCode(2)))));
  // WithinPackage gives the same text at both precedences, so it stands without parentheses even
  // inside JobError. In the escaped name, \& keeps an escape apart from what follows: \233 before
  // the digit 7 would read as a longer number, and \SO before H as \SOH. The input literal is
  // split before its 7 for a like reason, since \xa9 would take in the digit.
  const Case cases[] = {
      {"job error of stop", std::make_shared<JobError>(some(jobs::StopJob())), "JobError StopJob",
       "(JobError StopJob)"},
      {"job error of exit", std::make_shared<JobError>(some(ExitCode(2))),
       "JobError (ProcessNonZeroExitCode 2)", "(JobError (ProcessNonZeroExitCode 2))"},
      {"job error of negative exit", std::make_shared<JobError>(some(ExitCode(-9))),
       "JobError (ProcessNonZeroExitCode (-9))", "(JobError (ProcessNonZeroExitCode (-9)))"},
      {"within package", within, "WithinPackage " + path + ": JobError (ProcessNonZeroExitCode 2)",
       "WithinPackage " + path + ": JobError (ProcessNonZeroExitCode 2)"},
      {"job error of within package", std::make_shared<JobError>(some(*within)),
       "JobError WithinPackage " + path + ": JobError (ProcessNonZeroExitCode 2)",
       "(JobError WithinPackage " + path + ": JobError (ProcessNonZeroExitCode 2))"},
      {"missing, none available",
       std::make_shared<MissingComponent>(planOf(7), "bin", std::vector<std::string>{}),
       "MissingComponent " + d + " \"bin\" []", "(MissingComponent " + d + " \"bin\" [])"},
      {"missing, two available",
       std::make_shared<MissingComponent>(planOf(7), "bin", std::vector<std::string>{"doc", "lib"}),
       "MissingComponent " + d + " \"bin\" [\"doc\",\"lib\"]",
       "(MissingComponent " + d + " \"bin\" [\"doc\",\"lib\"])"},
      {"missing, escaped name",
       std::make_shared<MissingComponent>(planOf(7), "\"\\\n\xc3\xa9" "7\x0eH", std::vector<std::string>{}),
       "MissingComponent " + d + " \"\\\"\\\\\\n\\233\\&7\\SO\\&H\" []",
       "(MissingComponent " + d + " \"\\\"\\\\\\n\\233\\&7\\SO\\&H\" [])"},
      {"source exception", std::make_shared<RealizeException>(SourceException{some(ExitCode(1))}),
       "SourceException (ProcessNonZeroExitCode 1)", "(SourceException (ProcessNonZeroExitCode 1))"},
      {"process exception",
       std::make_shared<RealizeException>(ProcessException{"ctx \"q\"", some(jobs::StopJob())}),
       "ProcessException \"ctx \\\"q\\\"\" StopJob", "(ProcessException \"ctx \\\"q\\\"\" StopJob)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(*c.e, 0), c.atZero) << c.name;
    EXPECT_EQ(shown(*c.e, 11), c.atEleven) << c.name;
    // what() must match the text at precedence 0.
    EXPECT_EQ(std::string(c.e->what()), c.atZero) << c.name;
  }
}

TEST(ServerErrors, RecognisedOnlyAsTheirOwnKind) {
  auto p = pkg(SystemName::Linux_X86_64, 7, "out");
  // Three layers: WithinPackage around JobError around StopJob. Only the outermost kind is
  // recognised, so asking for either inner one gives null.
  jobs::SomeException w = some(WithinPackage(p, some(JobError(some(jobs::StopJob())))));
  EXPECT_EQ(jobs::fromException<JobError>(w), nullptr);
  EXPECT_EQ(jobs::fromException<jobs::StopJob>(w), nullptr);
  const WithinPackage* got = jobs::fromException<WithinPackage>(w);
  ASSERT_NE(got, nullptr);
  // The wrapped failure stays reachable, but a caller has to look into inner explicitly.
  EXPECT_NE(jobs::fromException<JobError>(got->inner), nullptr);
}

TEST(ServerErrors, RaisingOperations) {
  // Only the keys reach the exception. They arrive as "doc", "lib" although "lib" is listed first
  // here, because std::map iterates in key order.
  std::map<std::string, int> components{{"lib", 1}, {"doc", 2}};
  try {
    throwMissingComponent(planOf(4).digest, "bin", components);
    // Reached only when nothing was thrown; without it, a call that simply returned would pass the
    // test.
    FAIL();
  } catch (const MissingComponent& m) {
    EXPECT_EQ(m.plan, planOf(4));
    EXPECT_EQ(m.component, "bin");
    EXPECT_EQ(m.available, (std::vector<std::string>{"doc", "lib"}));
  }
  jobs::SomeException inner = some(ExitCode(3));
  try {
    throwJobError(inner);
    FAIL();
  } catch (const JobError& j) {
    // Two exception pointers are equal when they refer to the same exception object, so an equal
    // copy of the failure would not pass.
    EXPECT_EQ(j.inner.ptr(), inner.ptr());  // held as it was raised
  }
}

}  // namespace
}  // namespace zarn::realize
