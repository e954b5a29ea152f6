// The daemon's binding of the realization: each request's build context and the shared job
// table go to `realizePackage`, and the requested package's job is followed by the reporter
// through its status in the job layer.
#pragma once

#include "src/Daemon/Reporter.hpp"
#include "src/Daemon/Session.hpp"
#include "src/Realize/Realization.hpp"

namespace zarn::daemon {

inline RealizeEntry daemonRealizeEntry() {
  return [](const realize::Realizer& r, const realize::Package& p, const std::function<void(const LookFn&)>& report) {
    realize::realizePackage(r, p, [&](const realize::RealizeJob& job) {
      report(lookAtJob(job, [r](const auto& action) { return action(r.table)(r.config); }));
    });
  };
}

}  // namespace zarn::daemon
