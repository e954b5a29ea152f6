#include "src/Realize/Store.hpp"
#include "src/Realize/StoreCodec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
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
  LocalBackend(std::string root, LocalFileOps ops) : root_(std::move(root)), ops_(std::move(ops)) {}

  void getBytes(StoreArea area, const vorl::Sha2_256& d, const Consumer& consumer) const override {
    localGetBytes(areaDir(area), d, consumer);
  }
  void putBytes(StoreArea area, const Producer& producer) const override {
    std::string dir = areaDir(area);
    sweepOnce(dir);
    localPutBytes(dir, producer, ops_);
  }
  void getNamed(const std::string& name, const Consumer& consumer) const override {
    checkEntryName(name);
    Fd fd = openForReading(byNamePath(root_, name));
    consumer(fd.get());
  }
  void putNamed(const std::string& name, const ValueWriter& write) const override {
    checkEntryName(name);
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
};

}  // namespace

std::shared_ptr<const ByteBackend> localByteBackend(const std::string& root, LocalFileOps ops) {
  return std::make_shared<LocalBackend>(root, std::move(ops));
}

Store localStore(const std::string& root, LocalFileOps ops) { return Store(localByteBackend(root, std::move(ops))); }

}  // namespace zarn::realize
