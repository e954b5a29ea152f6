// The program store: every operation runs the store program, an outside program chosen by the
// user, and talks to it over pipes. The program is started directly (never through a shell)
// with the arguments
//   content get:  <area> get <id text>     standard input /dev/null, output read by the store
//   content put:  <area> put               input fed the encoding, output the id text
//   named get:    by-name get <name>       standard input /dev/null
//   named put:    by-name put <name>       standard output /dev/null
// and inherits standard error, the working directory and the environment. A put hashes the
// bytes it sends and refuses an answer that is not their id; a put whose program exits with a
// non-zero status fails. A program still running when its operation ends is sent SIGTERM and
// reaped in the background.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "src/Realize/Store.hpp"

namespace zarn::realize {

// One run of a store program.
class StoreProcess {
public:
  // Starts program (looked up on PATH when it has no slash) with args. Its standard input is a
  // pipe from this process when pipeIn, else /dev/null; likewise its standard output. A program
  // that cannot be started raises std::system_error.
  StoreProcess(const std::string& program, const std::vector<std::string>& args, bool pipeIn,
               bool pipeOut);
  StoreProcess(const StoreProcess&) = delete;
  StoreProcess& operator=(const StoreProcess&) = delete;
  // Ends the program if it still runs (SIGTERM), closes the pipes and reaps it in the background.
  ~StoreProcess();

  int input() const { return in_.get(); }
  int output() const { return out_.get(); }
  void closeInput() { in_.reset(); }
  // Waits for the program to exit; returns its wait status.
  int wait();

private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  Fd in_, out_;
};

// Fails with StoreProgramError unless the wait status is a normal exit with status 0.
void checkExitStatus(const std::string& program, int status);

ByteBackend programByteBackend(const std::string& program, const std::string& area);
NamedBackend programNamedBackend(const std::string& program);

// Ignores SIGPIPE in this process (once), so that a store program that goes away makes writes
// fail with EPIPE instead of killing the client.
void ignoreSigpipe();

// The store whose areas and named entries live behind the store program. Starts nothing.
template <class Codecs, class Ctx>
Store<Ctx, Codecs> programStore(const jobs::MonadAsync<Ctx>& m, const std::string& program) {
  ignoreSigpipe();
  return Store<Ctx, Codecs>(m, programByteBackend(program, "plan"), programByteBackend(program, "tree"),
                            programByteBackend(program, "meta"), programNamedBackend(program));
}

}  // namespace zarn::realize
