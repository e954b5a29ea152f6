#include "src/Realize/StoreProgram.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace zarn::realize {

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

namespace {
struct SpawnActions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

void makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throwErrno("pipe");
  readEnd = Fd(p[0]);
  writeEnd = Fd(p[1]);
}
}  // namespace

StoreProcess::StoreProcess(const std::string& program, const std::vector<std::string>& args,
                           bool pipeIn, bool pipeOut) {
  SpawnActions s;
  Fd childIn, childOut;  // the child's ends; ours stay close-on-exec
  if (pipeIn) {
    makePipe(childIn, in_);
    posix_spawn_file_actions_adddup2(&s.fa, childIn.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (pipeOut) {
    makePipe(out_, childOut);
    posix_spawn_file_actions_adddup2(&s.fa, childOut.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&s.fa, 1, "/dev/null", O_WRONLY, 0);
  }
  // The child gets SIGPIPE back at its default and no blocked signals.
  sigset_t def, none;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&s.attr, &def);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = ::posix_spawnp(&pid_, program.c_str(), &s.fa, &s.attr, argv.data(), environ);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), program);
}

int StoreProcess::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throwErrno("waitpid");
  }
  reaped_ = true;
  return status;
}

StoreProcess::~StoreProcess() {
  if (pid_ <= 0) return;
  if (!reaped_) ::kill(pid_, SIGTERM);
  in_.reset();
  out_.reset();
  if (!reaped_) {
    pid_t pid = pid_;
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

void checkExitStatus(const std::string& program, int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFEXITED(status))
    throw StoreProgramError("Store program " + program + " exited with status " +
                            std::to_string(WEXITSTATUS(status)));
  throw StoreProgramError("Store program " + program + " ended by signal " +
                          std::to_string(WTERMSIG(status)));
}

ByteBackend programByteBackend(const std::string& program, const std::string& area) {
  ByteBackend b;
  b.getBytes = [program, area](const vorl::Sha2_256& d, const std::function<void(int)>& consumer) {
    StoreProcess p(program, {area, "get", vorl::encodeBase64Text(d)}, false, true);
    consumer(p.output());
  };
  b.putBytes = [program, area](const std::function<void(const ByteBackend::ChunkWriter&,
                                                       const ByteBackend::Finish&)>& producer) {
    StoreProcess p(program, {area, "put"}, true, true);
    codec::Sha256 hash;
    ByteBackend::ChunkWriter write = [&](const codec::Bytes& chunk) {
      if (chunk.empty()) return;
      hash.update(chunk);
      writeAll(p.input(), chunk.data(), chunk.size());
    };
    ByteBackend::Finish finish = [&]() {
      p.closeInput();
      std::string answer;
      for (;;) {
        codec::Bytes c = readSome(p.output(), kReadChunk);
        if (c.empty()) break;
        answer.append(reinterpret_cast<const char*>(c.data()), c.size());
      }
      checkExitStatus(program, p.wait());
      std::optional<vorl::Sha2_256> id = vorl::sha256FromBase64Text(answer);
      if (!id) throw StoreProgramError("Process did not produce a valid hash");
      vorl::Sha2_256 sent{hash.finish()};
      if (*id != sent) throw HashMismatchError(sent, *id);
      return sent;
    };
    producer(write, finish);
  };
  return b;
}

NamedBackend programNamedBackend(const std::string& program) {
  NamedBackend n;
  n.getNamed = [program](const std::string& name, const std::function<void(int)>& consumer) {
    StoreProcess p(program, {"by-name", "get", name}, false, true);
    consumer(p.output());
  };
  n.putNamed = [program](const std::string& name,
                         const std::function<void(const ByteBackend::ChunkWriter&)>& producer) {
    StoreProcess p(program, {"by-name", "put", name}, true, false);
    producer([&](const codec::Bytes& chunk) {
      if (!chunk.empty()) writeAll(p.input(), chunk.data(), chunk.size());
    });
    p.closeInput();
    checkExitStatus(program, p.wait());
  };
  return n;
}

}  // namespace zarn::realize
