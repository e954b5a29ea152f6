// Child processes, for every part of the system that runs an outside program.
//
// A process is started directly from its argument vector (never through a shell) with
// posix_spawn. Each of its three standard streams is given: the parent's own, /dev/null, a new
// pipe whose other end the parent keeps, or an open descriptor of the caller. The child gets no
// other descriptor of the parent (everything from 3 up is closed in it, whatever its
// close-on-exec flag), no blocked signals, and SIGPIPE back at its default; the parent itself
// ignores SIGPIPE, so a child that goes away makes writes to its pipe fail with EPIPE.
//
// Waiting for a process is an interruptible wait (codec/Interrupt.hpp): a stop request sent to
// the waiting thread is raised there. `stop` ends a process: SIGTERM, then SIGKILL once the
// grace period has passed. A `Process` dropped while its child still runs hands the child to the
// one shared reaper, which sends SIGTERM, SIGKILL after the grace period and collects it in the
// background: no child is left running past its grace period or as a zombie. The reaper is a
// single thread that exists only while it has children to collect.
//
// Signals go through a process descriptor (pidfd), so a process id that the system has already
// handed to another process is never signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/Posix.hpp"

namespace zarn::jobs {

// An open file shared by whoever opened it and whoever it is handed to (a build log given to a
// child as its output). Closing it (`reset()`) is idempotent, so a handle that was already closed
// for its opener may be closed again without harm.
using FileHandle = std::shared_ptr<codec::Fd>;

// How one standard stream of a child is set up.
struct Stdio {
  enum class Kind {
    Inherit,  // the parent's own descriptor of the same number
    Null,     // /dev/null, opened for reading (input) or writing (outputs)
    Pipe,     // a new pipe; the parent's end is held by the Process
    Fd,       // the caller's open descriptor `fd`; the caller keeps it and closes it
  };
  Kind kind = Kind::Inherit;
  int fd = -1;
  // For `file`: the shared open file behind `fd`, which a process job closes once the child
  // has its copy.
  FileHandle handle;

  static Stdio inherit() { return {Kind::Inherit, -1, nullptr}; }
  static Stdio null() { return {Kind::Null, -1, nullptr}; }
  static Stdio pipe() { return {Kind::Pipe, -1, nullptr}; }
  static Stdio descriptor(int fd) { return {Kind::Fd, fd, nullptr}; }
  static Stdio file(FileHandle h) {
    int fd = h ? h->get() : -1;
    return {Kind::Fd, fd, std::move(h)};
  }
};

// The grace period between SIGTERM and SIGKILL unless a process description sets another.
inline constexpr std::chrono::milliseconds kDefaultKillGrace{2000};

// What is needed to start one process.
struct ProcessSpec {
  // A name with a slash is a path (a relative one taken from the working directory); a bare
  // name is looked up on PATH as execvp does.
  std::string program;
  // Arguments 1..n, passed unchanged; argument 0 is the program text.
  std::vector<std::string> args;
  // The directory the child starts in; none: the parent's.
  std::optional<std::string> workingDirectory;
  // The child's complete environment; none: the parent's.
  std::optional<std::vector<std::pair<std::string, std::string>>> environment;
  Stdio stdinStream = Stdio::null();
  Stdio stdoutStream = Stdio::inherit();
  Stdio stderrStream = Stdio::inherit();
  // Time between SIGTERM and SIGKILL when the process is stopped or dropped while running.
  std::chrono::milliseconds killGrace = kDefaultKillGrace;
};

// How a process ended.
struct ExitStatus {
  bool signaled = false;  // ended by a signal rather than by exiting
  int value = 0;          // the exit status (0..255), or the number of the signal
  bool success() const { return !signaled && value == 0; }
  // The exit status, or the negated signal number (a process killed by SIGKILL gives -9).
  int code() const { return signaled ? -value : value; }
  bool operator==(const ExitStatus&) const = default;
};

// One started child process. Not copyable; movable. One thread at a time may wait for it,
// stop it or use its pipes; `signal` may be called from any thread.
class Process {
public:
  // Starts the process. A program that cannot be started (missing, not executable, working
  // directory missing, no more processes) raises std::system_error with the spawn's error and
  // the program text; nothing is left open or running then.
  explicit Process(const ProcessSpec& desc);
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Closes the parent's pipe ends; a child still running is handed to the shared reaper
  // (SIGTERM now, SIGKILL after the grace period, collected). Never blocks.
  ~Process();

  pid_t pid() const { return pid_; }

  // The parent's end of a stream set up as Stdio::pipe() (the write end for standard input, the
  // read ends for the outputs), or -1 when there is none or it was closed. These ends are
  // non-blocking, so that the codec library's reads and writes (codec/Posix.hpp) wait for them
  // interruptibly: a stop reaches a thread blocked on a child that neither reads nor writes.
  int stdinPipe() const { return stdin_.get(); }
  int stdoutPipe() const { return stdout_.get(); }
  int stderrPipe() const { return stderr_.get(); }
  // Closes the parent's end of that pipe now (closing standard input tells the child that its
  // input has ended). Closing one that is not open does nothing.
  void closeStdin();
  void closeStdout();
  void closeStderr();

  // Waits until the child has exited and collects it; interruptible by a stop request (the
  // child then still runs, and is ended by `stop` or by dropping the Process). Once collected,
  // gives the same status again at once.
  ExitStatus wait();
  // The status when the child has exited (collecting it), else nothing; never blocks.
  std::optional<ExitStatus> tryWait();
  // True once the child has been collected.
  bool finished() const { return status_.has_value(); }

  // Sends the signal to the child unless it has been collected; a child that has exited but
  // not been collected yet receives nothing harmful.
  void signal(int sig);
  // The same, giving 0 or the errno of a send that failed (a child that has already gone counts
  // as sent).
  int signalOrErrno(int sig);

  // Ends the child: SIGTERM, a wait of up to the grace period, then SIGKILL, and collects it.
  // Not interruptible (it is a clean-up; its wait is bounded by the grace period and the
  // kill). Gives the child's status; a child already collected gives its status at once.
  ExitStatus stop();

private:
  void abandon();
  pid_t pid_ = -1;
  codec::Fd pidfd_;
  codec::Fd stdin_, stdout_, stderr_;
  std::chrono::milliseconds grace_ = kDefaultKillGrace;
  std::optional<ExitStatus> status_;
};

// Starts the process, waits for it interruptibly and gives its status. A stop request that
// interrupts the wait stops the child (`Process::stop`) before it travels on.
ExitStatus runProcess(const ProcessSpec& desc);

// Ignores SIGPIPE in this process (once). Starting a process does it; code that writes to a
// peer that may go away may call it before.
void ignoreSigpipe();

// The number of children that the shared reaper still has to collect, and a wait until it has
// none left and its thread has ended (for tests and orderly exits; not interruptible).
std::size_t reaperPending();
void waitReaperIdle();

}  // namespace zarn::jobs
