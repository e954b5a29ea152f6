/*
 * Opens a package's log file and fills it through a pipe, so that the amount stored is bounded
 * while the writer can keep writing. The BoundedLog constructor starts copy() on a pooled thread,
 * which moves bytes from the pipe to the file and counts the surplus. finish() tells that thread
 * to stop, waits for it, and then appends the notice about dropped bytes. The counters are shared
 * without a lock of their own: the copier alone touches them until it sets copied_, and finish()
 * reads them after that.
 */
#include "src/Daemon/BuildLog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "jobs/AsyncThread.hpp"
#include "src/Realize/System.hpp"

namespace zarn::daemon {

namespace {

// Compares whole components, so "a/../b" and "a/.." match while "a..b" does not.
bool hasDotDotComponent(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// Makes every directory of `dir` that is missing; existing directories stay as they are.
void makeDirectories(const std::string& dir) {
  // The common case, the system's log directory already there, takes one look.
  if (struct stat there {}; ::stat(dir.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) return;
  // Builds each prefix in turn: "/a/b" gives "/a" at position 2 and "/a/b" at 4. Starting at 1
  // skips the leading slash.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0777) == 0 || errno == EEXIST) {
      // The name may have existed before or been made by a concurrent build. stat follows links,
      // so a link to a directory is accepted.
      if (errno == EEXIST) {
        struct stat st {};
        if (::stat(prefix.c_str(), &st) != 0) codec::throwErrno(prefix);
        if (!S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), prefix);
      }
      errno = 0;
      continue;
    }
    codec::throwErrno(prefix);
  }
}

}  // namespace

std::string checkedLogPath(const vorl::PackageID<vorl::SystemName>& p) {
  std::string rendered = vorl::packageIdToPath(p);
  if (hasDotDotComponent(rendered))
    throw RefusedPackagePath("refused package path with a \"..\" component: " + realize::logPath(p));
  return realize::logPath(p);
}

codec::Fd openBuildLog(const vorl::PackageID<vorl::SystemName>& p) {
  std::string path = checkedLogPath(p);
  // checkedLogPath() has already thrown for a refused package, so no directory is made for one.
  makeDirectories(path.substr(0, path.rfind('/')));
  codec::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) codec::throwErrno(path);
  return fd;
}

std::string droppedLine(std::uint64_t kept, std::uint64_t dropped) {
  return "zarn-daemon: " + std::to_string(dropped) + " more bytes of output dropped: the log keeps its first " +
         std::to_string(kept) + " bytes\n";
}

BoundedLog::BoundedLog(codec::Fd file, std::uint64_t maxBytes) : file_(std::move(file)), maxBytes_(maxBytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) codec::throwErrno("pipe2");
  output_ = codec::Fd(fds[0]);
  input_ = std::make_shared<codec::Fd>(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) codec::throwErrno("pipe2");
  stopRead_ = codec::Fd(fds[0]);
  stopWrite_ = codec::Fd(fds[1]);
  // Started last, because copy() uses both pipes; if a pipe2 call throws, no thread is running on
  // this object.
  jobs::runOnPooledThread([this] {
    copy();
    std::lock_guard<std::mutex> l(copyMu_);
    copied_ = true;
    // Notified under the lock, so finish() cannot leave its wait, and the object cannot be
    // destroyed, until the notification is done.
    copyDone_.notify_one();
  });
  copying_ = true;
}

BoundedLog::~BoundedLog() { finish(); }

void BoundedLog::copy() {
  static constexpr std::size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  bool draining = false;  // stopped: take only what the pipe holds now
  // Once stopped, at most this much more is read, however fast a leftover writer writes.
  std::uint64_t drainBudget = std::uint64_t{2} << 20;
  for (;;) {
    if (!draining) {
      // The second descriptor lets finish() wake the copier even while a leftover process holds
      // the build's pipe open.
      pollfd p[2] = {{output_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        draining = true;
      } else if (p[1].revents) {
        draining = true;
        ::fcntl(output_.get(), F_SETFL, ::fcntl(output_.get(), F_GETFL) | O_NONBLOCK);
      } else if (!p[0].revents) {
        continue;
      }
    }
    ssize_t n = ::read(output_.get(), buf.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // every writer has gone, or nothing more is there
    if (draining) {
      // The budget of 2 MiB covers 32 full reads of 64 KiB; another full one would end the copy.
      if (drainBudget < static_cast<std::uint64_t>(n)) return;
      drainBudget -= static_cast<std::uint64_t>(n);
    }
    // With a bound of 100, 90 bytes kept and 30 read, 10 are written and 20 counted as dropped.
    // kept_ does not exceed maxBytes_, so the subtraction cannot wrap.
    std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), maxBytes_ - kept_);
    for (std::uint64_t at = 0; at < take;) {
      ssize_t w = ::write(file_.get(), buf.get() + at, take - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // The file takes no more (a full disk): what is left counts as dropped.
        take = at;
        // Lowers the bound to what was stored, so later reads take 0 bytes and the pipe is still
        // emptied for the build.
        maxBytes_ = kept_ + at;
        break;
      }
      at += static_cast<std::uint64_t>(w);
    }
    if (take > 0) lastWasNewline_ = buf[take - 1] == '\n';
    kept_ += take;
    dropped_ += static_cast<std::uint64_t>(n) - take;
  }
}

void BoundedLog::finish() {
  // Makes a second call do nothing, as when the destructor follows an explicit finish().
  if (!copying_) return;
  copying_ = false;
  // Closes the shared descriptor itself, so other holders of input() lose it too.
  input_->reset();
  char one = 0;
  // stopRead_ is still open here, so the write succeeds even if the copier has already returned.
  while (::write(stopWrite_.get(), &one, 1) < 0 && errno == EINTR) {
  }
  {
    std::unique_lock<std::mutex> l(copyMu_);
    copyDone_.wait(l, [this] { return copied_; });
  }
  output_.reset();
  if (dropped_ > 0) {
    // Puts the notice on a line of its own; an empty log needs no newline first. The notice comes
    // on top of the bound.
    std::string line = lastWasNewline_ ? std::string() : std::string("\n");
    line += droppedLine(kept_, dropped_);
    (void)!::write(file_.get(), line.data(), line.size());
  }
  file_.reset();
  stopRead_.reset();
  stopWrite_.reset();
}

std::int64_t bcLogSize(const vorl::PackageID<vorl::SystemName>& p) {
  std::string path = checkedLogPath(p);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) codec::throwErrno(path);
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace zarn::daemon
