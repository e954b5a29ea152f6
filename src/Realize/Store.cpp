#include "src/Realize/Store.hpp"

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

ByteBackend localByteBackend(const std::string& areaDir) {
  ByteBackend b;
  b.getBytes = [areaDir](const vorl::Sha2_256& d, const std::function<void(int)>& consumer) {
    Fd fd = openForReading(areaDir + "/" + vorl::encodeBase64Text(d));
    consumer(fd.get());
  };
  b.putBytes = [areaDir](const std::function<void(const ByteBackend::ChunkWriter&,
                                                  const ByteBackend::Finish&)>& producer) {
    makeDirectories(areaDir);
    TempWriter tmp(areaDir);
    codec::Sha256 hash;
    ByteBackend::ChunkWriter write = [&](const codec::Bytes& chunk) {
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
  };
  return b;
}

NamedBackend localNamedBackend(const std::string& root) {
  NamedBackend n;
  n.getNamed = [root](const std::string& name, const std::function<void(int)>& consumer) {
    checkEntryName(name);
    Fd fd = openForReading(byNamePath(root, name));
    consumer(fd.get());
  };
  n.putNamed = [root](const std::string& name,
                      const std::function<void(const ByteBackend::ChunkWriter&)>& producer) {
    checkEntryName(name);
    std::string path = byNamePath(root, name);
    std::string dir = path.substr(0, path.rfind('/'));
    makeDirectories(dir);
    TempWriter tmp(dir);
    producer([&](const codec::Bytes& chunk) {
      if (!chunk.empty()) tmp.write(chunk);
    });
    tmp.renameTo(path);
  };
  return n;
}

}  // namespace zarn::realize
