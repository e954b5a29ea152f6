// The command build of one package: its build log, the build root, value files and jail
// description, the jail run, and the install of the components it produced.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "jobs/ProcessJob.hpp"
#include "src/Data/VORL/HashUtils.hpp"
#include "src/Realize/RealizationCommand.hpp"
#include "src/Realize/RealizationDeps.hpp"
#include "src/Realize/ServerJail.hpp"
#include "src/Realize/StoreIO.hpp"
#include "src/Realize/ServerDirs.hpp"
#include "src/Realize/ServerProgress.hpp"
#include "src/Realize/System.hpp"

namespace zarn::realize {

namespace {

// A new file "<dir>/<prefix>XXXXXX" with mode 0600, open for writing.
Fd createUniqueFile(const std::string& dir, const std::string& prefix, std::string& path) {
  std::string tmpl = dir + "/" + prefix + "XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throwErrno(tmpl);
  path = tmpl;
  return Fd(fd);
}

// Raises ExtraPathInPackageRoot for an extra path that is the package root, lies in it or
// holds it (compared as text, component by component).
void checkExtraPaths(const std::vector<std::string>& extra) {
  std::string root = packageRoot();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  auto within = [](const std::string& path, const std::string& prefix) {
    std::string p = prefix;
    while (!p.empty() && p.back() == '/') p.pop_back();
    return path.compare(0, p.size(), p) == 0 && (path.size() == p.size() || path[p.size()] == '/');
  };
  for (const auto& path : extra)
    if (within(path, root) || within(root, path)) throw ExtraPathInPackageRoot(path);
}

// Whether the entry at `path` is a directory (not following a link).
bool isDirectoryEntry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throwErrno(path);
  return S_ISDIR(st.st_mode);
}

}  // namespace

std::string createBuildRoot(const std::string& tempDir) {
  std::string tmpl = tempDir + "/" + kBuildDirPrefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throwErrno(tmpl);
  return tmpl;
}

void prepareEnvironment(const std::string& dir, const std::vector<ResolvedEntry>& entries,
                        const std::function<void(const std::vector<std::pair<std::string, std::string>>&)>& body) {
  std::vector<std::string> files;
  auto removeFiles = [&] {
    for (auto it = files.rbegin(); it != files.rend(); ++it) ::unlink(it->c_str());
  };
  try {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& e : entries) {
      if (const auto* ps = std::get_if<std::vector<Package>>(&e.value)) {
        std::string v;
        for (std::size_t i = 0; i < ps->size(); ++i) {
          if (i) v += ' ';
          v += packagePath((*ps)[i]);
        }
        pairs.emplace_back(e.name, v);
        continue;
      }
      const auto& s = std::get<vorl::EnvString>(e.value);
      if (!s.envStringIsFile) {
        pairs.emplace_back(e.name, s.envStringText);
        continue;
      }
      checkPathComponent(e.name);
      std::string path;
      Fd fd = createUniqueFile(dir, e.name + "-", path);
      files.push_back(path);
      writeAll(fd.get(), reinterpret_cast<const std::uint8_t*>(s.envStringText.data()), s.envStringText.size(), path.c_str());
      if (int err = fd.close(); err != 0) throw std::system_error(err, std::generic_category(), path);
      pairs.emplace_back(e.name, path);
    }
    body(pairs);
  } catch (...) {
    removeFiles();
    throw;
  }
  removeFiles();
}

void writeJailDescription(const std::string& tempDir, JailInfo info, const std::function<void(const std::string&)>& body) {
  std::string path;
  Fd fd = createUniqueFile(tempDir, kJailFilePrefix, path);
  auto drop = [&] {
    fd.reset();
    ::unlink(path.c_str());
  };
  try {
    info.jailFileName = std::filesystem::path(path).filename().string();
    writeJailInfo(fd.get(), path, info);
    body(path);
  } catch (...) {
    drop();
    throw;
  }
  drop();
}

void installComponents(const std::string& buildRoot, const std::vector<std::pair<std::string, std::string>>& components) {
  // Nothing moves unless the command produced every component.
  for (const auto& [name, dest] : components) {
    std::string staged = buildRoot + dest;
    struct stat st;
    if (::lstat(staged.c_str(), &st) != 0) throwErrno(staged);
  }
  for (const auto& [name, dest] : components) {
    std::string staged = buildRoot + dest;
    // Everything but a directory component's own top is frozen where it was made, in one walk
    // that reaches a directory after everything in it; the directories below the top do not move.
    walkDirectoryRepairPermissions<void>([&staged](bool link, const std::string& p) {
      if (!link && (p != staged || !isDirectoryEntry(p))) makeReadOnly(false, p);
    }, staged);
    createDirectoryFor(dest);
    // The component is parked beside its install path and frozen there, then renamed into place:
    // moving a directory to another parent needs its own write permission, a rename within one
    // does not. So the install path appears only complete, and a stop at any point leaves at
    // most the parked copy, which the next install of the component removes.
    std::string parent = directoryPartOf(dest);
    std::string parked = parent + "/.install-" +
                         vorl::encodeBase64Text(vorl::sha256Of(std::string_view(dest).substr(parent.size() + 1)));
    struct stat old;
    if (::lstat(parked.c_str(), &old) == 0) removeForcibly(parked);
    renamePath(staged, parked);
    if (isDirectoryEntry(parked)) makeReadOnly(false, parked);
    // A component left by an interrupted install of this plan gives way to the new one.
    if (::lstat(dest.c_str(), &old) == 0) removeForcibly(dest);
    renamePath(parked, dest);
  }
  removeForcibly(buildRoot);
}

void jailedBuildStep(const BuildScope& scope, const SetProgress& setProgress, const vorl::PlanID& planId,
                     const vorl::Plan& plan, const Package& package) {
  const auto& c = std::get<vorl::CommandBuild>(plan.planBuild);
  const DaemonBuildConfig& cfg = scope.r.config;
  std::string tempDir = cfg.bcTempDir();
  JailCommand jail = cfg.bcJailCommand;
  Clock start = readClock();
  try {
    cfg.bcWithBuildLog(package, [&](const FileHandle& log) {
      return jobs::IO<Unit>([&, log] {
        PackageSet deps = sharedWalkSteps().dependency([&](const vorl::PlanID& id) { return cfg.bcFetchPlan(id)(); },
                                                       package.system, c);
        auto running = runningStageProgress(realizeStack().buildOps, package, plan.planMeta, start);
        setProgress([running, cfg] { return running(cfg)(); });
        auto devNull = std::make_shared<Fd>(::open(kJailStdin, O_RDONLY | O_CLOEXEC));
        if (!*devNull) throwErrno(kJailStdin);
        std::string root;
        try {
          // The jail shows of the package root only the dependencies, which lead its list of
          // paths; an extra path there would look like one of them.
          checkExtraPaths(c.builderLimits.limitsExtraPaths);
          root = createBuildRoot(tempDir);
          auto comps = componentList(package.system, planId, c.builderComponents);
          // The value files lie in the build root: the jail shows the command that directory
          // and nothing else of the temporary directory.
          prepareEnvironment(root, resolveEnvironmentEntries(package.system, c.builderEnv), [&](const auto& pairs) {
            JailInfo info;
            info.jailArgs = codec::StrictList<std::string>{jail.second};
            info.jailLimits = JailLimits{root, commandMemoryLimit(c.builderLimits)};
            info.jailEnv = environmentMap(comps, pairs);
            info.jailPaths = codec::StrictList<std::string>{jailPathList(deps, c.builderLimits.limitsExtraPaths)};
            writeJailDescription(tempDir, std::move(info), [&](const std::string& descPath) {
              jobs::ProcessSpec procDesc;
              procDesc.program = jail.first;
              procDesc.args.push_back(descPath);
              for (auto& a : commandArguments(c)) procDesc.args.push_back(a);
              procDesc.workingDirectory = root;
              procDesc.stdinStream = jobs::Stdio::file(devNull);
              procDesc.stdoutStream = jobs::Stdio::file(log);
              procDesc.stderrStream = jobs::Stdio::file(log);
              std::string installed = packagePath(package);
              jobs::IO<Unit> removeInstalledPath = [installed] {
                removeForcibly(installed);
                return Unit{};
              };
              jobs::runProcessJob(jobs::ioMonadAsync, removeInstalledPath, procDesc)();
              installComponents(root, comps);
            });
          });
        } catch (...) {
          // The root stays for a look at what the build left, within the bound of all such roots.
          if (!root.empty()) keepFailedRoot(tempDir, root);
          throwJobError(jobs::SomeException::current());
        }
        return Unit{};
      });
    })();
  } catch (...) {
    throw WithinPackage(package, jobs::SomeException::current());
  }
}

}  // namespace zarn::realize
