/*
 * Turns the argument words into settings, a help or version request, or a usage error. The parser
 * walks the words once, looks each option up in one table and applies its value to a copy of the
 * defaults; it prints nothing and never exits, so it can be tested directly. The wrapper around it
 * does the printing and ends the process for every outcome but settings.
 */
#include "src/Daemon/Options.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace zarn::daemon {

// This and the two updates below take the settings by value and return them, so a caller can move
// its record through without a copy, or pass an lvalue and keep the original unchanged.
Action setTempDir(std::string dir, Action a) {
  a.actionTempDir = std::move(dir);
  return a;
}

Action setJail(std::string program, Action a) {
  a.actionJail.first = std::move(program);
  return a;
}

// Appends, so arguments accumulate in order and repeats are kept, whereas the other two updates
// replace the earlier value.
Action addJailArg(std::string arg, Action a) {
  a.actionJail.second.push_back(std::move(arg));
  return a;
}

namespace {

enum class Opt { Version, Help, Jail, JailArg, TempDir };

struct OptInfo {
  Opt opt;
  char shortName;  // 0: none
  const char* longName;
  const char* metavar;  // nullptr: takes no value
};

// The order in which the help lists them.
constexpr OptInfo kOptions[] = {
    {Opt::Version, 0, "version", nullptr},
    {Opt::Help, 'h', "help", nullptr},
    {Opt::Jail, 'j', "jail", "JAIL"},
    {Opt::JailArg, 'J', "jail-arg", "JAIL_ARG"},
    {Opt::TempDir, 'T', "tmp-dir", "TEMP_DIR"},
};

// Matches whole names, so an abbreviation such as "tmp" does not find "tmp-dir".
const OptInfo* findLong(const std::string& name) {
  for (const auto& o : kOptions)
    if (name == o.longName) return &o;
  return nullptr;
}

const OptInfo* findShort(char c) {
  // The test against 0 keeps an option without a short name from matching a zero character inside
  // a word.
  for (const auto& o : kOptions)
    if (o.shortName != 0 && o.shortName == c) return &o;
  return nullptr;
}

constexpr const char* kSettingsAlternatives = "(-j|--jail JAIL | -J|--jail-arg JAIL_ARG | -T|--tmp-dir TEMP_DIR)";

}  // namespace

std::string daemonUsageLine() {
  return "Usage: zarn-daemon (-j|--jail JAIL | -J|--jail-arg JAIL_ARG |\n"
         "                   -T|--tmp-dir TEMP_DIR)...\n";
}

std::string daemonHelpText() {
  return daemonUsageLine() +
         "\n"
         "  The Zarn interpreter and build client\n"
         "\n"
         "Available options:\n"
         "  --version                Show version information\n"
         "  -h,--help                Show this help text\n"
         "  -j,--jail JAIL           A jail wrapper, called when building a plan\n"
         "  -J,--jail-arg JAIL_ARG   An argument that is passed to the jail command\n"
         "  -T,--tmp-dir TEMP_DIR    The directory under which temporary build\n"
         "                           directories are made\n";
}

std::string daemonUsageErrorText(const std::string& message) { return message + "\n\n" + daemonUsageLine(); }

ParsedCommandLine parseDaemonArgs(const Action& defaults, const std::vector<std::string>& args) {
  Action result = defaults;
  bool anySetting = false;
  auto apply = [&](Opt opt, std::string value) {
    // Records that a setting was given even if its value equals the default; the check at the end
    // depends on this and not on a comparison.
    anySetting = true;
    switch (opt) {
      case Opt::Jail: result = setJail(std::move(value), std::move(result)); break;
      case Opt::JailArg: result = addJailArg(std::move(value), std::move(result)); break;
      case Opt::TempDir: result = setTempDir(std::move(value), std::move(result)); break;
      // Help and version take no value and return from the parser before they could get here.
      default: break;
    }
  };
  auto missingValue = [](const std::string& shown) {
    return UsageError{"The option `" + shown + "' expects an argument."};
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // The bare word "--" is too short for this branch and has a dash second, so it misses the next
    // one too and is reported as an invalid argument.
    if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
      std::string body = w.substr(2);
      std::optional<std::string> attached;
      // Splits at the first '=', so "--jail-arg=a=b" gives the value "a=b". "--jail=" gives an
      // empty value, which the optional keeps apart from no value at all.
      if (auto eq = body.find('='); eq != std::string::npos) {
        attached = body.substr(eq + 1);
        body.resize(eq);
      }
      const OptInfo* o = findLong(body);
      if (!o) return UsageError{"Invalid option `" + w + "'"};
      if (!o->metavar) {
        if (attached) return UsageError{"Invalid option `" + w + "'"};
        // Returns at once: settings applied so far are dropped and later words are not looked at,
        // not even faulty ones.
        if (o->opt == Opt::Help) return ShowHelp{};
        return ShowVersion{};
      }
      if (attached) {
        apply(o->opt, *attached);
      } else {
        if (i + 1 >= args.size()) return missingValue(w);
        // Takes the next word whatever it looks like, so "--jail-arg -h" passes "-h" on as the
        // argument. Advancing `i` keeps the loop from reading that word as an option.
        apply(o->opt, args[++i]);
      }
    } else if (w.size() >= 2 && w[0] == '-' && w[1] != '-') {
      // A cluster of short options; an option with a value takes the rest of the word, or
      // else the next word.
      for (std::size_t k = 1; k < w.size(); ++k) {
        const OptInfo* o = findShort(w[k]);
        if (!o) return UsageError{"Invalid option `-" + std::string(1, w[k]) + "'"};
        if (!o->metavar) {
          if (o->opt == Opt::Help) return ShowHelp{};
          return ShowVersion{};
        }
        if (k + 1 < w.size()) {
          // "-J-v" gives "-v". An '=' is not special here: "-j=/a" gives "=/a".
          apply(o->opt, w.substr(k + 1));
        } else {
          if (i + 1 >= args.size()) return missingValue(std::string("-") + o->shortName);
          apply(o->opt, args[++i]);
        }
        // The value used up the rest of the word or the next one, so no letters are left to read
        // as options.
        break;
      }
    } else {
      return UsageError{"Invalid argument `" + w + "'"};
    }
  }
  // An empty command line is an error even though the defaults are complete: at least one setting
  // has to be given.
  if (!anySetting) return UsageError{std::string("Missing: ") + kSettingsAlternatives};
  return result;
}

Action parseDaemonOptions(const Action& defaults, int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParsedCommandLine parsed = parseDaemonArgs(defaults, args);
  if (auto* a = std::get_if<Action>(&parsed)) return *a;
  if (std::holds_alternative<ShowHelp>(parsed)) {
    std::fputs(daemonHelpText().c_str(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  if (std::holds_alternative<ShowVersion>(parsed)) {
    std::printf("%s\n", kDaemonVersion);
    std::fflush(stdout);
    std::exit(0);
  }
  // The other three alternatives have been dealt with by now, so the variant must hold the usage
  // error and std::get cannot throw.
  std::fputs(daemonUsageErrorText(std::get<UsageError>(parsed).message).c_str(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace zarn::daemon
