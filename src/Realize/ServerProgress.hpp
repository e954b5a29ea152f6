// What a package's job reports while it builds: the stage values of its progress, the progress
// actions of the stages that compute numbers, and the expected size of a build log as a plan's
// metadata gives it. Also the fixed names of a command build's step.
//
// Each job has one current progress action in a `ProgressCell`, which the build replaces as it
// moves from stage to stage; a poll of the job reads the cell once and runs what it finds, on
// the polling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "jobs/Job.hpp"
#include "src/Data/VORL/Packet.hpp"
#include "src/Data/VORL/Plan.hpp"
#include "src/Realize/ServerBuild.hpp"
#include "src/Realize/ServerDirs.hpp"

namespace zarn::realize {

// The fixed values, created once: both numbers absent and the stage text.
extern const vorl::Progress initializingProgress;  // "initializing"
extern const vorl::Progress idleProgress;          // "idle"
extern const vorl::Progress cleaningUpProgress;    // "cleaning up": a job's teardown

// The fixed names of a command build's step: the jail process's standard input, the name
// prefix of its build directory and of its jail description file.
inline constexpr const char* kJailStdin = "/dev/null";
inline constexpr const char* kBuildDirPrefix = "build";
inline constexpr const char* kJailFilePrefix = "jail-";

// The expected final size in bytes of the package's build log: the number n of metadata shaped
// exactly { "build-info": { "log-size": n } } (other keys ignored); nothing for any other shape.
std::optional<std::int64_t> expectedLogSize(const vorl::PlanMeta& meta);

// Seconds since the stage began, the fraction done / total (in floating point, so 0 / 0 is not a
// number), "unpacking".
vorl::Progress unpackingProgress(double seconds, std::int64_t done, std::int64_t total);
// Seconds since the step began, the fraction when one is known, "running".
vorl::Progress runningProgress(double seconds, std::optional<double> fraction);

// The current progress action of one job. Replacing it is one atomic write, a poll one atomic
// read; no lock is held while the action runs. Copies share the one cell.
template <class Ctx>
class ProgressCell {
public:
  using Action = typename Ctx::template Action<vorl::Progress>;

  explicit ProgressCell(Action initial) : cell_(std::make_shared<Slot>()) { set(std::move(initial)); }

  void set(Action a) const { cell_->current.store(std::make_shared<const Action>(std::move(a))); }

  // The job's progress action: reads the cell once per run and runs the action found there.
  Action poll(const typename Ctx::MonadIO& io) const {
    auto cell = cell_;
    auto read = io.liftIO(jobs::IO<std::shared_ptr<const Action>>([cell] { return cell->current.load(); }));
    return io.bind(read, [](const std::shared_ptr<const Action>& a) { return *a; });
  }

private:
  struct Slot {
    std::atomic<std::shared_ptr<const Action>> current;
  };
  std::shared_ptr<Slot> cell_;
};

// The "running" stage: at every run, the seconds since `start` and, when the metadata gives an
// expected log size n, the fraction (log size / n) in plain floating point (the log's size is
// not read otherwise).
template <class Ctx>
typename Ctx::template Action<vorl::Progress> runningStageProgress(const MonadBuild<Ctx>& mb, const PackageId& pkg,
                                                                   const vorl::PlanMeta& meta, Clock start) {
  auto io = mb.monad;
  auto seconds = elapsedSinceIn(io, start);
  std::optional<std::int64_t> expected = expectedLogSize(meta);
  if (!expected) {
    return io.bind(seconds, [io](double s) { return io.pure(runningProgress(s, std::nullopt)); });
  }
  auto size = mb.getLogSize(pkg);
  double n = static_cast<double>(*expected);
  return io.bind(seconds, [io, size, n](double s) {
    return io.bind(size, [io, s, n](std::int64_t bytes) {
      return io.pure(runningProgress(s, static_cast<double>(bytes) / n));
    });
  });
}

// The "unpacking" stage: at every run, the done count from the source fetch's reader, then the
// seconds since `start`.
template <class MonadIO>
auto unpackingStageProgress(const MonadIO& io, const SourceFetch& fetch, Clock start) {
  jobs::IO<std::int64_t> done = fetch.done;
  std::int64_t total = fetch.total;
  return io.liftIO(jobs::IO<vorl::Progress>([done, total, start] {
    std::int64_t d = done();
    return unpackingProgress(elapsedSince(start), d, total);
  }));
}

namespace progress_detail {
// The dependencies met so far in the report being made on this thread, each with whether it
// still ran: the outermost dependency stage of a poll opens the walk, the stages that its
// dependencies' progress runs (on the same thread) share it, and it ends with that stage.
struct ReportWalk {
  std::map<PackageId, bool> running;
};
inline thread_local ReportWalk* currentReportWalk = nullptr;
}  // namespace progress_detail

// The dependency stage: at every run, polls each dependency's job in the list's order and
// reports the ones still running with their progress (an empty list once all have ended).
// Within one report a dependency is polled and shown in full once, where the depth-first walk
// meets it first; where it comes again (a dependency shared by several packages) it shows, if it
// still runs, as waiting with nothing below it, which the client skips as already shown. The
// report thus grows with the dependency graph and not with the number of its paths.
template <class Ctx, class R>
auto dependencyStageProgress(const jobs::MonadAsync<Ctx>& m,
                             std::vector<std::pair<PackageId, jobs::Job<vorl::Progress, Ctx, R>>> deps) {
  auto shared = std::make_shared<const decltype(deps)>(std::move(deps));
  return m.withIORunner([shared](auto run) {
    return jobs::IO<vorl::Progress>([shared, run] {
      using progress_detail::currentReportWalk;
      std::optional<progress_detail::ReportWalk> own;
      struct Opened {
        bool outermost;
        ~Opened() {
          if (outermost) currentReportWalk = nullptr;
        }
      } opened{currentReportWalk == nullptr};
      if (opened.outermost) currentReportWalk = &own.emplace();
      auto& met = currentReportWalk->running;
      vorl::BuildingDeps::Entries running;
      for (const auto& [pkg, job] : *shared) {
        auto [at, first] = met.emplace(pkg, true);
        if (!first) {
          if (at->second) running.emplace_back(pkg, vorl::mkBuildingDeps({}));
          continue;
        }
        auto status = run(job.jobStatus)();
        auto* r = std::get_if<1>(&status);
        at->second = r != nullptr;
        if (r) running.emplace_back(pkg, std::move(r->progress));
      }
      return vorl::mkBuildingDeps(std::move(running));
    });
  });
}

}  // namespace zarn::realize
