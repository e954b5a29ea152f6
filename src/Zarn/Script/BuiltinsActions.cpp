/*
 * Defines the builtins that build actions and the ones that write plans and metadata to files or
 * to the store. Applying a builtin checks its arguments against a pattern and yields an action
 * term, whose step does the work when the action is run. Most definitions therefore have two
 * layers: an outer pureAction that yields the action term, and an inner step stored inside it. The
 * file-writing action sends its bytes through one helper that swaps a finished temporary file into
 * place, and both store actions run inside catchIOError. Each definition is a local static, built
 * at first use.
 */
#include "src/Zarn/Script/BuiltinsActions.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "codec/Posix.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Realize/Client.hpp"
#include "src/Realize/ClientStore.hpp"
#include "src/Realize/StoreCodec.hpp"
#include "src/Zarn/Script/BuiltinsCommon.hpp"
#include "src/Zarn/Script/BuiltinsMeta.hpp"
#include "src/Zarn/Script/Common_Output.hpp"
#include "src/Zarn/Script/TermMemo.hpp"
#include "src/Zarn/Script/TermRender.hpp"

namespace zarn::script {

Term actionTerm(RawString description, TermAction step) {
  return plainTerm(TermNode::Action{{std::move(description), std::move(step)}});
}

Term okTerm() { return plainTerm(TermNode::Tagged{"Ok", {}}); }

std::string metaArgumentCountMessage(std::size_t got) {
  return "Wrong number of arguments for <meta> tag (expected 1, got " + std::to_string(got) + ")";
}

// For "out/p.plan" the bytes go to a file named like "out/.p.plan.XXXXXX", with the X's replaced.
// It has to be in the target's own directory, because a rename cannot cross file systems.
void writeFileReplacing(const std::string& path,
                        const std::function<void(const std::function<void(const codec::Bytes&)>&)>& write) {
  std::filesystem::path target(path);
  // A bare file name has an empty parent path, which stands for the current directory.
  std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // Does nothing for directories that exist. Directories made here remain even when a later step
  // fails.
  std::filesystem::create_directories(parent);
  std::string hidden = ".";
  hidden += target.filename().string();
  hidden += ".XXXXXX";
  std::string tmpl = (parent / hidden).string();
  // mkostemp writes the chosen name over the X's, so it needs a mutable buffer ending in a null
  // byte.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  codec::Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  // Checked before the try block: when creation failed there is no temporary file to remove.
  if (fd.get() < 0) codec::throwErrno(tmpl.c_str());
  std::string tmp(name.data());
  try {
    write([&](const codec::Bytes& b) { codec::writeAll(fd.get(), b.data(), b.size(), tmp.c_str()); });
    // The new file gets the mode an ordinary created file would have.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // mkostemp creates the file readable and writable by its owner alone. With a mask of 022 this
    // gives 0644.
    if (::fchmod(fd.get(), 0666 & ~mask) != 0) codec::throwErrno(tmp.c_str());
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on incomplete content.
    if (::fsync(fd.get()) != 0) codec::throwErrno(tmp.c_str());
    // Closed by hand rather than by the destructor, since a write error may be reported only at
    // close and must stop the rename.
    if (int e = fd.close(); e != 0) throw std::system_error(e, std::generic_category(), tmp);
    // Replaces an existing file in one step. It fails when the target is a directory, and the
    // handler then removes the temporary file.
    if (::rename(tmp.c_str(), path.c_str()) != 0) codec::throwErrno(path.c_str());
  } catch (...) {
    ::unlink(tmp.c_str());
    // The result of unlink is ignored, so the caller sees the failure that started the cleanup.
    throw;
  }
}

namespace {

// ---- combinators ----------------------------------------------------------------------------

TermPattern<std::string> textPattern() { return atomPattern<AtomPattern::StringPattern>(); }

}  // namespace

// The outer pureAction gives the value of the application, the inner one the result of each run.
// The argument is handed on as it is, without being forced.
const BuiltinDef& returnActionBuiltin() {
  static const BuiltinDef def = sharedBuiltin("returnAction", stage1(anyTerm()), [](const Term& x) {
    return pureAction(actionTerm(RawString("pure action"), pureAction(x)));
  });
  return def;
}

// The force sits in the step, so an expensive or failing term costs nothing until the action runs.
const BuiltinDef& evaluateBuiltin() {
  static const BuiltinDef def = sharedBuiltin("evaluate", stage1(anyTerm()), [](const Term& x) {
    return pureAction(actionTerm(RawString("evaluate term"), [x] { return forceTerm(x); }));
  });
  return def;
}

const BuiltinDef& printBuiltin() {
  static const BuiltinDef def = sharedBuiltin("print", stage1(textPattern()), [](const std::string& text) {
    return pureAction(actionTerm(RawString("print string"), [text] {
      writeStandardOutput(text);
      return okTerm();
    }));
  });
  return def;
}

// Each run first runs the argument, applies the function to its result and then runs what the
// application gives. With "!add 1" over "!io-return 2" the result is 3. If the function yields an
// action, that action is the result and is not run.
const BuiltinDef& mapActionBuiltin() {
  static const BuiltinDef def = sharedBuiltin(
      "mapAction", stage2(funPattern(), stage1(actionPattern())), [](const std::pair<TermFun, TermAction>& fa) {
        return pureAction(actionTerm(RawString("mapped action"), [f = fa.first, a = fa.second] { return f(a())(); }));
      });
  return def;
}

const BuiltinDef& joinActionBuiltin() {
  static const BuiltinDef def = sharedBuiltin("joinAction", stage1(actionPattern()), [](const TermAction& a) {
    // Returned directly, without an actionTerm around it: evaluating the application is what runs
    // the argument. The result is forced, so it can itself be an action ready to run.
    return TermAction([a] { return forceTerm(a()); });
  });
  return def;
}

// ---- store actions ----------------------------------------------------------------------------

namespace {

using PathArg = AtomResult<AtomPattern::PathPattern>;
using PlanArg = AtomResult<AtomPattern::PlanPattern>;
using StoredValue = Either<Either<PlanArg, MetaID>, std::vector<PlanMeta>>;

// The alternatives fix the indices that storeValueAction tests: 0 holds an atom, either a plan or
// a metadata ID, and 1 holds the arguments of a "meta" tag. The list pattern accepts any number of
// arguments; they are counted when the action runs.
const TermPattern<StoredValue>& storedValuePattern() {
  static const TermPattern<StoredValue> p = altPattern(
      altPattern(atomPattern<AtomPattern::PlanPattern>(), atomPattern<AtomPattern::MetaIDPattern>()),
      taggedPattern<std::vector<PlanMeta>>({{"meta", listPattern(metaValuePattern())}}));
  return p;
}

// Needed for stored metadata and for named entries. Writing a plan or a "meta" tag to a file does
// not come here, so it works without a configuration.
const realize::ClientStore& storeOf(const Env& env) {
  if (!env.envRealizeConfig()) throw std::logic_error("no realize configuration in the environment");
  return *env.envRealizeConfig()->rcStore;
}

// The encoder's consumer over a chunk writer.
codec::ChunkConsumer consumerOf(const std::function<void(const codec::Bytes&)>& write) {
  return realize::chunkConsumerOf(write);
}

// Writes the value to the file. Everything that can be refused is refused before the file is
// touched: a "meta" tag without exactly one argument, a stored entry that is missing, damaged or
// does not decode.
Term storeValueAction(const Env& env, const StoredValue& value, const std::string& path) {
  return catchIOError([&] {
    if (value.index() == 1) {
      const std::vector<PlanMeta>& args = std::get<1>(value);
      if (args.size() != 1) throw realize::UserError(metaArgumentCountMessage(args.size()));
      // The encoder call only builds a step; the trailing parentheses run it and push the chunks
      // to the writer.
      writeFileReplacing(path, [&](const auto& write) { vorl::encodePlanMeta(args[0], consumerOf(write))(); });
    } else if (const auto* plan = std::get_if<0>(&std::get<0>(value))) {
      writeFileReplacing(path, [&](const auto& write) { vorl::encodePlan(*plan->second, consumerOf(write))(); });
    } else {
      const MetaID& id = std::get<1>(std::get<0>(value));
      // Fetched before the file helper is called, so a failure here creates neither directories
      // nor a temporary file.
      PlanMeta meta = realize::getStoredMeta(storeOf(env), id);
      writeFileReplacing(path, [&](const auto& write) { vorl::encodePlanMeta(meta, consumerOf(write))(); });
    }
    // Success is the integer 0, unlike the "Ok" that printing and named storing give.
    return atomTerm(Atom{Atom::I{0}});
  });
}

}  // namespace

const BuiltinDef& storeBuiltin() {
  using Args = std::pair<PathArg, StoredValue>;
  // The patterns do not depend on the environment, so the stages are built once and shared; the
  // environment enters with each use of the definition.
  static const StageMaker<Args> stages = stage2(atomPattern<AtomPattern::PathPattern>(), stage1(storedValuePattern()));
  static const BuiltinDef def{RawString("builtin:store"), [](const Env& env) {
                                return stages("store", [env](const Args& a) -> TermAction {
                                  const auto& [root, components] = a.first;
                                  const auto* abs = std::get_if<PathRoot::AbsolutePath>(&root.v);
                                  // Refused when the builtin is applied: the script gets this
                                  // error in place of an action.
                                  if (!abs) return pureAction(customErrorTerm("Cannot store to a readonly path"));
                                  std::string path = vorl::renderPathFrom(abs->path, components);
                                  return pureAction(actionTerm(
                                      RawString::lazy([path] { return fillName("store at %s", path); }),
                                      [env, value = a.second, path] { return storeValueAction(env, value, path); }));
                                });
                              }};
  return def;
}

const BuiltinDef& storeNamedBuiltin() {
  using Args = std::pair<std::string, PlanMeta>;
  // The first argument is rendered to text, so the integer 42 names the entry "42".
  static const StageMaker<Args> stages = stage2(renderPattern(), stage1(metaValuePattern()));
  static const BuiltinDef def{RawString("builtin:storeNamed"), [](const Env& env) {
                                return stages("store-named", [env](const Args& a) {
                                  return pureAction(actionTerm(RawString("store named"), [env, a] {
                                    return catchIOError([&] {
                                      storeOf(env).storePutByName(a.first, [&](const realize::ChunkWriter& write) {
                                        vorl::encodePlanMeta(a.second, consumerOf(write))();
                                      });
                                      return okTerm();
                                    });
                                  }));
                                });
                              }};
  return def;
}

}  // namespace zarn::script
