/*
 * Checks the parser directly through the variant it returns, and the process wrapper through child
 * processes, since the wrapper ends the process for help, version and errors. Tables of argument
 * words paired with the expected settings or message drive the parser tests, all of them over the
 * same defaults. A field that a case does not set must come back with its default value.
 */
#include "src/Daemon/Options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::daemon {
namespace {

// The program and the directory are non-empty, so a lost default shows up in the comparison.
const Action kDefaults{{"/work/zarn-jail", {}}, "/tmp"};

Action with(std::string jail, std::vector<std::string> args, std::string tmp) {
  return Action{{std::move(jail), std::move(args)}, std::move(tmp)};
}

struct SettingsCase {
  std::vector<std::string> args;
  Action expected;
};

TEST(DaemonOptions, SettingsApplyLeftToRightOverTheDefaults) {
  // The cases cover repeated options (the last program or directory wins, while jail arguments add
  // up), the three ways to attach a value (next word, after '=', rest of a short word), an empty
  // value, and values that look like options, such as "-h" after "--jail-arg".
  const std::vector<SettingsCase> cases = {
      {{"-J", "a", "-j", "/w", "-J", "b"}, with("/w", {"a", "b"}, "/tmp")},
      {{"-T", "/x", "--tmp-dir", "/y"}, with("/work/zarn-jail", {}, "/y")},
      {{"-J", "x"}, with("/work/zarn-jail", {"x"}, "/tmp")},
      {{"--jail", ""}, with("", {}, "/tmp")},
      {{"--jail=/a", "--jail-arg=--x", "--tmp-dir=/t"}, with("/a", {"--x"}, "/t")},
      {{"-j/a", "-J-v", "-T/t"}, with("/a", {"-v"}, "/t")},
      {{"-j", "/a", "-j", "/b"}, with("/b", {}, "/tmp")},
      {{"-J", "x", "-J", "x"}, with("/work/zarn-jail", {"x", "x"}, "/tmp")},
      {{"--jail-arg", "-h"}, with("/work/zarn-jail", {"-h"}, "/tmp")},
  };
  for (const auto& c : cases) {
    ParsedCommandLine r = parseDaemonArgs(kDefaults, c.args);
    // Stops the test before std::get, which would throw on another alternative; the words are
    // printed because the loop gives no other hint of which case failed.
    ASSERT_TRUE(std::holds_alternative<Action>(r)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(std::get<Action>(r), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(DaemonOptions, HelpAndVersionEndParsingWhateverElseIsGiven) {
  EXPECT_TRUE(std::holds_alternative<ShowHelp>(parseDaemonArgs(kDefaults, {"-h"})));
  // The setting before the request is valid and is still dropped: the result carries no settings.
  EXPECT_TRUE(std::holds_alternative<ShowHelp>(parseDaemonArgs(kDefaults, {"-j", "/w", "--help"})));
  EXPECT_TRUE(std::holds_alternative<ShowVersion>(parseDaemonArgs(kDefaults, {"--version"})));
  EXPECT_TRUE(std::holds_alternative<ShowVersion>(parseDaemonArgs(kDefaults, {"-T", "/x", "--version"})));
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

TEST(DaemonOptions, FaultsAreUsageErrorsWithTheParsersMessage) {
  // Every fault has its exact message. For an option without its value the message quotes the
  // spelling used on the line, "-j" or "--jail". A flag given a value is quoted whole, as in
  // "--help=yes", and a lone "-" counts as an argument and not as an option.
  const std::vector<ErrorCase> cases = {
      {{}, "Missing: (-j|--jail JAIL | -J|--jail-arg JAIL_ARG | -T|--tmp-dir TEMP_DIR)"},
      {{"--tmp", "/x"}, "Invalid option `--tmp'"},
      {{"-x"}, "Invalid option `-x'"},
      {{"-j"}, "The option `-j' expects an argument."},
      {{"-T", "/x", "--jail"}, "The option `--jail' expects an argument."},
      {{"positional"}, "Invalid argument `positional'"},
      {{"-j", "/w", "extra"}, "Invalid argument `extra'"},
      {{"--help=yes"}, "Invalid option `--help=yes'"},
      {{"-"}, "Invalid argument `-'"},
  };
  for (const auto& c : cases) {
    ParsedCommandLine r = parseDaemonArgs(kDefaults, c.args);
    ASSERT_TRUE(std::holds_alternative<UsageError>(r)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(std::get<UsageError>(r).message, c.message);
  }
}

TEST(DaemonOptions, HelpTextListsEveryOptionWithItsLine) {
  // Compares the whole text, so a change to an option's wording or column has to be made here too.
  EXPECT_EQ(daemonHelpText(),
            "Usage: zarn-daemon (-j|--jail JAIL | -J|--jail-arg JAIL_ARG |\n"
            "                   -T|--tmp-dir TEMP_DIR)...\n"
            "\n"
            "  The Zarn interpreter and build client\n"
            "\n"
            "Available options:\n"
            "  --version                Show version information\n"
            "  -h,--help                Show this help text\n"
            "  -j,--jail JAIL           A jail wrapper, called when building a plan\n"
            "  -J,--jail-arg JAIL_ARG   An argument that is passed to the jail command\n"
            "  -T,--tmp-dir TEMP_DIR    The directory under which temporary build\n"
            "                           directories are made\n");
}

// Puts the program name first, as the parser skips that word. The pointers refer to string
// literals, which live as long as the program, so the vector can be copied and returned freely.
std::vector<const char*> argv(std::initializer_list<const char*> words) {
  std::vector<const char*> v{"zarn-daemon"};
  v.insert(v.end(), words);
  return v;
}

TEST(DaemonOptionsDeathTest, TheProcessEndsWithItsExitCodeAndText) {
  // Takes the vector by value so that its data stays alive during the call. It has no terminating
  // null pointer; the parser relies on the count alone.
  auto run = [](std::vector<const char*> v) { parseDaemonOptions(kDefaults, static_cast<int>(v.size()), v.data()); };
  // The pattern is matched against standard error: the message, a blank line, then the usage.
  EXPECT_EXIT(run(argv({})), ::testing::ExitedWithCode(1), "Missing: .*\n\nUsage: zarn-daemon");
  EXPECT_EXIT(run(argv({"--tmp", "/x"})), ::testing::ExitedWithCode(1), "Invalid option `--tmp'");
  // An empty pattern matches any output, so this line and the next check just the exit code.
  EXPECT_EXIT(run(argv({"-h"})), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run(argv({"--version"})), ::testing::ExitedWithCode(0), "");
}

TEST(DaemonOptionsDeathTest, HelpAndVersionWriteNothingToStandardError) {
  for (auto words : {argv({"--version"}), argv({"-h"}), argv({"-j", "/w", "--help"})}) {
    // The pattern "^$" demands empty standard error, which the empty pattern above cannot do: a
    // request that was met must not look like a failure to whoever reads that stream.
    EXPECT_EXIT(parseDaemonOptions(kDefaults, static_cast<int>(words.size()), words.data()),
                ::testing::ExitedWithCode(0), "^$");
  }
}

TEST(DaemonOptions, UpdatesTouchOnlyTheirField) {
  Action a = with("/j", {"x"}, "/t");
  // Each update works on its own copy of `a`, so all three expectations start from the same
  // record.
  EXPECT_EQ(setJail("/k", a), with("/k", {"x"}, "/t"));
  EXPECT_EQ(addJailArg("y", a), with("/j", {"x", "y"}, "/t"));
  EXPECT_EQ(setTempDir("/u", a), with("/j", {"x"}, "/u"));
}

}  // namespace
}  // namespace zarn::daemon
