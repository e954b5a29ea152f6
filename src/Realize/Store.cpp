#include "src/Realize/Store.hpp"
#include "src/Realize/StoreCodec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace zarn::realize {

std::string byNamePath(const std::string& root, const std::string& name) {
  return root + "/by-name/" + name;
}

namespace {

[[noreturn]] void fail(int code, const std::string& what) {
  throw std::system_error(code, std::generic_category(), what);
}

std::string parentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the directory with its parents, each new one made durable in its parent.
void makeDirectoriesDurably(const std::string& dir, const LocalFileOps& ops) {
  for (const std::string& made : makeDirectories(dir)) {
    std::string parent = parentOf(made);
    if (int e = ops.syncDirectory(parent)) fail(e, "fsync " + parent);
  }
}

// A temporary file written in full and handed over for a later commit: its sync, close and
// rename to `target`, and the sync of `dir`, its directory.
struct PendingCommit {
  Fd fd;
  std::string path;
  std::string target;
  std::string dir;
};

// A temporary file written through the stages. It is committed durably: its data synced and its
// close checked before the rename, its directory synced after it. Its name is removed when it is
// dropped unless the rename happened. A hashed writer also gives the SHA-256 of its bytes.
//
// The pieces handed to it are kept as they are, shared, never copied, except small ones, which
// are gathered into a buffer of their own; a piece that begins where the one before it ends in
// the same storage (a file read in large reads and handed on in smaller pieces) joins it. Small
// objects are hashed and written in one go when they are committed. Once the pieces held reach
// kBuffer bytes, they go on to two stages of their own, one hashing, one writing, so that
// reading and encoding (the caller), hashing and writing overlap; behind the writes, the writer
// starts the write-back of every window of kWriteBackWindow bytes as soon as it is written and
// waits for the window before it, so that the sync before the rename finds at most two windows
// still to write and the file's dirty pages stay bounded.
//
// The temporary file is made when the first bytes go out, so that the put of a small object that
// is already in place with the same bytes (commitUnlessPresent) writes nothing: it only syncs the
// directory, which is cheap when nothing in it changed since it was last synced.
class TempWriter {
public:
  TempWriter(const std::string& dir, const LocalFileOps& ops, bool hashed) : dir_(dir), ops_(ops), hashed_(hashed) {}
  ~TempWriter() {
    hasher_.reset();
    writer_.reset();
    fd_.reset();
    if (!path_.empty() && !renamed_) ::unlink(path_.c_str());
  }
  TempWriter(const TempWriter&) = delete;
  TempWriter& operator=(const TempWriter&) = delete;

  void write(const codec::Bytes& b) {
    if (b.empty()) return;
    if (small_.empty() && !held_.empty() && held_.back().extendWith(b)) {
      heldBytes_ += b.size();
      if (heldBytes_ >= kBuffer) handHeld();
      return;
    }
    if (b.size() < kGatherBelow) {
      if (small_.size() + b.size() > kGather) closeSmall();
      if (small_.capacity() < kGather) small_.reserve(kGather);
      small_.insert(small_.end(), b.data(), b.data() + b.size());
      return;
    }
    closeSmall();
    held_.push_back(b);
    heldBytes_ += b.size();
    if (heldBytes_ >= kBuffer) handHeld();
  }

  // The digest of every byte written (a hashed writer, once).
  vorl::Sha2_256 digest() {
    closeSmall();
    if (writer_) {
      handHeld();
      hasher_->finish();
    } else {
      for (const codec::Bytes& b : held_) hash_.update(b);
    }
    return vorl::Sha2_256{hash_.finish()};
  }

  // For a content-addressed object: when a small object is already in place as a regular file
  // holding the same bytes, the put ends there (the object was synced before it was renamed into
  // place; the directory is synced again, as after a rename). Otherwise, a damaged object among
  // them, it is written afresh: commitAs.
  void commitUnlessPresent(const std::string& target) {
    closeSmall();
    if (!writer_ && samePresent(target)) {
      if (int e = ops_.syncDirectory(dir_)) fail(e, "fsync " + dir_);
      return;
    }
    commitAs(target);
  }

  // Whether the object is small enough to be held in a batch of commits: no stage was started
  // for it, so that it is written in one go.
  bool small() const { return !writer_; }

  // For a batched commit of a small object: writes it out to its temporary file and hands the
  // file over unsynced, its name with it; the caller syncs, closes and renames it. Afterwards
  // this writer owns nothing.
  PendingCommit release(const std::string& target) {
    closeSmall();
    open();
    for (const codec::Bytes& b : held_) writeOut(b.data(), b.size());
    held_.clear();
    heldBytes_ = 0;
    PendingCommit c{std::move(fd_), path_, target, dir_};
    path_.clear();
    return c;
  }

  // Whether a small object is already in place as a regular file holding the same bytes.
  bool presentAs(const std::string& target) {
    closeSmall();
    return !writer_ && samePresent(target);
  }

  void commitAs(const std::string& target) {
    closeSmall();
    open();
    if (writer_) {
      handHeld();
      writer_->finish();
    } else {
      for (const codec::Bytes& b : held_) writeOut(b.data(), b.size());
      held_.clear();
      heldBytes_ = 0;
    }
    if (int e = ops_.syncFile(fd_.get())) fail(e, "fsync " + path_);
    if (int e = ops_.closeFile(fd_)) fail(e, "close " + path_);
    if (int e = ops_.rename(path_, target)) fail(e, target);
    renamed_ = true;
    if (int e = ops_.syncDirectory(dir_)) fail(e, "fsync " + dir_);
  }

private:
  // The pieces held reach this many bytes before they go on to the stages.
  static constexpr std::size_t kBuffer = 256 * 1024;
  // Pieces shorter than this are copied into the gathering buffer, of this many bytes.
  static constexpr std::size_t kGatherBelow = 4096;
  static constexpr std::size_t kGather = 64 * 1024;

  // Whether `target` is a regular file holding exactly the pieces held (fewer than kBuffer bytes).
  bool samePresent(const std::string& target) const {
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    Fd owned(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != heldBytes_)
      return false;
    std::vector<std::uint8_t> present(heldBytes_ + 1);
    std::size_t got = 0;
    while (got < present.size()) {
      ssize_t n = ::read(fd, present.data() + got, present.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != heldBytes_) return false;
    std::size_t at = 0;
    for (const codec::Bytes& b : held_) {
      if (b.size() != 0 && std::memcmp(present.data() + at, b.data(), b.size()) != 0) return false;
      at += b.size();
    }
    return true;
  }

  // Ends the gathering buffer: it is held as one piece of its own.
  void closeSmall() {
    if (small_.empty()) return;
    heldBytes_ += small_.size();
    held_.push_back(codec::Bytes::adopt(std::move(small_)));
    small_ = {};
    if (heldBytes_ >= kBuffer) handHeld();
  }

  // Hands the pieces held to the stages, starting them with the first.
  void handHeld() {
    if (held_.empty()) return;
    if (!writer_) {
      open();
      writer_.emplace([this](const codec::Bytes& piece) { writeOut(piece.data(), piece.size()); });
      if (hashed_) hasher_.emplace([this](const codec::Bytes& piece) { hash_.update(piece); });
    }
    for (const codec::Bytes& b : held_) {
      if (hasher_) hasher_->push(b);
      writer_->push(b);
    }
    held_.clear();
    heldBytes_ = 0;
  }

  void open() {
    if (fd_) return;
    std::string path;
    fd_ = createTempFile(dir_, path);
    path_ = std::move(path);  // only a file that is ours is removed when the put fails
  }

  // Writes at the end of the file and keeps the write-back going behind the writes.
  void writeOut(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    writeAll(fd_.get(), data, size);
    written_ += size;
    while (written_ - started_ >= kWriteBackWindow) {
      // A hint only: the sync before the rename makes the file durable whatever it did.
      (void)ops_.startWriteBack(fd_.get(), started_, kWriteBackWindow, false);
      if (started_ >= kWriteBackWindow) (void)ops_.startWriteBack(fd_.get(), started_ - kWriteBackWindow, kWriteBackWindow, true);
      started_ += kWriteBackWindow;
    }
  }

  std::string dir_;
  std::string path_;
  Fd fd_;
  const LocalFileOps& ops_;
  const bool hashed_;
  codec::Sha256 hash_;  // the hasher stage's alone while it runs
  std::vector<codec::Bytes> held_;  // pieces not yet handed on, in order
  std::size_t heldBytes_ = 0;
  std::vector<std::uint8_t> small_;  // small pieces after the held ones, gathered
  bool renamed_ = false;
  // The writer stage's alone once it runs.
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;  // write-back has been started for the bytes before this offset
  std::optional<ByteStage> hasher_;
  std::optional<ByteStage> writer_;
};

// The commits of a batched local store that wait for the next settle. Each is a small object's
// temporary file, written in full and still open; a settle starts the write-back of all of them,
// syncs them, several at once, then closes each and renames it into place, and last syncs each
// directory once: the file system commits the batch in a few journal commits rather than two per
// object, while each object is still synced before its rename and its directory after it. A failure of a settle
// removes the files not yet renamed and is raised by that settle and again by every later one:
// an object named before its commit failed is never passed on as stored.
class CommitBatch {
public:
  explicit CommitBatch(const LocalFileOps& ops) : ops_(ops) {}
  ~CommitBatch() {
    try {
      settle();
    } catch (const std::exception&) {
      // Raised already, or left to the stray files' sweep: nothing named them outside.
    }
  }
  CommitBatch(const CommitBatch&) = delete;
  CommitBatch& operator=(const CommitBatch&) = delete;

  // Whether a commit to `target` waits in the batch.
  bool waiting(const std::string& target) const {
    std::lock_guard<std::mutex> l(mu_);
    return targets_.count(target) != 0;
  }

  // Adds the commit of a written temporary file; a batch that has grown to its bound is settled
  // at once. A commit to a target that already waits drops its file: it holds the same bytes.
  void add(PendingCommit c) {
    std::lock_guard<std::mutex> l(mu_);
    if (failure_ || !targets_.insert(c.target).second) {
      c.fd.reset();
      ::unlink(c.path.c_str());
      if (failure_) std::rethrow_exception(failure_);
      return;
    }
    commits_.push_back(std::move(c));
    if (commits_.size() >= kMaxWaiting) settleLocked();
  }

  // Adds the sync of a directory, for an object found in place there.
  void addDirectory(const std::string& dir) {
    std::lock_guard<std::mutex> l(mu_);
    if (failure_) std::rethrow_exception(failure_);
    dirs_.insert(dir);
  }

  // Commits everything waiting (see the class comment).
  void settle() {
    std::lock_guard<std::mutex> l(mu_);
    settleLocked();
  }

private:
  // Commits wait at most this many at a time (each holds a descriptor).
  static constexpr std::size_t kMaxWaiting = 128;

  void settleLocked() {
    if (failure_) std::rethrow_exception(failure_);
    if (commits_.empty() && dirs_.empty()) return;
    std::vector<PendingCommit> commits = std::move(commits_);
    std::set<std::string> dirs = std::move(dirs_);
    commits_.clear();
    dirs_.clear();
    targets_.clear();
    std::size_t renamed = 0;
    try {
      const std::vector<int> synced = syncAll(commits);
      for (std::size_t i = 0; i < commits.size(); ++i) {
        PendingCommit& c = commits[i];
        if (int e = synced[i]) fail(e, "fsync " + c.path);
        if (int e = ops_.closeFile(c.fd)) fail(e, "close " + c.path);
        if (int e = ops_.rename(c.path, c.target)) fail(e, c.target);
        ++renamed;
        dirs.insert(c.dir);
      }
      for (const std::string& dir : dirs)
        if (int e = ops_.syncDirectory(dir)) fail(e, "fsync " + dir);
    } catch (...) {
      failure_ = std::current_exception();
      for (std::size_t i = renamed; i < commits.size(); ++i) {
        commits[i].fd.reset();
        ::unlink(commits[i].path.c_str());
      }
      throw;
    }
  }

  // Syncs the files, several at a time: the file system joins syncs that wait together into one
  // journal commit, where syncs one after another cost a commit each. Gives each file's result.
  std::vector<int> syncAll(std::vector<PendingCommit>& commits) const {
    std::vector<int> results(commits.size(), 0);
    // A hint only: every file's write-back is under way before the first sync waits.
    for (PendingCommit& c : commits) (void)ops_.startWriteBack(c.fd.get(), 0, 0, false);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < commits.size();) results[i] = ops_.syncFile(commits[i].fd.get());
    };
    std::vector<std::thread> helpers;
    const std::size_t threads = std::min(kSyncThreads, commits.size());
    for (std::size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // the calling thread syncs what no helper takes
      }
    }
    work();
    for (std::thread& h : helpers) h.join();
    return results;
  }

  // Syncs of a settle waiting at once, at most.
  static constexpr std::size_t kSyncThreads = 16;

  const LocalFileOps& ops_;
  mutable std::mutex mu_;
  std::vector<PendingCommit> commits_;
  std::set<std::string> targets_;
  std::set<std::string> dirs_;
  std::exception_ptr failure_;
};

// The batched local stores alive in the process, for settleDeferredPuts.
struct BatchRegistry {
  std::mutex mu;
  std::vector<CommitBatch*> batches;
};
BatchRegistry& batchRegistry() {
  static BatchRegistry* r = new BatchRegistry;  // outlives every store, also at exit
  return *r;
}

Fd openForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwErrno(path);
  return Fd(fd);
}

}  // namespace

int systemSyncFile(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }
int systemStartWriteBack(int fd, std::uint64_t offset, std::uint64_t length, bool wait) {
  unsigned flags = SYNC_FILE_RANGE_WRITE;
  if (wait) flags |= SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER;
  return ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), flags) == 0 ? 0 : errno;
}
int systemCloseFile(Fd& fd) { return fd.close(); }
int systemRename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}
int systemSyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  Fd owned(fd);
  if (::fsync(fd) != 0) return errno;
  return owned.close();
}

const char* areaWord(StoreArea a) {
  switch (a) {
    case StoreArea::Plan:
      return "plan";
    case StoreArea::Tree:
      return "tree";
    case StoreArea::Meta:
      return "meta";
  }
  return "meta";
}

codec::ChunkConsumer chunkConsumerOf(const ChunkWriter& write) {
  return codec::ChunkConsumer([&write](codec::Bytes b) {
    return codec::Step<codec::Unit>([&write, b] {
      write(b);
      return codec::Unit{};
    });
  });
}

vorl::Sha2_256 putObject(const ByteBackend& backend, StoreArea area, const ValueWriter& write) {
  std::optional<vorl::Sha2_256> id;
  backend.putBytes(area, [&](const ChunkWriter& w, const ByteBackend::Finish& finish) {
    write(w);
    id.emplace(finish());
  });
  return *id;
}

Store::Store(std::shared_ptr<const ByteBackend> backend)
    : storePlan(backend, StoreArea::Plan),
      storeTree(backend, StoreArea::Tree),
      storeMeta(backend, StoreArea::Meta),
      backend_(std::move(backend)) {}

void Store::storePutByName(const std::string& name, const ValueWriter& write) const {
  backend_->putNamed(name, write);
}

void showsPrec(std::string& out, int, const Store&) { out += "<store>"; }

void localGetBytes(const std::string& areaDir, const vorl::Sha2_256& d, const ByteBackend::Consumer& consumer) {
  Fd fd = openForReading(areaDir + "/" + vorl::encodeBase64Text(d));
  consumer(fd.get());
}

void localPutBytes(const std::string& areaDir, const ByteBackend::Producer& producer, const LocalFileOps& ops) {
  makeDirectoriesDurably(areaDir, ops);
  TempWriter tmp(areaDir, ops, true);
  ChunkWriter write = [&](const codec::Bytes& chunk) { tmp.write(chunk); };
  ByteBackend::Finish finish = [&]() {
    vorl::Sha2_256 d = tmp.digest();
    tmp.commitUnlessPresent(areaDir + "/" + vorl::encodeBase64Text(d));
    return d;
  };
  producer(write, finish);
}

namespace {

class LocalBackend final : public ByteBackend {
public:
  LocalBackend(std::string root, LocalFileOps ops, LocalCommits commits)
      : root_(std::move(root)), ops_(std::move(ops)) {
    if (commits == LocalCommits::Batched) {
      batch_ = std::make_unique<CommitBatch>(ops_);
      BatchRegistry& r = batchRegistry();
      std::lock_guard<std::mutex> l(r.mu);
      r.batches.push_back(batch_.get());
    }
  }
  ~LocalBackend() override {
    if (!batch_) return;
    BatchRegistry& r = batchRegistry();
    std::lock_guard<std::mutex> l(r.mu);
    r.batches.erase(std::find(r.batches.begin(), r.batches.end(), batch_.get()));
  }
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  void getBytes(StoreArea area, const vorl::Sha2_256& d, const Consumer& consumer) const override {
    // An object whose commit waits is read once it is in place.
    if (batch_ && batch_->waiting(areaDir(area) + "/" + vorl::encodeBase64Text(d))) batch_->settle();
    localGetBytes(areaDir(area), d, consumer);
  }
  void putBytes(StoreArea area, const Producer& producer) const override {
    std::string dir = areaDir(area);
    sweepOnce(dir);
    if (batch_)
      batchedPutBytes(dir, producer);
    else
      localPutBytes(dir, producer, ops_);
  }
  void settle() const override {
    if (batch_) batch_->settle();
  }
  void getNamed(const std::string& name, const Consumer& consumer) const override {
    checkEntryName(name);
    Fd fd = openForReading(byNamePath(root_, name));
    consumer(fd.get());
  }
  void putNamed(const std::string& name, const ValueWriter& write) const override {
    checkEntryName(name);
    // An entry may name objects: they are in place before it is.
    settle();
    std::string path = byNamePath(root_, name);
    std::string dir = parentOf(path);
    makeDirectoriesDurably(dir, ops_);
    sweepOnce(dir);
    TempWriter tmp(dir, ops_, false);
    write([&](const codec::Bytes& chunk) {
      if (!chunk.empty()) tmp.write(chunk);
    });
    tmp.commitAs(path);
  }

private:
  std::string areaDir(StoreArea area) const { return root_ + "/" + areaWord(area); }

  // A put whose small object waits in the batch for its commit; a large one is committed at once.
  void batchedPutBytes(const std::string& dir, const Producer& producer) const {
    makeDirectoriesDurably(dir, ops_);
    TempWriter tmp(dir, ops_, true);
    ChunkWriter write = [&](const codec::Bytes& chunk) { tmp.write(chunk); };
    ByteBackend::Finish finish = [&]() {
      vorl::Sha2_256 d = tmp.digest();
      const std::string target = dir + "/" + vorl::encodeBase64Text(d);
      if (!tmp.small()) {
        tmp.commitUnlessPresent(target);
      } else if (batch_->waiting(target)) {
        // The same bytes wait for their commit already.
      } else if (tmp.presentAs(target)) {
        batch_->addDirectory(dir);
      } else {
        batch_->add(tmp.release(target));
      }
      return d;
    };
    producer(write, finish);
  }

  // The first put into a directory removes the temporary files that killed writers left there.
  // A sweep that fails costs the put nothing: it is tried again by the next store.
  void sweepOnce(const std::string& dir) const {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!swept_.insert(dir).second) return;
    }
    try {
      sweepStaleTemporaries(dir);
    } catch (const std::system_error&) {
    }
  }

  std::string root_;
  LocalFileOps ops_;
  mutable std::mutex mu_;
  mutable std::set<std::string> swept_;
  std::unique_ptr<CommitBatch> batch_;  // batched commits only
};

}  // namespace

std::shared_ptr<const ByteBackend> localByteBackend(const std::string& root, LocalFileOps ops, LocalCommits commits) {
  return std::make_shared<LocalBackend>(root, std::move(ops), commits);
}

Store localStore(const std::string& root, LocalFileOps ops, LocalCommits commits) {
  return Store(localByteBackend(root, std::move(ops), commits));
}

void Store::settle() const { backend_->settle(); }

void settleDeferredPuts() {
  BatchRegistry& r = batchRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  for (CommitBatch* b : r.batches) b->settle();
}

}  // namespace zarn::realize
