// The command build of one package: its build log, the build root, value files and jail
// description, the jail run, and the install of the components it produced.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "jobs/Process.hpp"
#include "src/Realize/RealizationCommand.hpp"
#include "src/Realize/RealizationDeps.hpp"
#include "src/Realize/ServerJail.hpp"
#include "src/Realize/StoreIO.hpp"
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

// Sets the owner's read bit, clears its write bit and keeps its execute bit as it was.
void freezeEntry(const std::string& path, const struct stat& st) {
  mode_t mode = (st.st_mode & 07777 & ~S_IWUSR) | S_IRUSR;
  if (::chmod(path.c_str(), mode) != 0) throwErrno(path);
}

// Visits the tree at `path` bottom-up without following links, calling `f` on every entry that
// is not a link, a directory after its entries.
void walkBottomUp(const std::string& path, const std::function<void(const std::string&, const struct stat&)>& f) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throwErrno(path);
  if (S_ISLNK(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename().string());
    for (const auto& n : names) walkBottomUp(path + "/" + n, f);
  }
  f(path, st);
}

}  // namespace

std::string createBuildRoot(const std::string& tempDir) {
  std::string tmpl = tempDir + "/build-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throwErrno(tmpl);
  return tmpl;
}

void prepareEnvironment(const std::string& tempDir, const std::vector<ResolvedEntry>& entries,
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
        for (const auto& p : *ps) v += (v.empty() ? "" : " ") + packagePath(p);
        if (ps->size() == 1) v = packagePath(ps->front());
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
      Fd fd = createUniqueFile(tempDir, e.name + "-", path);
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
  Fd fd = createUniqueFile(tempDir, "jail-", path);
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
    walkBottomUp(staged, [](const std::string& p, const struct stat& st) {
      if (!S_ISDIR(st.st_mode)) freezeEntry(p, st);
    });
    makeDirectories(std::filesystem::path(dest).parent_path().string());
    // A component left by an interrupted install of this plan gives way to the new one.
    struct stat old;
    if (::lstat(dest.c_str(), &old) == 0) removeForcibly(dest);
    renamePath(staged, dest);
    // Directories are frozen in place: moving one needs its own write permission.
    walkBottomUp(dest, [](const std::string& p, const struct stat& st) {
      if (S_ISDIR(st.st_mode)) freezeEntry(p, st);
    });
  }
  removeForcibly(buildRoot);
}

void runJail(const jobs::ProcessSpec& spec, const std::function<void()>& onFailure) {
  jobs::Process proc(spec);
  jobs::ExitStatus st;
  try {
    st = proc.wait();
  } catch (...) {
    jobs::SomeException x = jobs::SomeException::current();
    jobs::withMaskingState(jobs::handlerMaskFor(jobs::getMaskingState()), [&] {
      proc.stop();
      onFailure();
    });
    x.rethrow();
  }
  if (!st.success()) {
    jobs::withMaskingState(jobs::handlerMaskFor(jobs::getMaskingState()), onFailure);
    throw std::runtime_error("ProcessNonZeroExitCode " + std::to_string(st.code()));
  }
}

void jailedBuildStep(const BuildScope& scope, const SetProgress& setProgress, const vorl::PlanID& planId,
                     const vorl::Plan& plan, const Package& package) {
  const auto& c = std::get<vorl::CommandBuild>(plan.planBuild);
  const DaemonBuildConfig& cfg = scope.r.config;
  std::string tempDir = cfg.bcTempDir();
  JailCommand jail = cfg.bcJailCommand;
  auto start = std::chrono::steady_clock::now();
  try {
    cfg.bcWithBuildLog(package, [&](const FileHandle& log) {
      return jobs::IO<Unit>([&, log] {
        PackageSet deps = resolveDependency([&](const vorl::PlanID& id) { return cfg.bcFetchPlan(id)(); },
                                            package.system, planId);
        auto logSize = cfg.bcLogSize;
        auto meta = plan.planMeta;
        setProgress([start, meta, logSize, package] {
          return vorl::mkMainProgress(elapsedSeconds(start), logFraction(meta, [&] { return logSize(package)(); }), "running");
        });
        Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!devNull) throwErrno("/dev/null");
        try {
          std::string root = createBuildRoot(tempDir);
          auto comps = componentList(package.system, planId, c.builderComponents);
          prepareEnvironment(tempDir, resolveEnvironmentEntries(package.system, c.builderEnv), [&](const auto& pairs) {
            JailInfo info;
            info.jailArgs = codec::StrictList<std::string>{jail.second};
            info.jailLimits = JailLimits{root, commandMemoryLimit(c.builderLimits)};
            info.jailEnv = environmentMap(comps, pairs);
            info.jailPaths = codec::StrictList<std::string>{jailPathList(deps, c.builderLimits.limitsExtraPaths)};
            writeJailDescription(tempDir, std::move(info), [&](const std::string& descPath) {
              jobs::ProcessSpec spec;
              spec.program = jail.first;
              spec.args.push_back(descPath);
              for (auto& a : commandArguments(c)) spec.args.push_back(a);
              spec.workingDirectory = root;
              spec.stdinStream = jobs::Stdio::descriptor(devNull.get());
              spec.stdoutStream = jobs::Stdio::descriptor(log->get());
              spec.stderrStream = jobs::Stdio::descriptor(log->get());
              std::string installed = packagePath(package);
              runJail(spec, [installed] { removeForcibly(installed); });
              installComponents(root, comps);
            });
          });
        } catch (...) {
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
