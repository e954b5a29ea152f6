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
// Waits interruptibly; a status other than 0 raises ProcessNonZeroExitCode.
Unit wait(const Handle& p);
// The terminate step after a failed wait: the terminate signal to a process not yet collected;
// a send that fails raises std::system_error "signalProcess".
void terminate(const Handle& p);
// Signals a process still running (ignoring a failed send) and hands it to the shared reaper.
Unit release(const Handle& p);
}  // namespace process_job

// Runs the process of `spec` to its end on the calling thread; see the top of this file.
// `onFailure` (an action of the context, result ignored) runs exactly once when the process was
// started and the run then ended in a failure, with stops held off; its own failure replaces the
// first. Stops are accepted only inside the wait: one that arrives during the start takes effect
// as the wait begins, and so still runs the terminate step and the failure action.
template <class Ctx, class F>
auto runProcessJob(const MonadAsync<Ctx>& m, F onFailure, ProcessSpec spec) {
  return m.withIORunner([onFailure, spec](auto run) {
    return IO<Unit>([onFailure, spec, run]() -> Unit {
      return detail::masked([&](MaskingState entry) -> Unit {
        process_job::Handle p = process_job::start(spec);
        try {
          withMaskingState(entry, [&] { process_job::wait(p); });
        } catch (...) {
          SomeException failure = SomeException::current();
          try {
            withMaskingState(handlerMaskFor(getMaskingState()), [&] {
              try {
                process_job::terminate(p);
              } catch (...) {
                failure = SomeException::current();  // takes the interrupting failure's place
              }
              run(onFailure)();
            });
          } catch (...) {
            process_job::release(p);
            throw;
          }
          process_job::release(p);
          failure.rethrow();
        }
        process_job::release(p);
        return Unit{};
      });
    });
  });
}

}  // namespace zarn::jobs
