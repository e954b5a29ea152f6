// The daemon's command line: the settings record, its three updates and the parser that
// applies them, left to right, over the defaults that start-up computed.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zarn::daemon {

// The daemon's settings; fixed once parsed and shared by every connection.
struct Action {
  std::pair<std::string, std::vector<std::string>> actionJail;  // program, extra arguments
  std::string actionTempDir;
  friend bool operator==(const Action&, const Action&) = default;
};

Action setTempDir(std::string dir, Action a);
Action setJail(std::string program, Action a);
Action addJailArg(std::string arg, Action a);

inline constexpr const char* kDaemonVersion = "0.6";

// What a command line asks for: settings to start with, the help, the version, or a usage
// error with the parser's message.
struct ShowHelp {};
struct ShowVersion {};
struct UsageError {
  std::string message;
};
using ParsedCommandLine = std::variant<Action, ShowHelp, ShowVersion, UsageError>;

// Parses the argument words (without the program name) over the defaults. Help and version
// win over everything else on the line, the first one met deciding; otherwise the first fault
// is the usage error.
ParsedCommandLine parseDaemonArgs(const Action& defaults, const std::vector<std::string>& args);

// The texts written for a help request, and for a usage error (message, then usage line).
std::string daemonUsageLine();
std::string daemonHelpText();
std::string daemonUsageErrorText(const std::string& message);

// Parses the process's arguments: returns the settings, or prints the help or the version
// (standard output, exit 0) or the usage error (standard error, exit 1) and ends the process.
Action parseDaemonOptions(const Action& defaults, int argc, const char* const* argv);

}  // namespace zarn::daemon
