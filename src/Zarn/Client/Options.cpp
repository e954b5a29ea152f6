#include "src/Zarn/Client/Options.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "src/Realize/System.hpp"
#include "src/Zarn/Script/TermBase.hpp"

namespace zarn::client {

const char* const kClientVersion = "zarn 0.1.0";

namespace {

constexpr const char* kProgram = "zarn";
constexpr std::size_t kHelpWidth = 80;
constexpr std::size_t kNameColumn = 24;

constexpr const char* kSourceUsage = "(SCRIPT_FILE | (-E|--expr EXPRESSION))";

// One option of a level: its short and long name, its metavariable (empty for a flag) and its
// help text.
struct OptionDecl {
  std::string_view shortName;  // "-s", or empty
  std::string_view longName;   // "--server", or empty
  std::string_view metavar;
  std::string_view help;
};

constexpr OptionDecl kVersion{"", "--version", "", "Show version information"};
constexpr OptionDecl kHelp{"-h", "--help", "", "Show this help text"};
constexpr OptionDecl kServer{"-s", "--server", "SERVER", "Address to the build server"};
constexpr OptionDecl kTarget{"-t", "--target", "SYSTEM", "The system to target"};
constexpr OptionDecl kExpr{"-E", "--expr", "EXPRESSION", "Expression to evaluate"};

struct CommandDecl {
  std::string_view word;
  std::string_view description;
  bool hasTarget;
};

constexpr CommandDecl kCommands[] = {
    {"eval", "Evaluate a script, and print its result", false},
    {"run", "Run a build script", false},
    {"build", "Run a planned build (plan it if necessary)", true},
};

constexpr const char* kDescription = "The Zarn interpreter and build client";

const CommandDecl* findCommand(std::string_view word) {
  for (const CommandDecl& c : kCommands)
    if (c.word == word) return &c;
  return nullptr;
}

std::string optionColumn(const OptionDecl& o) {
  std::string s;
  if (!o.shortName.empty()) s += o.shortName;
  if (!o.shortName.empty() && !o.longName.empty()) s += ",";
  s += o.longName;
  if (!o.metavar.empty()) (s += " ") += o.metavar;
  return s;
}

// Words of `text` re-flowed into lines of at most `width` characters, each after `indent`
// blanks; the first line after `firstIndent` blanks (a word longer than a line stands alone).
std::string reflow(std::string_view text, std::size_t firstIndent, std::size_t indent) {
  std::string out;
  std::size_t column = firstIndent;
  bool lineEmpty = true;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j == i) break;
    std::string_view word = text.substr(i, j - i);
    if (!lineEmpty && column + 1 + word.size() > kHelpWidth) {
      out += "\n";
      out.append(indent, ' ');
      column = indent;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      out += " ";
      ++column;
    }
    out += word;
    column += word.size();
    lineEmpty = false;
    i = j;
  }
  return out;
}

// "  name" padded to the name column, then the re-flowed help; a name too wide for the column
// puts the help on a line of its own.
std::string tableRow(const std::string& name, std::string_view help) {
  std::string row = "  " + name;
  std::size_t helpColumn = 2 + kNameColumn + 1;
  if (row.size() + 1 > helpColumn) {
    row += "\n";
    row.append(helpColumn, ' ');
  } else {
    row.append(helpColumn - row.size(), ' ');
  }
  row += reflow(help, helpColumn, helpColumn);
  return row + "\n";
}

std::string topUsage() { return std::string("Usage: ") + kProgram + " [-s|--server SERVER] COMMAND"; }

std::string commandUsage(const CommandDecl& c) {
  std::string u = std::string("Usage: ") + kProgram + " " + std::string(c.word);
  if (c.hasTarget) u += " [-t|--target SYSTEM]";
  return u + " " + kSourceUsage;
}

std::string topHelp() {
  std::string h = topUsage() + "\n\n  " + reflow(kDescription, 2, 2) + "\n\nAvailable options:\n";
  for (const OptionDecl* o : {&kVersion, &kHelp, &kServer}) h += tableRow(optionColumn(*o), o->help);
  h += "\nAvailable commands:\n";
  for (const CommandDecl& c : kCommands) h += tableRow(std::string(c.word), c.description);
  return h;
}

std::string commandHelp(const CommandDecl& c) {
  std::string h = commandUsage(c) + "\n\n  " + reflow(c.description, 2, 2) + "\n\nAvailable options:\n";
  if (c.hasTarget) h += tableRow(optionColumn(kTarget), kTarget.help);
  h += tableRow(optionColumn(kExpr), kExpr.help);
  h += tableRow(optionColumn(kHelp), kHelp.help);
  return h;
}

OptionsEnd parseError(const std::string& message, const std::string& usage) {
  return OptionsEnd{1, "", message + "\n\n" + usage + "\n"};
}

// One word split into the option it names and the value attached to it, if any.
struct OptionWord {
  std::string name;                  // "-s" or "--server"; empty for a positional word
  std::optional<std::string> value;  // attached: "-sVALUE" or "--server=VALUE"
};

OptionWord splitWord(const std::string& w, bool optionsEnded) {
  if (optionsEnded || w.size() < 2 || w[0] != '-') return {};
  if (w[1] == '-') {
    std::size_t eq = w.find('=');
    if (eq == std::string::npos) return {w, std::nullopt};
    return {w.substr(0, eq), w.substr(eq + 1)};
  }
  if (w.size() == 2) return {w, std::nullopt};
  return {w.substr(0, 2), w.substr(2)};
}

// The word as an option or a positional word; nothing for the "--" that ends options.
std::optional<OptionWord> readWord(const std::string& w, bool& optionsEnded) {
  if (!optionsEnded && w == "--") {
    optionsEnded = true;
    return std::nullopt;
  }
  return splitWord(w, optionsEnded);
}

bool names(const OptionDecl& o, const std::string& name) {
  return (!o.shortName.empty() && name == o.shortName) || (!o.longName.empty() && name == o.longName);
}

// The value of an option: attached, or the next word whatever it is. Advances `i` past a value
// taken from the next word.
std::optional<std::string> optionValue(const OptionWord& ow, const std::vector<std::string>& args, std::size_t& i) {
  if (ow.value) return ow.value;
  if (i + 1 >= args.size()) return std::nullopt;
  return args[++i];
}

std::string expectsArgument(const std::string& name) { return "The option `" + name + "' expects an argument."; }

// The command's level: what it parsed and the index of the first word it gave back.
struct CommandParse {
  ActionType action;
  std::size_t next;
  bool optionsEnded;
};

std::variant<CommandParse, OptionsEnd> parseCommand(const CommandDecl& c, const std::vector<std::string>& args,
                                                    std::size_t i, bool optionsEnded) {
  std::optional<Expression> source;
  std::optional<SystemName> target;
  const std::string usage = commandUsage(c);
  for (; i < args.size(); ++i) {
    const std::string& w = args[i];
    std::optional<OptionWord> word = readWord(w, optionsEnded);
    if (!word) continue;
    OptionWord ow = std::move(*word);
    if (ow.name.empty()) {
      if (source) break;  // satisfied: the word goes back to the top level
      source = ExpressionInFile{w};
      continue;
    }
    if (names(kHelp, ow.name) && !ow.value) return OptionsEnd{0, commandHelp(c), ""};
    if (names(kExpr, ow.name) && !source) {
      std::optional<std::string> v = optionValue(ow, args, i);
      if (!v) return parseError(expectsArgument(ow.name), usage);
      source = RawExpression{*v};
      continue;
    }
    if (c.hasTarget && names(kTarget, ow.name) && !target) {
      std::optional<std::string> v = optionValue(ow, args, i);
      if (!v) return parseError(expectsArgument(ow.name), usage);
      auto t = readTargetSystem(*v);
      if (t.index() == 1) return parseError("option " + ow.name + ": " + std::get<1>(t), usage);
      target = std::get<0>(t);
      continue;
    }
    if (source) break;
    return parseError("Invalid option `" + w + "'", usage);
  }
  if (!source) return parseError(std::string("Missing: ") + kSourceUsage, usage);
  Expression expression = std::move(*source);
  if (c.word == "run") return CommandParse{Run{std::move(expression)}, i, optionsEnded};
  if (c.word == "build")
    return CommandParse{Build{target.value_or(SystemName::Linux_X86_64), std::move(expression)}, i, optionsEnded};
  return CommandParse{Eval{std::move(expression)}, i, optionsEnded};
}

// ---- shell completion ----

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char ch : s) {
    if (ch == '\'')
      q += "'\\''";
    else
      q += ch;
  }
  return q + "'";
}

std::string completionHook(const std::string& program) {
  std::string p = shellQuote(program);
  return "_zarn()\n"
         "{\n"
         "    local CMDLINE\n"
         "    local IFS=$'\\n'\n"
         "    CMDLINE=(--bash-completion-index \"$COMP_CWORD\")\n"
         "\n"
         "    for arg in \"${COMP_WORDS[@]}\"; do\n"
         "        CMDLINE=(\"${CMDLINE[@]}\" --bash-completion-word \"$arg\")\n"
         "    done\n"
         "\n"
         "    COMPREPLY=( $(" +
         p +
         " \"${CMDLINE[@]}\") )\n"
         "}\n"
         "\n"
         "complete -o filenames -F _zarn " +
         p + "\n";
}

// The option names and command words that fit the word at `index` of `words` (words[0] is the
// program). Values have no candidates.
std::string completions(const std::vector<std::string>& words, std::size_t index) {
  const CommandDecl* command = nullptr;
  bool expectValue = false;
  bool optionsEnded = false;
  for (std::size_t k = 1; k < index && k < words.size(); ++k) {
    const std::string& w = words[k];
    if (expectValue) {
      expectValue = false;
      continue;
    }
    std::optional<OptionWord> word = readWord(w, optionsEnded);
    if (!word) continue;
    OptionWord ow = std::move(*word);
    if (ow.name.empty()) {
      if (!command) command = findCommand(w);
      continue;
    }
    if (ow.value) continue;
    if (!command)
      expectValue = names(kServer, ow.name);
    else
      expectValue = names(kExpr, ow.name) || (command->hasTarget && names(kTarget, ow.name));
  }
  if (expectValue) return "";
  std::string current = index < words.size() ? words[index] : "";
  std::vector<std::string_view> candidates;
  if (!optionsEnded && !current.empty() && current[0] == '-') {
    std::vector<const OptionDecl*> opts;
    if (!command)
      opts = {&kVersion, &kHelp, &kServer};
    else if (command->hasTarget)
      opts = {&kTarget, &kExpr, &kHelp};
    else
      opts = {&kExpr, &kHelp};
    for (const OptionDecl* o : opts)
      for (std::string_view n : {o->shortName, o->longName})
        if (!n.empty()) candidates.push_back(n);
  } else if (!command) {
    for (const CommandDecl& c : kCommands) candidates.push_back(c.word);
  }
  std::string out;
  for (std::string_view c : candidates)
    if (c.substr(0, current.size()) == current) (out += c) += "\n";
  return out;
}

std::optional<OptionsEnd> completionRequest(const std::vector<std::string>& args) {
  if (args.empty() || args[0].rfind("--bash-completion-", 0) != 0) return std::nullopt;
  if (args[0] == "--bash-completion-script") {
    if (args.size() != 2) return parseError(expectsArgument(args[0]), topUsage());
    return OptionsEnd{0, completionHook(args[1]), ""};
  }
  std::optional<std::size_t> index;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a != "--bash-completion-index" && a != "--bash-completion-word") || i + 1 >= args.size())
      return parseError("Invalid option `" + a + "'", topUsage());
    const std::string& v = args[++i];
    if (a == "--bash-completion-word") {
      words.push_back(v);
      continue;
    }
    std::size_t n = 0;
    bool digits = !v.empty() && v.size() < 10;
    for (char ch : v) {
      if (ch < '0' || ch > '9') digits = false;
      n = n * 10 + static_cast<std::size_t>(ch - '0');
    }
    if (!digits) return parseError("option --bash-completion-index: cannot parse value `" + v + "'", topUsage());
    index = n;
  }
  if (!index) return parseError("Missing: --bash-completion-index", topUsage());
  return OptionsEnd{0, completions(words, *index), ""};
}

}  // namespace

std::variant<SystemName, std::string> readTargetSystem(const std::string& word) {
  if (auto s = script::lookupSystemName(word)) return *s;
  return "cannot parse value `" + word + "'";
}

std::variant<Action, OptionsEnd> parseClientOptions(const std::vector<std::string>& args) {
  if (auto c = completionRequest(args)) return *c;
  std::optional<std::string> server;
  std::optional<ActionType> action;
  bool optionsEnded = false;
  const std::string usage = topUsage();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    std::optional<OptionWord> word = readWord(w, optionsEnded);
    if (!word) continue;
    OptionWord ow = std::move(*word);
    if (ow.name.empty()) {
      const CommandDecl* c = action ? nullptr : findCommand(w);
      if (!c) return parseError("Invalid argument `" + w + "'", usage);
      auto r = parseCommand(*c, args, i + 1, optionsEnded);
      if (r.index() == 1) return std::get<1>(std::move(r));
      CommandParse& p = std::get<0>(r);
      action = std::move(p.action);
      optionsEnded = p.optionsEnded;
      i = p.next - 1;
      continue;
    }
    if (names(kVersion, ow.name) && !ow.value) return OptionsEnd{0, std::string(kClientVersion) + "\n", ""};
    if (names(kHelp, ow.name) && !ow.value) return OptionsEnd{0, topHelp(), ""};
    if (names(kServer, ow.name) && !server) {
      std::optional<std::string> v = optionValue(ow, args, i);
      if (!v) return parseError(expectsArgument(ow.name), usage);
      server = *v;
      continue;
    }
    return parseError("Invalid option `" + w + "'", usage);
  }
  if (!action) return parseError("Missing: COMMAND", usage);
  return Action{server.value_or(realize::defaultServerHost), std::move(*action)};
}

}  // namespace zarn::client
