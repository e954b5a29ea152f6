/*
 * Creates directories and locked temporary files, clears away abandoned ones, runs byte work on a
 * second thread and checks entry names. Creator and sweep cooperate through flock: the sweep
 * removes only files whose lock it can take itself. In the byte stage, pusher and worker share the
 * queue, its byte count, the closing flag and the first failure under one mutex; pushes come
 * first, then finish.
 */
#include "src/Realize/StoreIO.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "codec/Interrupt.hpp"
#include "src/Realize/StoreErrors.hpp"

namespace zarn::realize {

codec::Bytes readSome(int fd, std::size_t max) { return codec::readChunk(fd, max); }

std::vector<std::string> makeDirectories(const std::string& path) {
  std::vector<std::string> created;
  if (path.empty()) return created;
  // Starting at 1 keeps a leading "/" from giving an empty prefix: "/a/b" makes "/a" at i = 2 and
  // "/a/b" at i = 4.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0777) == 0) {
      created.push_back(prefix);
      continue;
    }
    // EEXIST also comes back for a plain file, hence the stat of the whole path after the loop.
    if (errno == EEXIST) continue;
    throwErrno(prefix);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throwErrno(path);
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    throwErrno(path);
  }
  return created;
}

Fd createTempFile(const std::string& dir, std::string& path) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng(std::random_device{}() ^
                                   static_cast<std::uint64_t>(::getpid()) << 32);
  for (int attempt = 0;; ++attempt) {
    path = dir + "/" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(rng() % 1000000007) + ".tmp";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      Fd owned(fd);
      // New and ours alone, so the lock is free; it goes with the last close of the file.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        errno = e;
        throwErrno(path);
      }
      return owned;
    }
    if (errno != EEXIST || attempt > 100) throwErrno(path);
  }
}

std::size_t sweepStaleTemporaries(const std::string& dir, std::chrono::seconds minAge) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT) return 0;
    throwErrno(dir);
  }
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    int e = errno;
    ::close(dfd);
    errno = e;
    throwErrno(dir);
  }
  struct Closer {
    DIR* d;
    // closedir also closes dfd, which the directory stream took over, so nothing else may close
    // it.
    ~Closer() { ::closedir(d); }
  } closer{d};
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= 4 || name.substr(name.size() - 4) != ".tmp") continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (now - modified < minAge) continue;
    // O_NONBLOCK keeps the open from hanging should the name have become a FIFO since the check
    // above.
    int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    Fd file(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;  // a live writer holds it
    // Still the same file under that name: remove it while its lock is held.
    struct stat held, named;
    if (::fstat(fd, &held) != 0 || ::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The lock belongs to the opened file and not to its name, which may have passed to another
    // file meanwhile.
    if (held.st_ino != named.st_ino || held.st_dev != named.st_dev) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  return removed;
}

ByteStage::ByteStage(std::function<void(const codec::Bytes&)> work, std::size_t maxQueued)
    : work_(std::move(work)), maxQueued_(maxQueued) {}

ByteStage::~ByteStage() { stop(); }

void ByteStage::push(codec::Bytes piece) {
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  std::unique_lock<std::mutex> l(mu_);
  // queued_ still counts the piece being worked on. With a limit of 16 MiB and 10 queued, a piece
  // of 6 goes in and one of 7 waits; a piece above the limit goes in once nothing is queued, or it
  // would wait forever.
  codec::waitCondition(cv_, l, [&] { return failure_ || queued_ == 0 || queued_ + piece.size() <= maxQueued_; });
  if (failure_) std::rethrow_exception(failure_);
  queued_ += piece.size();
  queue_.push_back(std::move(piece));
  cv_.notify_all();
}

void ByteStage::finish() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Joined without the mutex, which the worker needs to drain the queue.
  thread_.join();
  std::lock_guard<std::mutex> l(mu_);
  if (failure_) std::rethrow_exception(failure_);
}

void ByteStage::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A failure makes the loop return with pieces still waiting; an earlier, real one is kept. The
    // piece in work runs to its end before the join returns.
    if (!failure_) failure_ = std::make_exception_ptr(std::logic_error("byte stage dropped"));
    queue_.clear();
    queued_ = 0;
    cv_.notify_all();
  }
  thread_.join();
}

void ByteStage::loop() {
  for (;;) {
    codec::Bytes piece;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return failure_ || closed_ || !queue_.empty(); });
      // Failure goes first; an empty queue here means closed, so finish lets the waiting pieces
      // through before the thread ends.
      if (failure_ || queue_.empty()) return;
      piece = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      work_(piece);
    } catch (...) {
      std::lock_guard<std::mutex> l(mu_);
      if (!failure_) failure_ = std::current_exception();
      queue_.clear();
      queued_ = 0;
      cv_.notify_all();
      return;
    }
    std::lock_guard<std::mutex> l(mu_);
    queued_ -= piece.size();
    cv_.notify_all();
  }
}

void checkEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/') throw InvalidEntryName(name);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('/', start);
    // A trailing "/" gives an empty last segment: "a/" yields "a", then "" from start = 2.
    std::string seg = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") throw InvalidEntryName(name);
    // As a C string the name would stop at the NUL, so "..\0x" would pass the test above yet read
    // as "..".
    if (seg.find('\0') != std::string::npos) throw InvalidEntryName(name);
    if (end == std::string::npos) return;
    start = end + 1;
  }
}

}  // namespace zarn::realize
