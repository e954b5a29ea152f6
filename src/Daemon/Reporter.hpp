// Progress and completion for one request: the job of the requested package is polled at once
// and then after every progress message, until it has ended; then exactly one completion is
// sent, with the failure's text when the build failed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "jobs/Job.hpp"
#include "src/Data/VORL/Packet.hpp"

namespace zarn::daemon {

// What one look at a job shows. ORDER: ended, running (as the job's own status).
struct JobEnded {
  std::optional<jobs::SomeException> failure;  // absent: it ended with a result
};
struct JobRunningNow {
  vorl::Progress progress;
};
using JobLook = std::variant<JobEnded, JobRunningNow>;

// A look at a job; it may fail (its progress is computed at the moment of the look).
using LookFn = std::function<JobLook()>;

// The look that lookAtJob makes: besides looking, it can wait a while for the job's end, so that
// the reporter's pause after a message ends as soon as the job does.
struct JobLookWithEnd {
  LookFn look;
  std::function<bool(std::chrono::microseconds)> endsWithin;
  JobLook operator()() const { return look(); }
};
using SendProgressFn = std::function<void(const vorl::Progress&)>;
using SendCompletedFn = std::function<void(const std::optional<std::string>&)>;

inline constexpr std::chrono::microseconds kPollPause{100000};

// "Received error : %s\n", with the text made printable.
std::string receivedErrorLine(const std::string& text);

// Looks at the job until it has ended, sending the progress of every look at which it still
// runs and pausing `pause` after each message (a look made by lookAtJob ends the pause early
// when the job ends, and the end is seen at once). A look that fails is skipped (the pause follows
// and the job is looked at again). A failed send ends the loop with that failure. An ended job
// with a failure writes the "Received error" line; the result is that failure.
std::optional<jobs::SomeException> pollLoop(const LookFn& look, const SendProgressFn& sendProgress,
                                            std::chrono::microseconds pause = kPollPause);

// pollLoop, then one completion: absent text for success, the failure's text otherwise.
void completionReporter(const LookFn& look, const SendProgressFn& sendProgress,
                        const SendCompletedFn& sendCompleted, std::chrono::microseconds pause = kPollPause);

// The look at a job of the job runner, its status run through `run` (the runner of the job's
// context).
template <class P, class Ctx, class R, class Run>
LookFn lookAtJob(const jobs::Job<P, Ctx, R>& job, Run run) {
  LookFn look = [job, run]() -> JobLook {
    auto status = run(job.jobStatus)();
    if (status.index() == 0) {
      const auto& outcome = *std::get<0>(status).outcome;
      if (outcome.index() == 0) return JobEnded{std::get<0>(outcome)};
      return JobEnded{std::nullopt};
    }
    return JobRunningNow{std::move(std::get<1>(status).progress)};
  };
  return JobLookWithEnd{std::move(look), job.jobEndsWithin};
}

}  // namespace zarn::daemon
