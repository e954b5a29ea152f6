/*
 * Turns paths, plans and texts into identifiers of trees kept in the environment's store, and
 * offers this to scripts as two functions. A path goes through resolveSourcePath, which first
 * installs the package when the path lies in one, and ends in storeSourceTree, where the tree is
 * encoded into the store's writer as it is read. A plan is split by componentDeps into its
 * components, and sourcePathBuiltin then calls itself on each of them as a path. Trees and answers
 * outlast a call through the store and the source-ID cache, both reached through the environment.
 */
#include "src/Zarn/Script/BuiltinsSource.hpp"

#include <set>
#include <vector>
#include <utility>

#include "codec/GetTRun.hpp"
#include "src/Data/VORL/PlanCodec.hpp"
#include "src/Data/VORL/SourceTreeCodec.hpp"
#include "src/Data/VORL/SourceTreeRead.hpp"
#include "src/Realize/ClientStore.hpp"
#include "src/Realize/System.hpp"
#include "src/Zarn/Script/BuiltinsCommon.hpp"
#include "src/Zarn/Script/BuiltinsImport.hpp"
#include "src/Zarn/Script/Common_Once.hpp"
#include "src/Zarn/Script/TermRunner.hpp"

namespace zarn::script {

namespace {

// Precondition of everything here that stores a tree: the environment carries a realize
// configuration. Its absence is raised as std::logic_error, not returned to the script as an error
// term.
const realize::RealizeConfig& configOf(const Env& env) {
  if (!env.envRealizeConfig()) throw std::logic_error("no realize configuration in the environment");
  return *env.envRealizeConfig();
}

// Whether the store's tree area still holds the tree; a store that cannot tell counts as not.
bool storeHoldsTree(const realize::ClientStore& store, const SourceID& id) {
  try {
    // Getting this far is the whole answer: the consumer above ignores its argument, so nothing of
    // the tree is looked at.
    store.backend().getBytes(realize::StoreArea::Tree, id.digest, [](int) {});
    return true;
  } catch (const CyclicEvaluation&) {
    // Handlers are tried in order, so these two rethrows have to stay above the std::exception
    // one. A failure of the evaluation itself must end it and not pass for a missing tree, which
    // would start an install.
    throw;
  } catch (const EvaluationTooDeep&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

// Gathers the encoder's many small pieces (every header and name is one) into blocks of up to
// kBlock bytes before they reach the store, which writes and hashes each piece it is handed.
// A piece of at least kShared bytes (file contents, mostly) passes on as it is, sharing its
// bytes, after the block gathered before it.
class BlockWriter {
public:
  static constexpr std::size_t kBlock = 65536;
  static constexpr std::size_t kShared = 4096;
  // Only a reference to the writer is kept, so a BlockWriter must not outlive the callback that
  // was handed it.
  explicit BlockWriter(const realize::ChunkWriter& out) : out_(out) { buf_.reserve(kBlock); }
  void write(const codec::Bytes& piece) {
    // Flushing before the new piece is taken keeps the bytes in order. With 65000 bytes held, a
    // piece of 600 would make 65600, over kBlock, so the 65000 go out first and the 600 start the
    // next block; a piece of 5000 also pushes out what is held and then passes on by itself. The
    // buffer thus stays within its reserved size.
    if (piece.size() >= kShared || buf_.size() + piece.size() > kBlock) flush();
    if (piece.size() >= kShared) {
      out_(piece);
    } else {
      buf_.insert(buf_.end(), piece.begin(), piece.end());
    }
  }
  // The owner has to call this after the last piece, because no destructor does it. An empty
  // buffer hands nothing on, so a call right after a large piece is harmless.
  void flush() {
    if (buf_.empty()) return;
    out_(codec::Bytes::copy(buf_.data(), buf_.size()));
    buf_.clear();
  }

private:
  const realize::ChunkWriter& out_;
  std::vector<std::uint8_t> buf_;
};

}  // namespace

SourceID storeSourceTree(const Env& env, const std::vector<std::string>& components, const std::string& base) {
  std::string path = vorl::renderPathFrom(base, components);
  return configOf(env).rcStore->storeTree.assocPut([&path](const realize::ChunkWriter& write) {
    BlockWriter blocks(write);
    vorl::SourceTreeEncoder encoder([&blocks](const codec::Bytes& piece) { blocks.write(piece); });
    vorl::readSourceTreeText(path, encoder);
    // Sends the tail that never filled a block. Without it a tree of small files under 64 KiB
    // would reach the store with no bytes at all.
    blocks.flush();
  });
}

SourceID resolveSourcePath(const Env& env, const PathRoot& root, const std::vector<std::string>& components) {
  PackageID<SystemName> package;
  if (const auto* a = std::get_if<PathRoot::AbsolutePath>(&root.v)) {
    return storeSourceTree(env, components, a->path);
  } else if (const auto* c = std::get_if<PathRoot::ComponentRoot>(&root.v)) {
    package = vorl::mkPackageIDCon(SystemName::AnySystem, c->component.plan, c->component.name);
  } else {
    package = std::get<PathRoot::PackageRoot>(root.v).package;
  }
  // The install comes first because the package directory is read straight afterwards; if it
  // throws, nothing is read or stored.
  auto installAndRead = [&] {
    installPackage(env, package);
    return storeSourceTree(env, components, realize::packagePath(package));
  };
  // The cache is keyed by the package alone, so it answers only for the package's whole tree.
  if (!components.empty()) return installAndRead();
  const realize::ClientStore& store = *configOf(env).rcStore;
  return env.envWithSourceIDCache().value.with<SourceID>([&](const SourceIDCache& cache) {
    // The install and the read run inside the cache's operation, so an exception leaves it without
    // a new cache to hand back. A hit returns the cache unchanged.
    auto hit = cache.find(package);
    if (hit != cache.end() && storeHoldsTree(store, hit->second)) return std::pair(hit->second, cache);
    SourceID id = installAndRead();
    SourceIDCache next = cache;
    // The package may already have an entry whose tree the store has lost; a plain insert would
    // keep that old identifier.
    next.insert_or_assign(package, id);
    return std::pair(id, std::move(next));
  });
}

std::map<std::string, std::vector<vorl::PackageRef>> componentDeps(const Env& env, const vorl::Build& build) {
  const vorl::Build* current = &build;
  // Declared outside the loop because current points into it from the second round on.
  vorl::Plan linked;
  std::set<ComponentID> passed;
  for (;;) {
    std::map<std::string, std::vector<vorl::PackageRef>> out;
    if (const auto* cmd = std::get_if<vorl::CommandBuild>(current)) {
      for (const auto& [component, names] : cmd->builderComponents) {
        // Creates the entry even when no name below contributes, so a component without
        // dependencies still appears, with an empty list.
        std::vector<vorl::PackageRef>& deps = out[component];
        for (const std::string& n : names) {
          auto e = cmd->builderEnv.find(n);
          // Names without a variable in the build's environment, plain values and dependencies of
          // another type than TargetDep are passed over. Packages are appended as they come,
          // duplicates included.
          if (e == cmd->builderEnv.end()) continue;
          const auto* d = std::get_if<vorl::Dependencies>(&e->second);
          if (d && d->depType == vorl::DepType::TargetDep) deps.insert(deps.end(), d->depPackages.begin(), d->depPackages.end());
        }
      }
      return out;
    }
    if (const auto* src = std::get_if<vorl::SourceBuild>(current)) {
      for (const auto& [component, entry] : src->sourceComponents) out[component] = entry.second;
      return out;
    }
    const ComponentID& link = std::get<vorl::IndirectBuild>(*current).indirectComponent;
    PackageID<SystemName> p = vorl::mkPackageIDCon(SystemName::AnySystem, link.plan, link.name);
    // Checked before the install, so a cycle costs no further session. For A to B to A, the first
    // two rounds insert A and B, and the third finds A present and throws.
    if (!passed.insert(link).second)
      throw IndirectBuildCycle("indirect builds lead back to the component " + vorl::packageIdToPath(p));
    installPackage(env, p);
    // After the first round link refers into linked, so this assignment ends its use; p was built
    // from it beforehand.
    linked = codec::runGetTFile(realize::packagePath(p), vorl::planValueDecoder());
    current = &linked.planBuild;
  }
}

namespace {

Term packageTerm(const PackageID<MetaSystemName>& p) { return atomTerm(Atom{Atom::Out{mkOutShowing(p)}}); }

// Keeps the shape of the reference: the default package becomes the default term, and each system
// with a package of its own keeps a term of its own.
Term perSystemPackageTerm(const vorl::PackageRef& d) {
  DefaultMap<SystemName, Term> values{packageTerm(d.defaultMapVal), {}};
  for (const auto& [system, p] : d.defaultMapMap) values.defaultMapMap.emplace(system, packageTerm(p));
  return plainTerm(TermNode::PerSystem{std::move(values)});
}

Term sourceTerm(const SourceID& id) { return atomTerm(Atom{Atom::P{id}}); }

// Stores the tree of one data file holding the text's bytes (none for the empty text).
SourceID storeTextTree(const Env& env, const std::string& text) {
  return configOf(env).rcStore->storeTree.assocPut([&text](const realize::ChunkWriter& write) {
    // Writes to the store directly, without a BlockWriter, so there is no flush to remember here.
    vorl::SourceTreeEncoder encoder(write);
    vorl::traverseSourceTree(
        vorl::SourceTree(vorl::SourceFile{vorl::SourcePerm::Data, text.empty() ? codec::LazyBytes()
                                                                               : codec::LazyBytes::fromChunk(codec::Bytes::copy(text))}),
        encoder);
  });
}

using PlanOrPath = Either<AtomResult<AtomPattern::PlanPattern>, AtomResult<AtomPattern::PathPattern>>;

const TermPattern<PlanOrPath>& sourcePathPattern() {
  // Whichever alternative fails, the script sees this one message instead of the mismatch of the
  // last pattern tried.
  static const TermPattern<PlanOrPath> p = withErrorPattern(
      altPattern(atomPattern<AtomPattern::PlanPattern>(), atomPattern<AtomPattern::PathPattern>()),
      TermError{0, {}, ErrorShape{ErrorShape::CustomError{"Expected path or plan"}}});
  return p;
}

}  // namespace

Term sourcePathBuiltin(const Env& env, const Term& argument) {
  // Index 0 of the result is the mismatch, which is returned as an error term and not thrown.
  // Failures to read or install, by contrast, leave this function as exceptions.
  MatchResult<PlanOrPath> r = matchPattern(sourcePathPattern(), argument)();
  if (r.index() == 0) return errorTerm(std::get<0>(std::move(r)));
  const PlanOrPath& m = std::get<1>(r);
  if (m.index() == 1) {
    const auto& [root, components] = std::get<1>(m);
    return sourceTerm(resolveSourcePath(env, root, components));
  }
  const auto& [planId, plan] = std::get<0>(m);
  std::map<std::string, std::vector<vorl::PackageRef>> deps = componentDeps(env, plan->planBuild);
  std::map<std::string, Term> result;
  for (const auto& [k, ds] : deps) {
    // A component atom matches the path alternative with no components below it, so the call goes
    // one level deep and takes the cached road of resolveSourcePath. The map makes the components
    // resolve in name order.
    Term component = atomTerm(Atom{Atom::PlComponent{{vorl::mkComponentIDCon(planId, k), plan}}});
    Term source = sourcePathBuiltin(env, component);
    std::vector<Term> packages;
    packages.reserve(ds.size());
    for (const vorl::PackageRef& d : ds) packages.push_back(perSystemPackageTerm(d));
    result.emplace(k, plainTerm(TermNode::Dict{{{"component", source},
                                                {"deps", plainTerm(TermNode::List{std::move(packages)})}}}));
  }
  return plainTerm(TermNode::Dict{std::move(result)});
}

const BuiltinDef& sourcePathBuiltinDef() {
  static const BuiltinDef def{RawString("builtin:source"), [](const Env& env) {
                                // The environment and the argument are captured by value because
                                // the action runs later, when it is called; until then nothing is
                                // installed or read.
                                return builtinFunction(RawString("<!source>"), [env](const Term& arg) -> TermAction {
                                  return [env, arg] { return sourcePathBuiltin(env, arg); };
                                });
                              }};
  return def;
}

const BuiltinDef& sourceTextBuiltinDef() {
  static const BuiltinDef def{RawString("builtin:sourceText"), [](const Env& env) {
                                auto [label, fn] = builtin1<std::string>(
                                    atomPattern<AtomPattern::StringPattern>(), "source-text",
                                    [env](const std::string& text) -> TermAction {
                                      // Copies the text into the action, which may run after the
                                      // matched string is gone.
                                      return [env, text] { return sourceTerm(storeTextTree(env, text)); };
                                    });
                                return builtinFunction(std::move(label), std::move(fn));
                              }};
  return def;
}

}  // namespace zarn::script
