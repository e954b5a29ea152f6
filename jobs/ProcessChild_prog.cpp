// A stand-in child for the process layer's tests. The first argument picks what it does:
//   exit N         exit with status N
//   kill-self S    end itself with signal S
//   echo           copy standard input to standard output, then exit 0
//   say TEXT       write TEXT to standard output and TEXT to standard error, then exit 0
//   fds            write the numbers of its open descriptors, one a line
//   sigpipe        write "default" or "ignored": its SIGPIPE disposition
//   signals        write the dispositions of SIGUSR1, SIGUSR2 and SIGPIPE and the signals it
//                  starts with blocked, as "USR1=caught USR2=ignored PIPE=default blocked=none"
//   env NAME       write the value of NAME, or "(unset)"
//   cwd            write its working directory
//   ignore-term    ignore SIGTERM, write "ready" and wait for ever
//   sleep          write "ready" and wait for ever (SIGTERM ends it)
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  std::string arg = argc > 2 ? argv[2] : "";
  if (mode == "exit") return std::atoi(arg.c_str());
  if (mode == "kill-self") {
    ::signal(std::atoi(arg.c_str()), SIG_DFL);
    ::raise(std::atoi(arg.c_str()));
    return 100;
  }
  if (mode == "echo") {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(0, buf, sizeof buf)) > 0) {
      if (::write(1, buf, static_cast<std::size_t>(n)) != n) return 1;
    }
    return n < 0 ? 1 : 0;
  }
  if (mode == "say") {
    out(arg);
    std::fputs(arg.c_str(), stderr);
    return 0;
  }
  if (mode == "fds") {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 1;
    int own = ::dirfd(d);
    std::string list;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (std::atoi(e->d_name) == own) continue;
      list += std::string(e->d_name) + "\n";
    }
    ::closedir(d);
    out(list);
    return 0;
  }
  if (mode == "sigpipe") {
    struct sigaction sa;
    ::sigaction(SIGPIPE, nullptr, &sa);
    out(sa.sa_handler == SIG_IGN ? "ignored" : "default");
    return 0;
  }
  if (mode == "signals") {
    auto disposition = [](int sig) {
      struct sigaction sa;
      ::sigaction(sig, nullptr, &sa);
      if (sa.sa_handler == SIG_IGN) return "ignored";
      return sa.sa_handler == SIG_DFL ? "default" : "caught";
    };
    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    std::string list;
    for (int sig = 1; sig < NSIG; ++sig)
      if (::sigismember(&blocked, sig) == 1) {
        if (!list.empty()) list += ',';
        list += std::to_string(sig);
      }
    out(std::string("USR1=") + disposition(SIGUSR1) + " USR2=" + disposition(SIGUSR2) +
        " PIPE=" + disposition(SIGPIPE) + " blocked=" + (list.empty() ? "none" : list));
    return 0;
  }
  if (mode == "env") {
    const char* v = std::getenv(arg.c_str());
    out(v ? v : "(unset)");
    return 0;
  }
  if (mode == "cwd") {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return 1;
    out(buf);
    return 0;
  }
  if (mode == "ignore-term" || mode == "sleep") {
    if (mode == "ignore-term") ::signal(SIGTERM, SIG_IGN);
    out("ready");
    for (;;) ::pause();
  }
  std::fprintf(stderr, "ProcessChild: unknown mode %s\n", mode.c_str());
  return 2;
}
