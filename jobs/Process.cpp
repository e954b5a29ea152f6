#include "jobs/Process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "codec/Interrupt.hpp"

extern char** environ;

namespace zarn::jobs {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throwCode(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

// The status that waitid reports for a collected child.
ExitStatus statusOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{false, info.si_status};
  return ExitStatus{true, info.si_status};
}

// Collects the child behind the process descriptor when it has exited.
std::optional<ExitStatus> collect(int pidfd) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      throwCode(errno, "waitid");
    }
    if (info.si_pid == 0) return std::nullopt;
    return statusOf(info);
  }
}

// Waits, not interruptibly, until the descriptor is readable or the deadline has passed.
// Gives whether it became readable. No deadline: waits as long as it takes.
bool pollUntil(int fd, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      throwCode(errno, "poll");
    }
    if (r > 0) return true;
    if (deadline && Clock::now() >= *deadline) return false;
  }
}

// The C library's declarations of these two lack C linkage here; the system calls are direct.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void sendSignal(int pidfd, int sig) {
  if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
}

// ---- The shared reaper -------------------------------------------------------------------------

// Children whose Process was dropped while they ran. One thread polls their process descriptors,
// sends SIGKILL to each whose grace period has passed and collects each that has exited; it
// ends as soon as the list is empty and is started again by the next child handed over.
class Reaper {
public:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) throwCode(errno, "eventfd");
  }

  // Takes over the process descriptor of a child still running. When this fails (no thread
  // can be started), the descriptor is left with the caller.
  void adopt(codec::Fd& pidfd, Clock::time_point killAt) {
    std::lock_guard<std::mutex> l(mu_);
    children_.reserve(children_.size() + 1);
    if (!running_) {
      if (thread_.joinable()) thread_.join();  // a finished loop: it has cleared running_
      thread_ = std::thread([this] { loop(); });
      running_ = true;
    } else {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }
    children_.push_back(Child{std::move(pidfd), killAt, false});
  }

  std::size_t pending() {
    std::lock_guard<std::mutex> l(mu_);
    return children_.size();
  }

  void waitIdle() {
    std::unique_lock<std::mutex> l(mu_);
    idle_.wait(l, [this] { return !running_; });
    if (thread_.joinable()) thread_.join();
  }

private:
  struct Child {
    codec::Fd pidfd;
    Clock::time_point killAt;
    bool killed;
  };

  void loop() {
    std::vector<pollfd> polls;
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard<std::mutex> l(mu_);
        Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < children_.size();) {
          Child& c = children_[i];
          std::optional<ExitStatus> s;
          try {
            s = collect(c.pidfd.get());
          } catch (const std::system_error&) {
            s = ExitStatus{};  // not ours to collect any more: forget it
          }
          if (s) {
            children_[i] = std::move(children_.back());
            children_.pop_back();
            continue;
          }
          if (!c.killed && now >= c.killAt) {
            sendSignal(c.pidfd.get(), SIGKILL);
            c.killed = true;
          }
          if (!c.killed) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(c.killAt - now).count();
            int ms = static_cast<int>(std::min<long long>(std::max<long long>(left, 1), 1 << 30));
            if (timeout < 0 || ms < timeout) timeout = ms;
          }
          ++i;
        }
        if (children_.empty()) {
          running_ = false;
          idle_.notify_all();
          return;
        }
        polls.clear();
        polls.push_back(pollfd{wake_.get(), POLLIN, 0});
        for (const Child& c : children_) polls.push_back(pollfd{c.pidfd.get(), POLLIN, 0});
      }
      // The descriptors stay open while polled: only this thread closes them.
      if (::poll(polls.data(), polls.size(), timeout) > 0 && polls[0].revents != 0) {
        std::uint64_t v;
        while (::read(wake_.get(), &v, sizeof v) > 0) {
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable idle_;
  std::vector<Child> children_;
  bool running_ = false;
  std::thread thread_;
  codec::Fd wake_;
};

// Made once and never destroyed, so that a child handed over during exit is still collected.
Reaper& reaper() {
  static Reaper* r = new Reaper;
  return *r;
}

// ---- Starting ------------------------------------------------------------------------------------

// How one of the child's standard streams is set up: a descriptor copied there, /dev/null opened
// there, or (neither) the parent's own left in place.
struct StreamSetup {
  int source = -1;
  bool null = false;
};

struct SpawnSetup {
  StreamSetup streams[3];
  // The child's ends of its streams, open in the parent until the spawn has returned.
  std::vector<codec::Fd> childEnds;
  // Keeps a close-on-exec copy numbered 3 or above, so that no dup2 into 0..2 overwrites a
  // source that another stream still needs.
  int keepAbove2(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) throwCode(errno, "fcntl");
    childEnds.emplace_back(copy);
    return copy;
  }
};

void check(int rc, const char* what) {
  if (rc != 0) throwCode(rc, what);
}

// Sets up the child's stream `target` (0, 1 or 2); a pipe's parent end goes to `parentEnd`.
void setUpStream(SpawnSetup& s, const Stdio& io, int target, codec::Fd& parentEnd) {
  switch (io.kind) {
    case Stdio::Kind::Inherit:
      return;
    case Stdio::Kind::Null:
      s.streams[target].null = true;
      return;
    case Stdio::Kind::Pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) throwCode(errno, "pipe");
      int childEnd = target == 0 ? p[0] : p[1];
      parentEnd = codec::Fd(target == 0 ? p[1] : p[0]);
      s.childEnds.emplace_back(childEnd);
      // Only the parent's end: the child gets an ordinary blocking stream.
      if (::fcntl(parentEnd.get(), F_SETFL, O_NONBLOCK) != 0) throwCode(errno, "fcntl");
      if (childEnd < 3) childEnd = s.keepAbove2(childEnd);
      s.streams[target].source = childEnd;
      return;
    }
    case Stdio::Kind::Fd: {
      if (io.fd < 0) throwCode(EBADF, "standard stream descriptor");
      s.streams[target].source = s.keepAbove2(io.fd);
      return;
    }
  }
}

// Everything the child does between its start and the new program, made ready in the parent:
// the child shares the parent's memory until then, so it only makes system calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const StreamSetup* streams;
  const char* workingDirectory;  // none: the parent's
  volatile int error = 0;        // why the child could not start the program
};

// The child's side: its signal handlers and mask, its streams, other descriptors and directory,
// then the program; at a failure it leaves the reason in the plan and exits with 127.
[[noreturn]] void runChild(ChildPlan& plan) {
  // A handler of the parent's would run on the parent's memory: every caught signal goes back to
  // its default, and so does SIGPIPE, which the parent ignores. Other ignored signals stay so, as
  // they do through exec. (The C library's own signals are not the caller's to change; they
  // stay blocked until the exec, which resets them.)
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    const bool caught = old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN;
    if (!caught && !(sig == SIGPIPE && old.sa_handler == SIG_IGN)) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  auto fail = [&plan] {
    plan.error = errno;
    ::_exit(127);
  };
  for (int target = 0; target < 3; ++target) {
    const StreamSetup& s = plan.streams[target];
    if (s.null) {
      int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) fail();
      if (fd != target) {
        if (::dup2(fd, target) < 0) fail();
        ::close(fd);
      }
    } else if (s.source >= 0 && ::dup2(s.source, target) < 0) {
      fail();
    }
  }
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    // A kernel without close_range: every number up to the limit of descriptors.
    struct rlimit lim {};
    if (errno != ENOSYS || ::getrlimit(RLIMIT_NOFILE, &lim) != 0) fail();
    for (rlim_t fd = 3; fd < lim.rlim_cur && fd < (rlim_t{1} << 20); ++fd) ::close(static_cast<int>(fd));
  }
  if (plan.workingDirectory && ::chdir(plan.workingDirectory) != 0) fail();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail();
  ::_exit(127);
}

// Starts the program of the plan at its path and gives the child's id once the program runs in
// it, or the error (as a system error code) for which it could not. The child borrows this
// process's memory until then (vfork), so nothing is copied; every signal stays blocked in the
// calling thread meanwhile, so that no handler runs in the child before it has reset them.
pid_t startAt(ChildPlan& plan, int& error) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::vfork();
  if (pid == 0) runChild(plan);
  error = pid < 0 ? errno : plan.error;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid > 0 && error != 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return error != 0 ? -1 : pid;
}

// Starts a bare program name looked up on PATH through the C library's spawn, which searches as
// execvp does: the streams of the setup, no other descriptors, the directory, SIGPIPE at its
// default and no blocked signals.
int spawnSearched(pid_t& pid, const std::string& program, const SpawnSetup& s, const char* dir, char* const* argv,
                  char* const* env) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  struct Destroy {
    posix_spawn_file_actions_t& a;
    posix_spawnattr_t& b;
    ~Destroy() {
      posix_spawn_file_actions_destroy(&a);
      posix_spawnattr_destroy(&b);
    }
  } destroy{actions, attr};
  for (int target = 0; target < 3; ++target) {
    const StreamSetup& st = s.streams[target];
    if (st.null)
      check(posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0),
            "posix_spawn_file_actions_addopen");
    else if (st.source >= 0)
      check(posix_spawn_file_actions_adddup2(&actions, st.source, target), "posix_spawn_file_actions_adddup2");
  }
  check(posix_spawn_file_actions_addclosefrom_np(&actions, 3), "posix_spawn_file_actions_addclosefrom_np");
  if (dir) check(posix_spawn_file_actions_addchdir_np(&actions, dir), "posix_spawn_file_actions_addchdir_np");
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  check(posix_spawnattr_setsigdefault(&attr, &defaults), "posix_spawnattr_setsigdefault");
  check(posix_spawnattr_setsigmask(&attr, &none), "posix_spawnattr_setsigmask");
  check(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK), "posix_spawnattr_setflags");
  return ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, env);
}

}  // namespace

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Process::Process(const ProcessSpec& desc) : grace_(desc.killGrace) {
  ignoreSigpipe();
  {
    SpawnSetup s;
    setUpStream(s, desc.stdinStream, 0, stdin_);
    setUpStream(s, desc.stdoutStream, 1, stdout_);
    setUpStream(s, desc.stderrStream, 2, stderr_);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(desc.program.c_str()));
    for (const std::string& a : desc.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    std::vector<char*> envp;
    char** env = environ;
    if (desc.environment) {
      for (const auto& [name, value] : *desc.environment) envText.push_back(name + "=" + value);
      for (std::string& e : envText) envp.push_back(e.data());
      envp.push_back(nullptr);
      env = envp.data();
    }
    const char* dir = desc.workingDirectory ? desc.workingDirectory->c_str() : nullptr;
    int rc = 0;
    if (desc.program.find('/') == std::string::npos) {
      rc = spawnSearched(pid_, desc.program, s, dir, argv.data(), env);
    } else {
      ChildPlan plan{desc.program.c_str(), argv.data(), env, s.streams, dir};
      pid_ = startAt(plan, rc);
    }
    if (rc != 0) {
      pid_ = -1;
      throwCode(rc, desc.program);
    }
  }  // the child's ends are closed here
  int pidfd = openPidfd(pid_);
  if (pidfd < 0) {
    int e = errno;
    // Not collected yet, so the id is still this child's.
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    throwCode(e, "pidfd_open");
  }
  pidfd_ = codec::Fd(pidfd);
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      grace_(o.grace_),
      status_(std::exchange(o.status_, std::nullopt)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    abandon();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    grace_ = o.grace_;
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Process::~Process() { abandon(); }

void Process::abandon() {
  bool running = pidfd_ && !status_;
  if (running) {
    try {
      running = !tryWait();
    } catch (const std::system_error&) {
      running = false;
    }
  }
  if (running) sendSignal(pidfd_.get(), SIGTERM);
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (running) {
    try {
      reaper().adopt(pidfd_, Clock::now() + grace_);
      return;
    } catch (...) {
      // No reaper: end the child here rather than leave it.
      sendSignal(pidfd_.get(), SIGKILL);
      siginfo_t info;
      while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0 && errno == EINTR) {
      }
    }
  }
  pidfd_.reset();
}

void Process::closeStdin() { stdin_.reset(); }
void Process::closeStdout() { stdout_.reset(); }
void Process::closeStderr() { stderr_.reset(); }

std::optional<ExitStatus> Process::tryWait() {
  if (status_ || !pidfd_) return status_;
  status_ = collect(pidfd_.get());
  return status_;
}

ExitStatus Process::wait() {
  for (;;) {
    if (auto s = tryWait()) return *s;
    if (!pidfd_) throwCode(ECHILD, "wait");
    codec::waitFd(pidfd_.get(), POLLIN);
  }
}

void Process::signal(int sig) { sendSignal(pidfd_.get(), sig); }

int Process::signalOrErrno(int sig) {
  if (status_) return 0;
  if (!pidfd_) return EBADF;
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0 || errno == ESRCH) return 0;
  return errno;
}

ExitStatus Process::stop() {
  if (auto s = tryWait()) return *s;
  if (!pidfd_) throwCode(ECHILD, "stop");
  sendSignal(pidfd_.get(), SIGTERM);
  if (!pollUntil(pidfd_.get(), Clock::now() + grace_)) sendSignal(pidfd_.get(), SIGKILL);
  for (;;) {
    if (auto s = tryWait()) return *s;
    pollUntil(pidfd_.get(), std::nullopt);
  }
}

ExitStatus runProcess(const ProcessSpec& desc) {
  Process p(desc);
  try {
    return p.wait();
  } catch (...) {
    p.stop();
    throw;
  }
}

std::size_t reaperPending() { return reaper().pending(); }
void waitReaperIdle() { reaper().waitIdle(); }

}  // namespace zarn::jobs
