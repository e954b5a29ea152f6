/*
 * Follows one job by calling its look function until the job has ended, handing progress to the
 * sender on the way. The completion is sent only after that loop returns, so a send that throws
 * leaves without one.
 */
#include "src/Daemon/Reporter.hpp"

#include <thread>

#include "src/Daemon/Printable.hpp"

namespace zarn::daemon {

std::string receivedErrorLine(const std::string& text) { return printableLine("Received error : " + text + "\n"); }

std::optional<jobs::SomeException> pollLoop(const LookFn& look, const SendProgressFn& sendProgress,
                                            std::chrono::microseconds pause) {
  // The target is null unless the function holds exactly a JobLookWithEnd. A lambda wrapped around
  // one hides it, and the loop then sleeps the full pause.
  const JobLookWithEnd* withEnd = look.target<JobLookWithEnd>();
  const bool waitsForEnd = withEnd != nullptr && withEnd->endsWithin;
  for (;;) {
    std::optional<JobLook> seen;
    try {
      seen = look();
    } catch (...) {
      // The progress could not be computed this time; the build goes on.
    }
    if (seen) {
      if (auto* ended = std::get_if<JobEnded>(&*seen)) {
        if (ended->failure) putLine(receivedErrorLine(jobs::displayException(*ended->failure)));
        return ended->failure;
      }
      // Stands outside the try block, so a failed send leaves the loop while a failed look does
      // not.
      sendProgress(std::get<JobRunningNow>(*seen).progress);
    }
    if (waitsForEnd)
      withEnd->endsWithin(pause);
    else
      std::this_thread::sleep_for(pause);
  }
}

void completionReporter(const LookFn& look, const SendProgressFn& sendProgress,
                        const SendCompletedFn& sendCompleted, std::chrono::microseconds pause) {
  std::optional<jobs::SomeException> failure = pollLoop(look, sendProgress, pause);
  std::optional<std::string> text;
  if (failure) text = jobs::displayException(*failure);
  sendCompleted(text);
}

}  // namespace zarn::daemon
