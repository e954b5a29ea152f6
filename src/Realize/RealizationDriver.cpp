// The realization driver: a request's plan, key and job; the installed check; dependency builds;
// the source and indirect builds.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "codec/GetTRun.hpp"
#include "jobs/Async.hpp"
#include "src/Data/VORL/SourceTreeWrite.hpp"
#include "src/Realize/RealizationDeps.hpp"
#include "src/Realize/RealizationSteps.hpp"
#include "src/Realize/ServerDirs.hpp"
#include "src/Realize/StoreIO.hpp"
#include "src/Realize/System.hpp"

namespace zarn::realize {

namespace {

template <class A>
auto runIn(const Realizer& r, const A& action) {
  return runDaemonBuild(r.table, r.config, action);
}

// Runs f with stop requests held back (interruptible waits still take them).
template <class F>
auto masked(F&& f) {
  return jobs::detail::masked([&](jobs::MaskingState) { return f(); });
}

// The job that builds the prepared package, or finds it installed; its status queries run the
// progress cell's action.
RealizeJob acquirePrepared(const BuildScope& scope, const Package& package, const PreparedBuild& prep,
                           RequestProgress cell, std::function<bool()> installed) {
  using Cfg = DaemonBuildConfig;
  using Table = RealizeJobTable;
  RealizeCtx::Action<vorl::Progress> progress = [cell](const Table&) {
    return BuildCtx::Action<vorl::Progress>(
        [cell](const Cfg&) { return cell.poll(jobs::IOContext::MonadIO{}); });
  };
  // The job's chain is made once and shared by the layers of its action, which are copied as
  // they pass through the job table: on a long chain of packages each copy of the whole chain
  // would cost as much as the chain is long.
  auto built = std::make_shared<std::vector<std::pair<BuildKey, Package>>>();
  built->reserve(scope.chain.size() + 1);
  *built = scope.chain;
  built->emplace_back(prep.key, package);
  std::shared_ptr<const std::vector<std::pair<BuildKey, Package>>> chain = std::move(built);
  auto action = prep.action;
  RealizeCtx::Action<Unit> job = [chain, action, installed](const Table& t) {
    return BuildCtx::Action<Unit>([chain, action, installed, t](const Cfg& c) {
      return jobs::IO<Unit>([chain, action, installed, t, c] {
        if (!installed()) action(BuildScope{Realizer{c, t}, *chain});
        return Unit{};
      });
    });
  };
  return acquireRealizeJob(scope.r, prep.key, std::move(progress), std::move(job));
}

void releaseKey(const Realizer& r, const BuildKey& key) { releaseRealizeJob(r, key, cleaningUpProgress); }

// Which job waits for which, across all requests: a job that would wait for one that already
// waits for it, directly or through others, would wait for ever.
class WaitGraph {
public:
  // Records that `from` waits for `to`; raises DependencyCycle (naming the two packages) when
  // `to` already waits for `from`.
  void add(const BuildKey& from, const Package& fromPackage, const BuildKey& to, const Package& toPackage) {
    std::lock_guard<std::mutex> l(mu_);
    if (reaches(to, from)) throw DependencyCycle({fromPackage, toPackage, fromPackage});
    edges_[from].insert(to);
  }
  void remove(const BuildKey& from, const BuildKey& to) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = edges_.find(from);
    if (it == edges_.end()) return;
    if (auto e = it->second.find(to); e != it->second.end()) it->second.erase(e);
    if (it->second.empty()) edges_.erase(it);
  }

private:
  bool reaches(const BuildKey& start, const BuildKey& goal) const {
    std::vector<BuildKey> todo{start};
    std::set<BuildKey> seen;
    while (!todo.empty()) {
      BuildKey k = todo.back();
      todo.pop_back();
      if (k == goal) return true;
      if (!seen.insert(k).second) continue;
      if (auto it = edges_.find(k); it != edges_.end()) todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
    return false;
  }
  std::mutex mu_;
  std::map<BuildKey, std::multiset<BuildKey>> edges_;
};

WaitGraph& waitGraph() {
  static WaitGraph g;
  return g;
}

struct Prepared {
  PreparedBuild build;
  RequestProgress cell;
  std::function<bool()> installed;
};

// Steps 1 to 3 of a request: the plan, its names, the progress cell and the preparation.
Prepared prepareRequest(const BuildScope& scope, const Package& package) {
  vorl::Plan plan = scope.r.config.bcFetchPlan(package.plan)();
  checkPlanNames(plan, package.name);
  RequestProgress cell(jobs::ioMonadAsync.monadIO.pure(initializingProgress));
  SetProgress set = [cell](ProgressAction a) { cell.set(std::move(a)); };
  PreparedBuild build = buildPackage(set, package.plan, plan, package.name, package.system);
  for (const auto& [key, pkg] : scope.chain) {
    if (key != build.key) continue;
    std::vector<Package> loop;
    bool on = false;
    for (const auto& [k, p] : scope.chain) {
      on = on || k == build.key;
      if (on) loop.push_back(p);
    }
    loop.push_back(package);
    throw DependencyCycle(std::move(loop));
  }
  // A command build counts as installed only with every component of its plan in place.
  std::vector<std::string> paths;
  if (const auto* c = std::get_if<vorl::CommandBuild>(&plan.planBuild)) {
    for (const auto& kv : componentList(package.system, package.plan, c->builderComponents)) paths.push_back(kv.second);
  } else {
    paths.push_back(packagePath(package));
  }
  auto installed = [paths] {
    for (const auto& p : paths)
      if (!isInstalledPath(p)) return false;
    return true;
  };
  return Prepared{std::move(build), std::move(cell), installed};
}


// Acquires the prepared job for a build (its scope's own job waits for it); the wait is
// recorded first, so a wait that would close a cycle fails instead.
RealizeJob acquireFor(const BuildScope& scope, const Package& package, const Prepared& p) {
  if (scope.chain.empty()) return acquirePrepared(scope, package, p.build, p.cell, p.installed);
  const auto& [self, selfPackage] = scope.chain.back();
  waitGraph().add(self, selfPackage, p.build.key, package);
  try {
    return acquirePrepared(scope, package, p.build, p.cell, p.installed);
  } catch (...) {
    waitGraph().remove(self, p.build.key);
    throw;
  }
}

// Gives the job up and forgets the wait for it.
void releaseFor(const BuildScope& scope, const BuildKey& key) {
  releaseKey(scope.r, key);
  if (!scope.chain.empty()) waitGraph().remove(scope.chain.back().first, key);
}

}  // namespace

bool isInstalledPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  int err = errno;
  if (err != ENOENT && err != ENOTDIR && err != ELOOP) throwErrno(path);
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {

// Lists the entries of the open directory `fd` but "." and "..", each with whether it is a
// directory (not following a link), reading the kernel's records straight into `buf`. False at
// a failure.
bool listEntries(int fd, std::vector<char>& buf, std::vector<std::pair<std::string, bool>>& entries) {
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf.data() + at);
      at += e->d_reclen;
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      bool sub = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        sub = S_ISDIR(st.st_mode);
      }
      entries.emplace_back(name, sub);
    }
  }
}

// Removes the entry `name` of the directory `parent`, a directory when `isDirectory`, and
// everything below it, in one walk of open directories: each directory gets its owner's rights
// back before it is read, and its entries go before it does. `buf` holds a listing's records
// (each directory is listed whole before any entry goes, so one buffer serves the whole walk).
// False, with part of the tree perhaps gone, at the first failure or below kMaxDepth levels,
// where the caller's slower removal takes over.
bool removeTreeAt(int parent, const char* name, bool isDirectory, int depth, std::vector<char>& buf) {
  constexpr int kMaxDepth = 64;
  if (!isDirectory) return ::unlinkat(parent, name, 0) == 0;
  if (depth >= kMaxDepth) return false;
  // An empty directory, as the package root's skeleton that a jail run leaves in a build root
  // is, goes at once: its removal needs rights on its parent only, and one that still holds
  // entries refuses.
  if (::unlinkat(parent, name, AT_REMOVEDIR) == 0) return true;
  if (::fchmodat(parent, name, 0700, 0) != 0) return false;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // The entries are listed before any goes, so the listing never runs over removed ones.
  std::vector<std::pair<std::string, bool>> entries;
  bool ok = listEntries(fd, buf, entries);
  for (const auto& [entry, sub] : entries)
    if (ok) ok = removeTreeAt(fd, entry.c_str(), sub, depth + 1, buf);
  ::close(fd);
  return ok && ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

}  // namespace

void removeForcibly(const std::string& path) {
  namespace fs = std::filesystem;
  // A directory, the common case, goes in one walk; what that leaves, on a failure, goes the way
  // below, which reports it.
  struct stat top {};
  if (::lstat(path.c_str(), &top) == 0 && S_ISDIR(top.st_mode)) {
    std::vector<char> buf(32 * 1024);
    if (removeTreeAt(AT_FDCWD, path.c_str(), true, 0, buf)) return;
  }
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return;
  if (fs::is_directory(st)) {
    // Every directory below gets its owner's rights back, so its entries can go.
    ::chmod(path.c_str(), 0700);
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::none);
         it != fs::recursive_directory_iterator(); ++it)
      if (it->is_directory() && !it->is_symlink()) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path);
}

void renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  int err = errno;
  std::string what = "rename " + from + " to " + to;
  if (err == EXDEV) what += " (they lie on different file systems; the temporary directory must be on the package root's)";
  throw std::system_error(err, std::generic_category(), what);
}

const DaemonStack<Unit>& realizeStack() {
  static const DaemonStack<Unit> s = makeDaemonStack<Unit>();
  return s;
}

RealizeJob acquireRealizeJob(const Realizer& r, const BuildKey& key, RealizeCtx::Action<vorl::Progress> progress,
                             RealizeCtx::Action<Unit> work) {
  return runIn(r, jobs::acquireJob(realizeStack().jobs, key, std::move(progress), std::move(work)));
}

void releaseRealizeJob(const Realizer& r, const BuildKey& key, const vorl::Progress& teardown) {
  runIn(r, jobs::releaseJob(realizeStack().jobs, key, teardown));
}

// ---- The driver --------------------------------------------------------------------------------

void realizeWithin(const BuildScope& scope, const Package& package, const std::function<void(const RealizeJob&)>& useJob) {
  Prepared p = prepareRequest(scope, package);
  // The use of the job and its release are arranged before a stop can arrive.
  jobs::detail::masked([&](jobs::MaskingState entry) {
    RealizeJob job = acquireFor(scope, package, p);
    try {
      jobs::withMaskingState(entry, [&] { useJob(job); });
    } catch (...) {
      jobs::SomeException x = jobs::SomeException::current();
      jobs::withMaskingState(jobs::handlerMaskFor(jobs::getMaskingState()), [&] { releaseFor(scope, p.build.key); });
      x.rethrow();
    }
    releaseFor(scope, p.build.key);
    return 0;
  });
}

void realizePackage(const Realizer& r, const Package& package, const std::function<void(const RealizeJob&)>& useJob) {
  realizeWithin(BuildScope{r, {}}, package, useJob);
}

RealizeStatus realizeJobStatus(const Realizer& r, const RealizeJob& job) { return runIn(r, job.jobStatus); }

void awaitRealizeJob(const Realizer& r, const RealizeJob& job) { runIn(r, job.jobWait); }

void withDependencies(const BuildScope& scope, const SetProgress& setProgress, const std::vector<Package>& deps) {
  struct Held {
    BuildKey key;
    RealizeJob job;
    Package package;
  };
  auto held = std::make_shared<std::vector<Held>>();
  auto releaseAll = [&] {
    for (auto it = held->rbegin(); it != held->rend(); ++it) releaseFor(scope, it->key);
    held->clear();
  };
  try {
    for (const auto& d : deps) {
      Prepared p = prepareRequest(scope, d);
      masked([&] {
        RealizeJob j = acquireFor(scope, d, p);
        held->push_back(Held{p.build.key, j, d});
        return 0;
      });
    }
    std::vector<std::pair<Package, RealizeJob>> polled;
    for (const auto& h : *held) polled.emplace_back(h.package, h.job);
    auto stage = dependencyStageProgress(realizeStack().jobs.async, std::move(polled));
    Realizer r = scope.r;
    setProgress([r, stage] { return runIn(r, stage); });
    for (const auto& h : *held) awaitRealizeJob(scope.r, h.job);
    setProgress(jobs::ioMonadAsync.monadIO.pure(idleProgress));
  } catch (...) {
    jobs::SomeException x = jobs::SomeException::current();
    jobs::withMaskingState(jobs::handlerMaskFor(jobs::getMaskingState()), releaseAll);
    x.rethrow();
  }
  masked([&] {
    releaseAll();
    return 0;
  });
}

// ---- Source builds -----------------------------------------------------------------------------

namespace {

void sourceBuild(const BuildScope& scope, const SetProgress& setProgress, const vorl::PlanID& planId,
                 const vorl::SourceBuild& build, const Package& package) {
  auto it = build.sourceComponents.find(package.name);
  if (it == build.sourceComponents.end()) throwMissingComponent(planId.digest, package.name, build.sourceComponents);
  std::vector<Package> deps;
  for (const auto& e : it->second.second) deps.push_back(resolveForSystem(package.system, e));
  withDependencies(scope, setProgress, deps);
  Clock start = readClock();
  const vorl::SourceID& source = vorl::lookupDefaultMap(package.system, it->second.first);
  std::string target = packagePath(package);
  // The tree is written beside its installed path, sealed as it goes, and renamed there once its
  // digest matched: a rename within one directory needs no write permission on a moved directory,
  // so the tree reaches its path already read-only and a stop at any point leaves the path either
  // absent or complete. The staging path is named after the package (one job builds a package at
  // a time), so what an interrupted daemon left there goes with the next build.
  std::string staging = directoryPartOf(target) + "/.unpack-" +
                        vorl::encodeBase64Text(vorl::sha256Of(std::string_view(target).substr(directoryPartOf(target).size() + 1)));
  removeForcibly(staging);
  try {
    auto writer = std::make_shared<vorl::SourceTreeWriter>(vorl::sourceTreeWriterAt(staging));
    SourceFetch fetch = scope.r.config.bcFetchSource(source, writer)();
    std::int64_t total = fetch.total;
    auto done = fetch.done;
    setProgress([start, total, done] {
      std::int64_t n = done();
      // A transfer of unknown size reports no fraction rather than 0 / 0.
      if (total == 0) return vorl::mkMainProgress(elapsedSince(start), std::nullopt, "unpacking");
      return unpackingProgress(elapsedSince(start), n, total);
    });
    try {
      fetch.completion();
      if (!writer->finished()) throw std::runtime_error("source tree ended early");
      renamePath(staging, target);
    } catch (...) {
      throw RealizeException(SourceException{jobs::SomeException::current()});
    }
  } catch (...) {
    jobs::SomeException x = jobs::SomeException::current();
    jobs::withMaskingState(jobs::handlerMaskFor(jobs::getMaskingState()), [&] { removeForcibly(staging); });
    x.rethrow();
  }
}

void indirectBuild(const BuildScope& scope, const vorl::ComponentID& ref, const Package& package) {
  Package generator = vorl::componentPackageID(ref, vorl::SystemName::AnySystem);
  createDirectoryFor(packagePath(generator));
  realizeWithin(scope, generator, [&](const RealizeJob& j) { awaitRealizeJob(scope.r, j); });
  auto [storedId, stored] = codec::runGetTFile(packagePath(generator), storedPlanDecoder());
  scope.r.config.bcRememberPlan({storedId, stored})();
  Package generated{package.system, storedId, package.name};
  realizeWithin(scope, generated, [&](const RealizeJob& j) { awaitRealizeJob(scope.r, j); });
  std::string link = packagePath(package), target = packagePath(generated);
  if (::symlink(target.c_str(), link.c_str()) != 0) throwErrno(link);
}

}  // namespace

PreparedBuild buildPackage(SetProgress setProgress, const vorl::PlanID& planId, const vorl::Plan& plan,
                           const std::string& name, vorl::SystemName system) {
  Package package{system, planId, name};
  createDirectoryFor(packagePath(package));
  if (const auto* c = std::get_if<vorl::CommandBuild>(&plan.planBuild)) {
    if (!c->builderComponents.count(name)) throwMissingComponent(planId.digest, name, c->builderComponents);
    // The action is copied as it passes through the job table; the plan it builds is shared.
    auto shared = std::make_shared<const vorl::Plan>(plan);
    return PreparedBuild{CommandBuildKey(vorl::BuildID<vorl::SystemName>{system, planId}),
                         [setProgress, planId, shared, package](const BuildScope& scope) {
                           const auto& cb = std::get<vorl::CommandBuild>(shared->planBuild);
                           withDependencies(scope, setProgress,
                                            requiredPackages(cb.builderPath, resolveEnvironmentEntries(package.system, cb.builderEnv)));
                           jailedBuildStep(scope, setProgress, planId, *shared, package);
                         }};
  }
  if (const auto* s = std::get_if<vorl::SourceBuild>(&plan.planBuild)) {
    return PreparedBuild{ComponentBuildKey(package), [setProgress, planId, build = *s, package](const BuildScope& sc) {
                           sourceBuild(sc, setProgress, planId, build, package);
                         }};
  }
  auto ref = std::get<vorl::IndirectBuild>(plan.planBuild).indirectComponent;
  return PreparedBuild{ComponentBuildKey(package), [ref, package](const BuildScope& sc) {
                         indirectBuild(sc, ref, package);
                       }};
}

}  // namespace zarn::realize
