// Running one outside program to completion on the calling thread, as a step of a job.
//
// `runProcessJob` starts the process (stops held off), waits for it (stops accepted), and turns
// an exit status other than 0 into `ProcessNonZeroExitCode`. A failure that interrupts the wait
// (a job's stop, `StopJob`, above all) sends the process the terminate signal before it travels
// on; whenever the wait ends in a failure the caller's failure action runs once. Afterwards the
// process, if it has not been collected, gets the terminate signal again and is handed to the
// shared reaper (Process.hpp), which kills it once its grace period has passed and collects it;
// nobody waits for that.
//
// The standard streams given as shared files (`Stdio::file`) are closed for the daemon once the
// child has its copies, except the daemon's own standard input, output and error; closing them
// again later is harmless.
#pragma once

#include <memory>
#include <string>

#include "jobs/Async.hpp"
#include "jobs/Process.hpp"

namespace zarn::jobs {

// A process ended with a status other than 0: the exit status (1..255), or the negated number of
// the signal that ended it (a process killed by SIGKILL gives -9).
class ProcessNonZeroExitCode : public Exception {
public:
  explicit ProcessNonZeroExitCode(int code) : code(code) {}
  int code;
  // "ProcessNonZeroExitCode 2", "ProcessNonZeroExitCode (-15)"; parenthesised from precedence 11.
  void showsPrec(std::string& out, int prec) const override;
};

namespace process_job {
using Handle = std::shared_ptr<Process>;
// Starts the process and closes the daemon's copies of the shared stream files. A start that
// fails raises the spawn's std::system_error and closes nothing.
Handle start(const ProcessSpec& spec);
// Waits interruptibly. A failure that interrupts the wait first sends the terminate signal to a
// process still running (a failed send raises std::system_error "signalProcess" instead), then
// travels on. A status other than 0 raises ProcessNonZeroExitCode.
Unit wait(const Handle& p);
// Signals a process still running (ignoring a failed send) and hands it to the shared reaper.
Unit release(const Handle& p);
}  // namespace process_job

// Runs the process of `spec` to its end on the calling thread; see the top of this file.
// `onFailure` (an action of the context, result ignored) runs exactly once when the process was
// started and the wait ended in a failure, with stops held off; its own failure replaces the
// first.
template <class Ctx, class F>
auto runProcessJob(const MonadAsync<Ctx>& m, F onFailure, ProcessSpec spec) {
  auto io = m.monadIO;
  auto acquire = io.liftIO(IO<process_job::Handle>([spec] { return process_job::start(spec); }));
  auto release = [io](const process_job::Handle& p) {
    return io.liftIO(IO<Unit>([p] { return process_job::release(p); }));
  };
  auto use = [m, io, onFailure](const process_job::Handle& p) {
    return maskAsync(m, [m, io, onFailure, p](auto restore) {
      auto waited = restore(io.liftIO(IO<Unit>([p] { return process_job::wait(p); })));
      return onExceptionAsync(m, waited, onFailure);
    });
  };
  return bracketAsync(m, acquire, release, use);
}

}  // namespace zarn::jobs
