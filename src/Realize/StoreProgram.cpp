/*
 * Serves the store's reads and writes by starting the store program once per operation and talking
 * to it over pipes. For a read the consumer gets the program's output pipe; for a write the
 * caller's chunks go to its input, and closing that input marks the end. Content puts also hash
 * what they send and compare it with the id the program prints, while named puts rely on the exit
 * status alone.
 */
#include "src/Realize/StoreProgram.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <vector>

#include "jobs/Process.hpp"

namespace zarn::realize {

namespace {

// One run of the store program with the given arguments and streams.
jobs::Process startProgram(const std::string& program, std::vector<std::string> args, bool pipeIn, bool pipeOut) {
  jobs::ProcessSpec desc;
  desc.program = program;
  desc.args = std::move(args);
  desc.stdinStream = pipeIn ? jobs::Stdio::pipe() : jobs::Stdio::null();
  desc.stdoutStream = pipeOut ? jobs::Stdio::pipe() : jobs::Stdio::null();
  desc.stderrStream = jobs::Stdio::inherit();
  return jobs::Process(desc);
}

// Waits for the program; fails with StoreProgramError unless it exited with status 0.
void checkExit(const std::string& program, jobs::Process& p) {
  // The program's input must be closed before this wait: one that reads to the end of its input
  // would not exit otherwise.
  jobs::ExitStatus s = p.wait();
  if (s.success()) return;
  if (!s.signaled)
    throw StoreProgramError("Store program " + program + " exited with status " + std::to_string(s.value));
  throw StoreProgramError("Store program " + program + " ended by signal " + std::to_string(s.value));
}

void writeChunk(jobs::Process& p, const codec::Bytes& chunk) {
  if (!chunk.empty()) writeAll(p.stdinPipe(), chunk.data(), chunk.size(), "write to the store program");
}

// The answer to a put: what the program prints up to its first line end or the end of its
// output, whichever comes first. More than kMaxPutAnswer bytes without either fails.
std::string readPutAnswer(const std::string& program, int fd) {
  std::string answer;
  std::uint8_t buf[kMaxPutAnswer + 1];
  // Each read asks for at most 65 bytes less what is held, so 64 bytes followed by a line end or
  // the end of output pass, and a 65th other byte fails.
  while (answer.size() <= kMaxPutAnswer) {
    std::size_t n = codec::readSome(fd, buf, kMaxPutAnswer + 1 - answer.size(), "read from the store program");
    if (n == 0) return answer;
    const char* text = reinterpret_cast<const char*>(buf);
    const char* end = std::find(text, text + n, '\n');
    answer.append(text, end);
    if (end != text + n) return answer;
  }
  throw StoreProgramError("Store program " + program + " answered a put with more than " +
                          std::to_string(kMaxPutAnswer) + " bytes and no line end");
}

class ProgramBackend final : public ByteBackend {
public:
  explicit ProgramBackend(std::string program) : program_(std::move(program)) {}

  void getBytes(StoreArea area, const vorl::Sha2_256& d, const Consumer& consumer) const override {
    programGetBytes(program_, areaWord(area), d, consumer);
  }
  void putBytes(StoreArea area, const Producer& producer) const override {
    programPutBytes(program_, areaWord(area), producer);
  }
  void getNamed(const std::string& name, const Consumer& consumer) const override {
    jobs::Process p = startProgram(program_, {"by-name", "get", name}, false, true);
    // The exit status of a get is not looked at; the consumer has just the stream to go by.
    consumer(p.stdoutPipe());
  }
  void putNamed(const std::string& name, const ValueWriter& write) const override {
    jobs::Process p = startProgram(program_, {"by-name", "put", name}, true, false);
    write([&](const codec::Bytes& chunk) { writeChunk(p, chunk); });
    p.closeStdin();
    checkExit(program_, p);
  }

private:
  std::string program_;
};

}  // namespace

void programGetBytes(const std::string& program, const std::string& area, const vorl::Sha2_256& d,
                     const ByteBackend::Consumer& consumer) {
  jobs::Process p = startProgram(program, {area, "get", vorl::encodeBase64Text(d)}, false, true);
  consumer(p.stdoutPipe());
}

void programPutBytes(const std::string& program, const std::string& area, const ByteBackend::Producer& producer) {
  jobs::Process p = startProgram(program, {area, "put"}, true, true);
  codec::Sha256 hash;
  ChunkWriter write = [&](const codec::Bytes& chunk) {
    if (chunk.empty()) return;
    hash.update(chunk);
    writeChunk(p, chunk);
  };
  ByteBackend::Finish finish = [&]() {
    // The end of input comes first, since a program may print the id only after it has read
    // everything.
    p.closeStdin();
    std::string answer = readPutAnswer(program, p.stdoutPipe());
    // Nothing more is read: a program that goes on writing gets a broken pipe.
    p.closeStdout();
    // Checked before the answer is parsed, so a program that failed is reported by its status or
    // signal and not as an invalid hash.
    checkExit(program, p);
    std::optional<vorl::Sha2_256> id = vorl::sha256FromBase64Text(answer);
    if (!id) throw StoreProgramError("Process did not produce a valid hash");
    vorl::Sha2_256 sent{hash.finish()};
    if (*id != sent) throw HashMismatchError(sent, *id);
    return sent;
  };
  // Both callbacks refer to locals of this call, so the producer must not keep them; it must call
  // finish, which alone checks the answer and the exit status.
  producer(write, finish);
}

std::shared_ptr<const ByteBackend> programByteBackend(const std::string& program) {
  return std::make_shared<ProgramBackend>(program);
}

Store programStore(const std::string& program) { return Store(programByteBackend(program)); }

}  // namespace zarn::realize
