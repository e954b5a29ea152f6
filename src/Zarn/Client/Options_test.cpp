// The command line: accepted argument lists and the action they give, refused ones with their
// message and exit code, help, version and shell completion.
#include "src/Zarn/Client/Options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::client {
namespace {

using Args = std::vector<std::string>;

// "server|eval|file:f", "server|build:any|expr:text" and so on.
std::string describe(const Action& a) {
  auto source = [](const Expression& e) {
    if (auto* f = std::get_if<ExpressionInFile>(&e)) return "file:" + f->path;
    return "expr:" + std::get<RawExpression>(e).text;
  };
  std::string out = a.actionServer + "|";
  if (auto* e = std::get_if<Eval>(&a.actionType)) return out + "eval|" + source(e->expression);
  if (auto* r = std::get_if<Run>(&a.actionType)) return out + "run|" + source(r->expression);
  const Build& b = std::get<Build>(a.actionType);
  return out + "build:" + std::string(vorl::systemNameText(b.target)) + "|" + source(b.expression);
}

TEST(CommandLine, AcceptedArgumentListsGiveTheirAction) {
  struct Case {
    Args args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"eval", "f"}, "127.0.0.1|eval|file:f"},
      {{"run", "f"}, "127.0.0.1|run|file:f"},
      {{"build", "f"}, "127.0.0.1|build:linux-x86-64|file:f"},
      {{"build", "-t", "all", "f"}, "127.0.0.1|build:any|file:f"},
      {{"build", "f", "-t", "linux-arm-64"}, "127.0.0.1|build:linux-arm-64|file:f"},
      {{"build", "--target=linux-arm-64", "-E", "x"}, "127.0.0.1|build:linux-arm-64|expr:x"},
      {{"build", "-tall", "f"}, "127.0.0.1|build:any|file:f"},
      {{"eval", "-E", ""}, "127.0.0.1|eval|expr:"},
      {{"eval", "-E", "-x"}, "127.0.0.1|eval|expr:-x"},
      {{"eval", "-E1 + 2"}, "127.0.0.1|eval|expr:1 + 2"},
      {{"eval", "--expr=a=b"}, "127.0.0.1|eval|expr:a=b"},
      {{"eval", "--expr", "x"}, "127.0.0.1|eval|expr:x"},
      {{"-s", "h", "eval", "f"}, "h|eval|file:f"},
      {{"--server=h", "eval", "f"}, "h|eval|file:f"},
      {{"eval", "f", "-s", "h"}, "h|eval|file:f"},
      {{"build", "f", "-t", "all", "-s", "h"}, "h|build:any|file:f"},
      {{"eval", "--", "-x"}, "127.0.0.1|eval|file:-x"},
      {{"eval", "-"}, "127.0.0.1|eval|file:-"},
      {{"-s", "", "eval", ""}, "|eval|file:"},
      {{"--", "eval", "-s"}, "127.0.0.1|eval|file:-s"},
  };
  for (const Case& c : cases) {
    auto r = parseClientOptions(c.args);
    ASSERT_EQ(r.index(), 0u) << c.want << ": " << std::get<1>(r).err;
    EXPECT_EQ(describe(std::get<0>(r)), c.want);
  }
}

TEST(CommandLine, RefusedArgumentListsPrintTheirErrorAndUsageOnStandardError) {
  struct Case {
    Args args;
    std::string message;  // the first line of standard error
    std::string usage;    // the usage line that follows it
  };
  const std::string top = "Usage: zarn [-s|--server SERVER] COMMAND";
  const std::string eval = "Usage: zarn eval (SCRIPT_FILE | (-E|--expr EXPRESSION))";
  const std::string build = "Usage: zarn build [-t|--target SYSTEM] (SCRIPT_FILE | (-E|--expr EXPRESSION))";
  const std::vector<Case> cases = {
      {{}, "Missing: COMMAND", top},
      {{"-s", "h"}, "Missing: COMMAND", top},
      {{"frobnicate"}, "Invalid argument `frobnicate'", top},
      {{"--frob", "eval", "f"}, "Invalid option `--frob'", top},
      {{"eval"}, "Missing: (SCRIPT_FILE | (-E|--expr EXPRESSION))", eval},
      {{"eval", "-E"}, "The option `-E' expects an argument.", eval},
      {{"eval", "f", "-E", "x"}, "Invalid option `-E'", top},
      {{"eval", "f", "g"}, "Invalid argument `g'", top},
      {{"eval", "-s", "h", "f"}, "Invalid option `-s'", eval},
      {{"build", "f", "-s", "h", "-t", "all"}, "Invalid option `-t'", top},
      {{"build", "-t", "any", "f"}, "option -t: cannot parse value `any'", build},
      {{"build", "-t", "Linux-X86-64", "f"}, "option -t: cannot parse value `Linux-X86-64'", build},
      {{"build", "--target", " all", "f"}, "option --target: cannot parse value ` all'", build},
      {{"build", "-t", "all", "-t", "all", "f"}, "Invalid option `-t'", build},
      {{"-s", "a", "-s", "b", "eval", "f"}, "Invalid option `-s'", top},
      {{"-s"}, "The option `-s' expects an argument.", top},
      {{"eval", "-t", "all", "f"}, "Invalid option `-t'", eval},
      {{"--serv", "h", "eval", "f"}, "Invalid option `--serv'", top},
      {{"--help=x"}, "Invalid option `--help=x'", top},
      {{"eval", "f", "eval", "g"}, "Invalid argument `eval'", top},
  };
  for (const Case& c : cases) {
    auto r = parseClientOptions(c.args);
    ASSERT_EQ(r.index(), 1u) << c.message;
    const OptionsEnd& end = std::get<1>(r);
    EXPECT_EQ(end.exitCode, 1) << c.message;
    EXPECT_EQ(end.out, "") << c.message;
    EXPECT_EQ(end.err, c.message + "\n\n" + c.usage + "\n");
  }
}

OptionsEnd endOf(const Args& args) {
  auto r = parseClientOptions(args);
  EXPECT_EQ(r.index(), 1u);
  return r.index() == 1 ? std::get<1>(r) : OptionsEnd{};
}

TEST(CommandLine, TopLevelHelpListsOptionsAndCommandsInOrderWithoutTheServerDefault) {
  OptionsEnd end = endOf({"--help"});
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(end.out,
            "Usage: zarn [-s|--server SERVER] COMMAND\n"
            "\n"
            "  The Zarn interpreter and build client\n"
            "\n"
            "Available options:\n"
            "  --version                Show version information\n"
            "  -h,--help                Show this help text\n"
            "  -s,--server SERVER       Address to the build server\n"
            "\n"
            "Available commands:\n"
            "  eval                     Evaluate a script, and print its result\n"
            "  run                      Run a build script\n"
            "  build                    Run a planned build (plan it if necessary)\n");
  EXPECT_EQ(endOf({"-s", "h", "-h", "eval"}).out, end.out);
}

TEST(CommandLine, CommandHelpListsTheCommandsOwnOptionsOnly) {
  OptionsEnd build = endOf({"build", "--help"});
  EXPECT_EQ(build.exitCode, 0);
  EXPECT_EQ(build.out,
            "Usage: zarn build [-t|--target SYSTEM] (SCRIPT_FILE | (-E|--expr EXPRESSION))\n"
            "\n"
            "  Run a planned build (plan it if necessary)\n"
            "\n"
            "Available options:\n"
            "  -t,--target SYSTEM       The system to target\n"
            "  -E,--expr EXPRESSION     Expression to evaluate\n"
            "  -h,--help                Show this help text\n");
  OptionsEnd run = endOf({"run", "f", "-h"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out,
            "Usage: zarn run (SCRIPT_FILE | (-E|--expr EXPRESSION))\n"
            "\n"
            "  Run a build script\n"
            "\n"
            "Available options:\n"
            "  -E,--expr EXPRESSION     Expression to evaluate\n"
            "  -h,--help                Show this help text\n");
}

TEST(CommandLine, VersionIsOneLineOnStandardOutput) {
  OptionsEnd end = endOf({"--version"});
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.out, std::string(kClientVersion) + "\n");
  EXPECT_EQ(end.out.find('\n'), end.out.size() - 1);
}

TEST(CommandLine, CompletionOffersTheOptionNamesAndCommandWordsThatFit) {
  struct Case {
    Args words;  // the shell's words, the program first
    int index;   // the word being completed
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"zarn", ""}, 1, "eval\nrun\nbuild\n"},
      {{"zarn"}, 1, "eval\nrun\nbuild\n"},
      {{"zarn", "b"}, 1, "build\n"},
      {{"zarn", "-"}, 1, "--version\n-h\n--help\n-s\n--server\n"},
      {{"zarn", "--s"}, 1, "--server\n"},
      {{"zarn", "-s", ""}, 2, ""},
      {{"zarn", "-s", "h", "e"}, 3, "eval\n"},
      {{"zarn", "build", "-"}, 2, "-t\n--target\n-E\n--expr\n-h\n--help\n"},
      {{"zarn", "eval", "--"}, 2, "--expr\n--help\n"},
      {{"zarn", "build", "-t", ""}, 3, ""},
      {{"zarn", "eval", ""}, 2, ""},
      {{"zarn", "x"}, 1, ""},
  };
  for (const Case& c : cases) {
    Args args = {"--bash-completion-index", std::to_string(c.index)};
    for (const std::string& w : c.words) {
      args.emplace_back("--bash-completion-word");
      args.push_back(w);
    }
    OptionsEnd end = endOf(args);
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_EQ(end.out, c.want) << c.index << " " << c.words.back();
  }
}

TEST(CommandLine, CompletionHookCallsTheProgramBackWithTheShellsWords) {
  OptionsEnd end = endOf({"--bash-completion-script", "/opt/it's/zarn"});
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_NE(end.out.find("COMPREPLY=( $('/opt/it'\\''s/zarn' \"${CMDLINE[@]}\") )"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("complete -o filenames -F _zarn '/opt/it'\\''s/zarn'\n"), std::string::npos) << end.out;
  EXPECT_EQ(endOf({"--bash-completion-index", "x"}).exitCode, 1);
}

}  // namespace
}  // namespace zarn::client
