// Build logs: one file per package at the log root followed by the package path and ".log",
// emptied at the start of every build of the package, and its size as the build's progress
// meter. A rendered package identifier with a ".." path component is refused before anything
// is created, opened or examined.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "codec/Exception.hpp"
#include "codec/Posix.hpp"
#include "src/Data/VORL/Plan.hpp"

namespace zarn::daemon {

// A package path that would lead out of its root.
class RefusedPackagePath : public codec::MessageException {
public:
  using codec::MessageException::MessageException;
};

// The log path of the package; raises RefusedPackagePath for a ".." component.
std::string checkedLogPath(const vorl::PackageID<vorl::SystemName>& p);

// Creates the log's directory with its parents (0777 less the umask), opens the log for
// writing, created (0666 less the umask) or truncated, and gives the owned descriptor.
// Raises RefusedPackagePath or std::system_error; nothing is opened then.
codec::Fd openBuildLog(const vorl::PackageID<vorl::SystemName>& p);

// What a build may leave in its log; past it the log ends with droppedLine.
inline constexpr std::uint64_t kDefaultMaxLogBytes = 64u << 20;

// The last line of a log whose build wrote `dropped` bytes past the first `kept`.
std::string droppedLine(std::uint64_t kept, std::uint64_t dropped);

// A log that holds at most a bound: the build writes into a pipe (input()) and a thread of the
// daemon (a pooled one, jobs/AsyncThread.hpp) copies the first maxBytes into the log file and
// counts the rest, so a build is never stopped by its log. finish() closes the input, copies
// what the pipe still holds and closes the pipe, so that a process which outlives the build
// cannot write any more; it then ends the log with droppedLine when anything was dropped.
class BoundedLog {
public:
  BoundedLog(codec::Fd file, std::uint64_t maxBytes);
  ~BoundedLog();
  BoundedLog(const BoundedLog&) = delete;
  BoundedLog& operator=(const BoundedLog&) = delete;
  // The pipe's write end (close-on-exec); finish() closes it.
  const std::shared_ptr<codec::Fd>& input() const { return input_; }
  void finish();

private:
  void copy();
  codec::Fd file_;
  std::uint64_t maxBytes_;
  std::shared_ptr<codec::Fd> input_;
  codec::Fd output_;
  codec::Fd stopRead_, stopWrite_;
  // The copier's end, which finish() waits for.
  bool copying_ = false;
  std::mutex copyMu_;
  std::condition_variable copyDone_;
  bool copied_ = false;
  std::uint64_t kept_ = 0, dropped_ = 0;
  bool lastWasNewline_ = true;
};

// Runs `use` with the write end of the package's bounded log; the log is finished when `use`
// ends, also by a failure, which then goes on.
template <class F>
auto bcWithBuildLog(const vorl::PackageID<vorl::SystemName>& p, F&& use,
                    std::uint64_t maxBytes = kDefaultMaxLogBytes) {
  BoundedLog log(openBuildLog(p), maxBytes);
  struct Finish {
    BoundedLog& log;
    ~Finish() { log.finish(); }
  } finish{log};
  return use(log.input()->get());
}

// The size in bytes of the package's log (following a symbolic link). A log that does not
// exist, or whose status cannot be read, raises std::system_error for its path.
std::int64_t bcLogSize(const vorl::PackageID<vorl::SystemName>& p);

}  // namespace zarn::daemon
