// zarn-daemon: the build daemon's entry. Ignores SIGPIPE (a client that has gone is a failed
// write), sets the file-creation mask to 022, turns an interrupt from the terminal into the
// acceptor's failure, and reports a failure of start-up on standard error with exit status 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "codec/Exception.hpp"
#include "src/Daemon/ServiceStack.hpp"
#include "src/Daemon/Session.hpp"

namespace {

int interruptPipe[2] = {-1, -1};

extern "C" void onInterrupt(int) {
  char c = 1;
  ssize_t ignored = ::write(interruptPipe[1], &c, 1);
  (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::umask(022);
  if (::pipe2(interruptPipe, O_CLOEXEC) == 0) {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
  }
  try {
    zarn::daemon::daemonMain(argc, argv, interruptPipe[0], zarn::daemon::daemonRealizeEntry());
  } catch (...) {
    std::string text;
    zarn::codec::showsException(text, 0, std::current_exception());
    std::fflush(stdout);
    std::fprintf(stderr, "zarn-daemon: %s\n", text.c_str());
    return 1;
  }
}
