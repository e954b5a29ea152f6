#include "jobs/ProcessJob.hpp"

#include <csignal>
#include <system_error>

#include "codec/Show.hpp"

namespace zarn::jobs {

void ProcessNonZeroExitCode::showsPrec(std::string& out, int prec) const {
  codec::showParen(out, prec >= 11, [&] {
    out += "ProcessNonZeroExitCode ";
    codec::showParen(out, code < 0, [&] { out += std::to_string(code); });
  });
}

namespace process_job {

namespace {
void closeShared(const Stdio& s) {
  if (s.handle && s.handle->get() > 2) s.handle->reset();
}
}  // namespace

Handle start(const ProcessSpec& spec) {
  auto p = std::make_shared<Process>(spec);
  closeShared(spec.stdinStream);
  closeShared(spec.stdoutStream);
  closeShared(spec.stderrStream);
  return p;
}

Unit wait(const Handle& p) {
  ExitStatus s = p->wait();
  if (!s.success()) throw ProcessNonZeroExitCode(s.code());
  return Unit{};
}

void terminate(const Handle& p) {
  // Only a process not yet collected is signalled.
  if (p->finished()) return;
  if (int e = p->signalOrErrno(SIGTERM)) throw std::system_error(e, std::generic_category(), "signalProcess");
}

Unit release(const Handle& p) {
  if (!p->finished()) p->signal(SIGTERM);
  // Dropping a Process whose child still runs hands the child to the shared reaper.
  Process dropped = std::move(*p);
  return Unit{};
}

}  // namespace process_job
}  // namespace zarn::jobs
