#include "src/Realize/Store.hpp"
#include "src/Realize/StoreCodec.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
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

// A temporary file written through a buffer that is flushed once, before it is committed. It is
// committed durably: its data synced and its close checked before the rename, its directory
// synced after it. Its name is removed when it is dropped unless the rename happened.
class TempWriter {
public:
  TempWriter(const std::string& dir, const LocalFileOps& ops) : dir_(dir), fd_(createTempFile(dir, path_)), ops_(ops) {
    buf_.reserve(kBuffer);
  }
  ~TempWriter() {
    fd_.reset();
    if (!renamed_) ::unlink(path_.c_str());
  }
  void write(const codec::Bytes& b) {
    if (b.size() >= kBuffer) {
      flush();
      writeAll(fd_.get(), b.data(), b.size());
      return;
    }
    if (buf_.size() + b.size() > kBuffer) flush();
    buf_.insert(buf_.end(), b.data(), b.data() + b.size());
  }
  void flush() {
    writeAll(fd_.get(), buf_.data(), buf_.size());
    buf_.clear();
  }
  void commitAs(const std::string& target) {
    flush();
    if (int e = ops_.syncFile(fd_.get())) fail(e, "fsync " + path_);
    if (int e = ops_.closeFile(fd_)) fail(e, "close " + path_);
    if (int e = ops_.rename(path_, target)) fail(e, target);
    renamed_ = true;
    if (int e = ops_.syncDirectory(dir_)) fail(e, "fsync " + dir_);
  }

private:
  static constexpr std::size_t kBuffer = 64 * 1024;
  std::string dir_;
  std::string path_;
  Fd fd_;
  const LocalFileOps& ops_;
  std::vector<std::uint8_t> buf_;
  bool renamed_ = false;
};

Fd openForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwErrno(path);
  return Fd(fd);
}

}  // namespace

int systemSyncFile(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }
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
  TempWriter tmp(areaDir, ops);
  codec::Sha256 hash;
  ChunkWriter write = [&](const codec::Bytes& chunk) {
    if (chunk.empty()) return;
    hash.update(chunk);
    tmp.write(chunk);
  };
  ByteBackend::Finish finish = [&]() {
    vorl::Sha2_256 d{hash.finish()};
    tmp.commitAs(areaDir + "/" + vorl::encodeBase64Text(d));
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
    TempWriter tmp(dir, ops_);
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
