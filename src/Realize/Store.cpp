#include "src/Realize/Store.hpp"
#include "src/Realize/StoreCodec.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <vector>

namespace zarn::realize {

std::string byNamePath(const std::string& root, const std::string& name) {
  return root + "/by-name/" + name;
}

namespace {

// A temporary file written through a buffer that is flushed once, before the rename. Its name
// is removed when it is dropped unless it was renamed into place.
class TempWriter {
public:
  explicit TempWriter(const std::string& dir) : fd_(createTempFile(dir, path_)) { buf_.reserve(kBuffer); }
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
  void renameTo(const std::string& target) {
    flush();
    if (::rename(path_.c_str(), target.c_str()) != 0) throwErrno(target);
    renamed_ = true;
  }

private:
  static constexpr std::size_t kBuffer = 64 * 1024;
  std::string path_;
  Fd fd_;
  std::vector<std::uint8_t> buf_;
  bool renamed_ = false;
};

Fd openForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwErrno(path);
  return Fd(fd);
}

}  // namespace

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

void localPutBytes(const std::string& areaDir, const ByteBackend::Producer& producer) {
  makeDirectories(areaDir);
  TempWriter tmp(areaDir);
  codec::Sha256 hash;
  ChunkWriter write = [&](const codec::Bytes& chunk) {
    if (chunk.empty()) return;
    hash.update(chunk);
    tmp.write(chunk);
  };
  ByteBackend::Finish finish = [&]() {
    vorl::Sha2_256 d{hash.finish()};
    tmp.renameTo(areaDir + "/" + vorl::encodeBase64Text(d));
    return d;
  };
  producer(write, finish);
}

namespace {

class LocalBackend final : public ByteBackend {
public:
  explicit LocalBackend(std::string root) : root_(std::move(root)) {}

  void getBytes(StoreArea area, const vorl::Sha2_256& d, const Consumer& consumer) const override {
    localGetBytes(areaDir(area), d, consumer);
  }
  void putBytes(StoreArea area, const Producer& producer) const override {
    localPutBytes(areaDir(area), producer);
  }
  void getNamed(const std::string& name, const Consumer& consumer) const override {
    checkEntryName(name);
    Fd fd = openForReading(byNamePath(root_, name));
    consumer(fd.get());
  }
  void putNamed(const std::string& name, const ValueWriter& write) const override {
    checkEntryName(name);
    std::string path = byNamePath(root_, name);
    std::string dir = path.substr(0, path.rfind('/'));
    makeDirectories(dir);
    TempWriter tmp(dir);
    write([&](const codec::Bytes& chunk) {
      if (!chunk.empty()) tmp.write(chunk);
    });
    tmp.renameTo(path);
  }

private:
  std::string areaDir(StoreArea area) const { return root_ + "/" + areaWord(area); }
  std::string root_;
};

}  // namespace

std::shared_ptr<const ByteBackend> localByteBackend(const std::string& root) {
  return std::make_shared<LocalBackend>(root);
}

Store localStore(const std::string& root) { return Store(localByteBackend(root)); }

}  // namespace zarn::realize
