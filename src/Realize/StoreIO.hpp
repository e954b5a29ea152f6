// The file and pipe operations under the store: owned descriptors, interruptible reads that
// hand on whatever has arrived, whole writes, directories with their parents, exclusive
// temporary files, and the check of entry names taken from scripts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/Posix.hpp"

namespace zarn::realize {

// Owned descriptors, whole writes and the errno failure are the codec library's
// (codec/Posix.hpp): closed exactly once, interruptible waits.
using codec::Fd;
using codec::throwErrno;
using codec::writeAll;

// Waits (interruptibly) until fd has data or has ended, then reads at most `max` bytes: whatever
// has arrived. An empty result is the end of the stream. Read errors raise std::system_error.
codec::Bytes readSome(int fd, std::size_t max);

// Creates the directory and every missing parent; existing directories are fine. Gives the
// directories it created, outermost first.
std::vector<std::string> makeDirectories(const std::string& path);

// Creates a new file "<dir>/<unique>.tmp" exclusively with mode 0600, open for reading and
// writing, and holds an exclusive lock (flock) on it for as long as the descriptor is open, so
// that no sweep takes it from a live writer. Returns the descriptor and sets `path`.
Fd createTempFile(const std::string& dir, std::string& path);

// A temporary file that no live writer can own is removed by the sweep: it must have been left
// unchanged for at least this long, and its lock must be free (its writer has gone).
inline constexpr std::chrono::minutes kStaleTempAge{10};

// Removes from the directory every regular file whose name ends in ".tmp", that was last
// modified at least `minAge` ago and whose lock can be taken at once. Gives how many it removed.
// A directory that does not exist has none; other failures to list it raise std::system_error.
std::size_t sweepStaleTemporaries(const std::string& dir, std::chrono::seconds minAge = kStaleTempAge);

// A thread of its own that hands byte pieces to `work`, in the order they were pushed, through a
// queue bounded by bytes: the pusher goes on while the pieces are worked on (written, hashed,
// sent). The thread starts with the first push, so a stage that is never pushed to costs
// nothing. A failure of `work` ends the stage: the next push or `finish` raises it. Dropping the
// stage drops what still waits and joins the thread. Pieces are shared, never copied: the
// pusher must not change them afterwards.
class ByteStage {
public:
  static constexpr std::size_t kDefaultQueueBytes = std::size_t{16} << 20;
  explicit ByteStage(std::function<void(const codec::Bytes&)> work, std::size_t maxQueued = kDefaultQueueBytes);
  ~ByteStage();
  ByteStage(const ByteStage&) = delete;
  ByteStage& operator=(const ByteStage&) = delete;
  // Queues the piece; waits (interruptibly) while the queue is full.
  void push(codec::Bytes piece);
  // Waits until every piece pushed has been worked on and ends the thread; raises the failure.
  void finish();
  bool started() const { return thread_.joinable(); }

private:
  void loop();
  void stop();
  std::function<void(const codec::Bytes&)> work_;
  std::size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<codec::Bytes> queue_;
  std::size_t queued_ = 0;
  bool closed_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// Refuses (InvalidEntryName) a name that is empty, begins with "/", or has an empty, "." or
// ".." segment; such a name would reach outside the entry directory or name a directory.
void checkEntryName(const std::string& name);

}  // namespace zarn::realize
