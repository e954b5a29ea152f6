// The source tree reader: status, dispatch, directory listing, link targets, file contents.
#include "src/Data/VORL/SourceTreeRead.hpp"

#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/GetT.hpp"
#include "src/Data/VORL/SourceTreeDirs.hpp"
#include "src/Data/VORL/SourceTreeDisk.hpp"

namespace zarn::vorl {

SourcePerm sourcePermOf(const struct stat& st) {
  return (st.st_mode & S_IXUSR) != 0 ? SourcePerm::Executable : SourcePerm::Data;
}

std::int64_t sourceLengthOf(const struct stat& st) { return static_cast<std::int64_t>(st.st_size); }

namespace {

constexpr const char* kChanged = "file changed while reading";
constexpr const char* kDirChanged = "directory changed while reading";

// The decoder of the tree encoding counts one level of nesting per node and accepts this many:
// a tree read deeper could be stored but never read back or sent.
static_assert(kMaxSourceTreeDepth == static_cast<std::size_t>(codec::kMaxNestingDepth));

bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Fd openAtRetrying(int dirFd, const char* name, int flags) {
  for (;;) {
    int fd = ::openat(dirFd, name, flags);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return Fd();
  }
}

// One entry of a directory as its listing gave it: where its name is in the listing's block of
// names, the type (DT_UNKNOWN when the file system does not tell) and the inode. `key` is the
// name's first 8 bytes read as a big-endian number, shorter names padded with zero bytes: as no
// name holds a zero byte, comparing keys orders names by their first 8 bytes, and equal keys of
// names no longer than 8 bytes mean equal names.
struct Listed {
  std::uint64_t key;
  std::size_t at;  // offset of the name in the block; a zero byte follows it there
  std::size_t size;
  unsigned char type;
  ino_t ino;
};

// A directory's entries in ascending unsigned-byte order of their names, the names held in one
// block that every name delivered shares, so that a directory of many entries costs neither an
// allocation per name nor a byte-string comparison per step of the sort.
struct Listing {
  std::shared_ptr<const std::string> names;
  std::vector<Listed> entries;

  const char* name(const Listed& e) const { return names->data() + e.at; }
  Bytes nameBytes(const Listed& e) const {
    return Bytes::sharing(names, reinterpret_cast<const std::uint8_t*>(name(e)), e.size);
  }
};

std::uint64_t nameKey(const char* name, std::size_t size) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) key = (key << 8) | (i < size ? static_cast<unsigned char>(name[i]) : 0u);
  return key;
}

// Unsigned-byte order of two names of one block: a name that is a prefix of another sorts first.
// < 0, 0 or > 0 as `a` is before, the same as or after `b`.
int compareNames(const char* block, const Listed& a, const Listed& b) {
  if (a.key != b.key) return a.key < b.key ? -1 : 1;
  const std::size_t n = std::min(a.size, b.size);
  if (n > 8) {
    if (int c = std::memcmp(block + a.at + 8, block + b.at + 8, n - 8)) return c;
  }
  return a.size < b.size ? -1 : a.size > b.size ? 1 : 0;
}

// Link targets are at most PATH_MAX - 1 bytes; one byte more tells a truncated answer apart.
constexpr std::size_t kTargetRoom = 4097;

// How many pieces of the contents one read asks for at most.
constexpr std::size_t kReadPieces = 8;

// Non-blocking and without following links, so that an entry swapped for a FIFO or a link
// after its status was taken can neither block the open nor lead elsewhere.
Fd openFile(int at, const char* name) {
  return openAtRetrying(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Reads the small regular files of a run of directory entries ahead, on a few threads, while the
// reader delivers earlier ones. A file is read ahead only when all of it goes smoothly: opened,
// still the regular file the listing named, at most kAheadLimit bytes long, registered
// for reading, read whole in one read and closed without error. Anything else leaves the entry
// to the reader, which takes it the ordinary way at its turn, so what is delivered and every
// error and its order are those of reading one entry after the other. At most kAheadFiles
// files (each at most kAheadLimit bytes) are held ahead, and every thread holds at most one
// descriptor besides the run's own duplicate of the directory's.
class ReadAhead {
public:
  // At most this many threads, one for every kFilesPerThread files (what a thread claims at once)
  // of the longest run yet, and fewer than the processors the process may run on (the reader
  // reads too).
  static constexpr std::size_t kThreads = 5;
  static constexpr std::size_t kFilesPerThread = 4;
  static constexpr std::size_t kAheadFiles = 64;
  // Files of up to 4 pieces (a file of 64 KiB among them) are read ahead: at most 8 MiB held.
  static constexpr std::int64_t kAheadLimit = 4 * static_cast<std::int64_t>(contentsChunkSize);

  // A file read ahead; `ok` false when the reader has to take the entry itself.
  struct File {
    bool ok = false;
    struct stat st;
    std::shared_ptr<std::uint8_t[]> buf;
    FileUse use;
  };

  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    finish();
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  bool active() const { return active_; }

  // Starts reading ahead the entries [from, to) of `entries`, all listed as regular files, of the
  // directory open as `dirFd`. False, with nothing started, when no thread or descriptor can be
  // had: the reader then reads them itself.
  bool start(int dirFd, const Listing& entries, std::size_t from, std::size_t to) {
    int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return false;
    Fd dir(dup);
    try {
      const std::size_t want = std::max<std::size_t>(
          1, std::min({kThreads, usableProcessors() - 1, (to - from + kFilesPerThread - 1) / kFilesPerThread}));
      while (threads_.size() < want) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) return false;
    }
    std::lock_guard<std::mutex> lock(m_);
    dir_ = std::move(dir);
    entries_ = &entries;
    queued_ = taken_ = next_ = from;
    end_ = to;
    running_ = 0;
    active_ = true;
    return true;
  }

  // The entry `i`, the next of the run in order, once read (or given up); queues the following.
  // Entries are queued half a window at a time, so that the lock is taken once for many. An
  // entry no thread has begun to read yet is given up at once (`ok` false) rather than waited
  // for: the reader is then one more hand reading, and waits only for a file being read.
  File take(std::size_t i) {
    if (queued_ < end_ && queued_ - taken_ <= kAheadFiles / 2) {
      std::lock_guard<std::mutex> lock(m_);
      topUp();
    }
    Slot& s = slot(i);
    std::uint32_t now = tagOf(i, Queued);
    if (s.tag.compare_exchange_strong(now, tagOf(i, Free), std::memory_order_acquire)) {
      taken_ = i + 1;
      return File();
    }
    for (; now != tagOf(i, Done); now = s.tag.load(std::memory_order_acquire)) s.tag.wait(now, std::memory_order_acquire);
    File f = std::move(s.file);
    s.tag.store(tagOf(i, Free), std::memory_order_relaxed);
    taken_ = i + 1;
    return f;
  }

  // Ends the run: what is queued is dropped, what is being read is waited for, what was read
  // and not taken is let go. Leaves no descriptor of the run open.
  void finish() noexcept {
    if (!active_) return;
    std::unique_lock<std::mutex> lock(m_);
    // What no thread has begun is dropped; a thread that claimed it skips it.
    for (std::size_t i = taken_; i < queued_; ++i) {
      std::uint32_t queued = tagOf(i, Queued);
      slot(i).tag.compare_exchange_strong(queued, tagOf(i, Free), std::memory_order_relaxed);
    }
    next_ = queued_;
    finishing_ = true;
    done_.wait(lock, [&] { return running_ == 0; });
    finishing_ = false;
    for (Slot& s : slots_) {
      s.tag.store(tagOf(0, Free), std::memory_order_relaxed);
      s.file = File();
    }
    dir_.reset();
    entries_ = nullptr;
    active_ = false;
  }

private:
  // How many entries a thread claims at once, so that the lock is taken once for several.
  static constexpr std::size_t kClaim = 4;

  // A slot's state for the entry it holds: queued by the reader, then either taken back by the
  // reader before any thread began it or read by the thread that claimed it.
  enum State : std::uint32_t { Free, Queued, Reading, Done };
  // The state together with the turn of the window the entry is in (its index over kAheadFiles),
  // so that a thread late on an entry the reader took back never mistakes the entry queued in
  // the same slot a turn later for it.
  static std::uint32_t tagOf(std::size_t i, State s) {
    return static_cast<std::uint32_t>((i / kAheadFiles) << 2) | s;
  }
  // A slot's file is written by the thread that set it Reading and, once Done, by the reader.
  struct Slot {
    std::atomic<std::uint32_t> tag{Free};
    File file;
  };

  Slot& slot(std::size_t i) { return slots_[i % kAheadFiles]; }

  // Queues entries up to kAheadFiles past the one taken next; the lock is held.
  void topUp() {
    std::size_t more = 0;
    while (queued_ < end_ && queued_ < taken_ + kAheadFiles) {
      slot(queued_).tag.store(tagOf(queued_, Queued), std::memory_order_relaxed);
      ++queued_;
      ++more;
    }
    // Wakes only threads that wait, and no more of them than there are claims to make.
    for (std::size_t k = std::min((more + kClaim - 1) / kClaim, idle_); k > 0; --k) work_.notify_one();
  }

  void work() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return stop_ || next_ < queued_; });
      --idle_;
      if (stop_) return;
      const std::size_t from = next_, to = std::min(queued_, from + kClaim);
      next_ = to;
      ++running_;
      const int dir = dir_.get();
      const Listing& listed = *entries_;
      lock.unlock();
      for (std::size_t i = from; i < to; ++i) {
        Slot& s = slot(i);
        std::uint32_t queued = tagOf(i, Queued);
        // Skipped when the reader took it back or the run is being ended.
        if (!s.tag.compare_exchange_strong(queued, tagOf(i, Reading), std::memory_order_acquire)) continue;
        const Listed& e = listed.entries[i];
        s.file = readOne(dir, listed.name(e), e.ino);
        s.tag.store(tagOf(i, Done), std::memory_order_release);
        s.tag.notify_one();
      }
      lock.lock();
      --running_;
      if (finishing_ && running_ == 0) done_.notify_one();
    }
  }

  // The processors this process may run on (at least 1), counted once.
  static std::size_t usableProcessors() {
    static const std::size_t n = [] {
      cpu_set_t set;
      if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
      return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
    }();
    return n;
  }

  static File readOne(int dir, const char* name, ino_t ino) {
    File f;
    Fd fd = openFile(dir, name);
    if (!fd) return f;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != ino ||
        sourceLengthOf(st) > kAheadLimit)
      return f;
    FileUse use;
    if (!FileUse::acquire(st.st_dev, st.st_ino, FileUse::Mode::Read, use)) return f;
    // One byte more than the length, so that a file that grew is left to the reader.
    const std::size_t length = static_cast<std::size_t>(st.st_size);
    std::shared_ptr<std::uint8_t[]> buf = std::make_shared_for_overwrite<std::uint8_t[]>(length + 1);
    ssize_t n;
    do n = ::read(fd.get(), buf.get(), length + 1);
    while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<std::size_t>(n) != length || fd.close() != 0) return f;
    f.ok = true;
    f.st = st;
    f.buf = std::move(buf);
    f.use = std::move(use);
    return f;
  }

  std::mutex m_;
  std::condition_variable work_, done_;
  std::vector<std::thread> threads_;
  Slot slots_[kAheadFiles];
  Fd dir_;
  const Listing* entries_ = nullptr;
  // Entries [taken_, queued_) are in the slots; next_ is the next one a thread reads.
  std::size_t taken_ = 0, queued_ = 0, next_ = 0, end_ = 0;
  std::size_t running_ = 0, idle_ = 0;
  bool finishing_ = false;  // the reader waits for every read to end
  bool stop_ = false;
  bool active_ = false;  // touched by the reader's thread alone
};

// Every node is reached relative to the descriptor of the directory it was listed in (the top
// node relative to the working directory, by the path as given), without following a link, so a
// directory of the tree swapped for a link while the tree is read can never lead the walk out.
class Reader {
public:
  Reader(std::string top, SourceTreeSink& sink)
      : sink_(sink),
        dirs_(std::move(top)),
        buf_(new std::uint8_t[kTargetRoom]),
        dents_(new std::uint64_t[kDentsRoom / sizeof(std::uint64_t)]) {}

  // The node `name` of the deepest open directory; the top node when none is open, `name` then
  // being its path. `depth` counts the node's own level, the top node being level 1. `listed`,
  // when given, is what the directory's listing said of the entry.
  void node(const char* name, std::size_t depth, const Listed* listed = nullptr) {
    if (depth > kMaxSourceTreeDepth)
      throw SourceIOError("readSourceTree", dirs_.pathOf(name), kTreeTooDeepMessage);
    const int at = dirs_.empty() ? AT_FDCWD : dirs_.fd();
    if (listed != nullptr && listed->type == DT_REG && listedFile(at, name, listed->ino)) return;
    struct stat st;
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      throw SourceIOError("getSymbolicLinkStatus", dirs_.pathOf(name), errno);
    switch (st.st_mode & S_IFMT) {
      case S_IFLNK: return link(at, name);
      case S_IFDIR: return directory(at, name, st, depth);
      case S_IFREG: return file(at, name, st);
      default:
        throw SourceIOError("readSourceTree", dirs_.pathOf(name),
                            "not a regular file, directory or symbolic link");
    }
  }

private:
  void link(int at, const char* name) {
    char* target = reinterpret_cast<char*>(buf_.get());
    ssize_t n = ::readlinkat(at, name, target, kTargetRoom);
    if (n < 0) throw SourceIOError("readSymbolicLink", dirs_.pathOf(name), errno);
    if (static_cast<std::size_t>(n) == kTargetRoom)
      throw SourceIOError("readSymbolicLink", dirs_.pathOf(name), ENAMETOOLONG);
    sink_.symLink(Bytes::copy(target, static_cast<std::size_t>(n)));
  }

  void directory(int at, const char* name, const struct stat& st, std::size_t depth) {
    Fd fd = openAtRetrying(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!fd) throw SourceIOError("openDirStream", dirs_.pathOf(name), errno);
    struct stat now;
    if (::fstat(fd.get(), &now) != 0) throw SourceIOError("openDirStream", dirs_.pathOf(name), errno);
    if (!sameObject(st, now)) throw SourceIOError("openDirStream", dirs_.pathOf(name), kDirChanged);
    dirs_.push(std::move(fd), dirs_.empty() ? std::string() : std::string(name));

    const Listing listed = listing();
    const std::vector<Listed>& entries = listed.entries;
    sink_.beginDir(static_cast<std::int64_t>(entries.size()));
    {
      // Ends a run of files read ahead however the loop is left.
      struct RunEnd {
        ReadAhead& ahead;
        bool mine = false;
        ~RunEnd() {
          if (mine) ahead.finish();
        }
      } run{ahead_};
      std::size_t aheadEnd = 0;  // entries before this one are read ahead by the current run
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const Listed& entry = entries[i];
        if (run.mine && i >= aheadEnd) {
          ahead_.finish();
          run.mine = false;
        }
        if (i >= aheadEnd && entry.type == DT_REG) {
          aheadEnd = startRun(listed, i, depth + 1);
          run.mine = aheadEnd > i;
        }
        sink_.entryName(listed.nameBytes(entry));
        if (i < aheadEnd) {
          ReadAhead::File f = ahead_.take(i);
          if (f.ok) {
            delivered(f);
            continue;
          }
        }
        node(listed.name(entry), depth + 1, &entry);
      }
    }
    if (int err = dirs_.pop("openDirStream", kDirChanged).close())
      throw SourceIOError("closeDirStream", dirs_.pathOf(name), err);
    sink_.endDir();
  }

  // The shortest run of files read ahead: a few files are read sooner by the reader alone than
  // a thread is woken for them.
  static constexpr std::size_t kShortestRun = 8;

  // Starts reading ahead the run of regular files from entry `from` of the deepest directory's
  // listing, at level `depth`; gives the end of the run, or `from` when nothing is read ahead: a
  // run shorter than kShortestRun, a level too deep, or a run already going in a directory above
  // (an entry that became a directory after it was listed).
  std::size_t startRun(const Listing& listed, std::size_t from, std::size_t depth) {
    const std::vector<Listed>& entries = listed.entries;
    std::size_t to = from;
    while (to < entries.size() && to - from < kShortestRun && entries[to].type == DT_REG) ++to;
    if (to - from < kShortestRun || depth > kMaxSourceTreeDepth || ahead_.active()) return from;
    while (to < entries.size() && entries[to].type == DT_REG) ++to;
    return ahead_.start(dirs_.fd(), listed, from, to) ? to : from;
  }

  // A file read ahead, delivered as contents() delivers the same bytes read at its turn.
  void delivered(ReadAhead::File& f) {
    const auto length = static_cast<std::size_t>(sourceLengthOf(f.st));
    sink_.beginFile(sourcePermOf(f.st), static_cast<std::int64_t>(length));
    for (std::size_t at = 0; at < length; at += contentsChunkSize)
      sink_.fileChunk(Bytes::sharing(f.buf, f.buf.get() + at, std::min(contentsChunkSize, length - at)));
    f.use.release();
    sink_.endFile();
  }

  // The deepest directory's entries without "." and "..", in ascending byte order of their
  // names; complete before the sink is touched. They are read from the directory's descriptor
  // itself (its position in the listing matters to nothing else), which stays open for them.
  Listing listing() {
    std::string block;
    std::vector<Listed> names;
    for (;;) {
      const ssize_t n = ::getdents64(dirs_.fd(), dents_.get(), kDentsRoom);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw SourceIOError("readDirStream", dirs_.path(), errno);
      }
      if (n == 0) break;
      const char* records = reinterpret_cast<const char*>(dents_.get());
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(records + at);
        if (e->d_reclen == 0) throw SourceIOError("readDirStream", dirs_.path(), EIO);
        at += e->d_reclen;
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        names.push_back(Listed{nameKey(name.data(), name.size()), block.size(), name.size(), e->d_type, e->d_ino});
        block.append(name.data(), name.size() + 1);  // with the zero byte that ends it
      }
    }

    const char* at = block.data();
    std::sort(names.begin(), names.end(),
              [at](const Listed& a, const Listed& b) { return compareNames(at, a, b) < 0; });
    if (std::adjacent_find(names.begin(), names.end(), [at](const Listed& a, const Listed& b) {
          return compareNames(at, a, b) == 0;
        }) != names.end())
      throw SourceIOError("readDirStream", dirs_.path(), kDirChanged);
    return Listing{std::make_shared<const std::string>(std::move(block)), std::move(names)};
  }

  // A regular file by its listing alone: opened without a status taken first, then checked to
  // be the regular file the listing named (its inode). Gives false, with nothing opened any more
  // and nothing delivered, when the open fails or the entry is no longer that file: the caller
  // then takes the entry's status and goes the ordinary way, which names what happened.
  bool listedFile(int at, const char* name, ino_t ino) {
    Fd fd = openFile(at, name);
    if (!fd) return false;
    struct stat now;
    if (::fstat(fd.get(), &now) != 0) throw SourceIOError("openFdAt", dirs_.pathOf(name), errno);
    if (!S_ISREG(now.st_mode) || now.st_ino != ino) return false;
    contents(std::move(fd), name, now);
    return true;
  }

  void file(int at, const char* name, const struct stat& st) {
    Fd fd = openFile(at, name);
    if (!fd) throw SourceIOError("openFdAt", dirs_.pathOf(name), errno);
    struct stat now;
    if (::fstat(fd.get(), &now) != 0) throw SourceIOError("openFdAt", dirs_.pathOf(name), errno);
    if (!S_ISREG(now.st_mode) || !sameObject(st, now))
      throw SourceIOError("readFile", dirs_.pathOf(name), kChanged);
    contents(std::move(fd), name, st);
  }

  // Announces the open regular file with the length of its status and delivers its contents.
  // Each read asks for up to kReadPieces pieces at once, into a buffer of its own that the
  // pieces share (nothing is copied), and for one byte more than the length still announced, so
  // that a file that grew is seen before any byte past its length is delivered. A file that
  // changes after its last read, while the pieces of that read are delivered, is seen by its
  // status afterwards.
  void contents(Fd fd, const char* name, const struct stat& st) {
    FileUse use;
    if (!FileUse::acquire(st.st_dev, st.st_ino, FileUse::Mode::Read, use))
      throw SourceIOError("openFile", dirs_.pathOf(name), "file is locked");

    const std::int64_t length = sourceLengthOf(st);
    sink_.beginFile(sourcePermOf(st), length);
    std::int64_t delivered = 0;
    bool deliveredDuringLastRead = false;
    for (;;) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(kReadPieces * contentsChunkSize), length - delivered + 1));
      std::shared_ptr<std::uint8_t[]> buf = std::make_shared_for_overwrite<std::uint8_t[]>(want);
      ssize_t n = ::read(fd.get(), buf.get(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw SourceIOError("readFile", dirs_.pathOf(name), errno);
      }
      if (n == 0) break;
      // Refused before delivery: a piece past the announced length never reaches the sink.
      if (n > length - delivered) throw SourceIOError("readFile", dirs_.pathOf(name), kChanged);
      const auto got = static_cast<std::size_t>(n);
      deliveredDuringLastRead = got > contentsChunkSize;
      for (std::size_t at = 0; at < got; at += contentsChunkSize)
        sink_.fileChunk(Bytes::sharing(buf, buf.get() + at, std::min(contentsChunkSize, got - at)));
      delivered += n;
      // A short read of a regular file ends at its end of file: when it also ends at the
      // announced length, the read that would return 0 is saved.
      if (got < want && delivered == length) break;
    }
    if (delivered == length && deliveredDuringLastRead) {
      struct stat after;
      if (::fstat(fd.get(), &after) != 0) throw SourceIOError("readFile", dirs_.pathOf(name), errno);
      if (after.st_size != st.st_size) throw SourceIOError("readFile", dirs_.pathOf(name), kChanged);
    }
    if (int err = fd.close()) throw SourceIOError("closeFile", dirs_.pathOf(name), err);
    use.release();
    if (delivered != length) throw SourceIOError("readFile", dirs_.pathOf(name), kChanged);
    sink_.endFile();
  }

  SourceTreeSink& sink_;
  DirectoryChain dirs_;
  std::unique_ptr<std::uint8_t[]> buf_;  // one link target; copied out
  // Room for the records of one read of a directory's listing, aligned as they are.
  static constexpr std::size_t kDentsRoom = 32768;
  std::unique_ptr<std::uint64_t[]> dents_;
  ReadAhead ahead_;  // last: its threads are stopped before anything else goes
};

}  // namespace

void readSourceTree(std::string_view path, SourceTreeSink& sink) {
  std::string top = systemPath("getSymbolicLinkStatus", path);
  Reader r(top, sink);
  r.node(top.c_str(), 1);
}

void readSourceTreeText(std::string_view path, SourceTreeSink& sink) {
  readSourceTree(textPathBytes(path), sink);
}

}  // namespace zarn::vorl
