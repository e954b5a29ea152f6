// File-system layer of the source tree reader and writer.
#include "src/Data/VORL/SourceTreeDisk.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zarn::vorl {

SourceIOError::SourceIOError(std::string operation, std::string path, int errorCode)
    : operation_(std::move(operation)),
      path_(std::move(path)),
      reason_(std::strerror(errorCode)),
      errorCode_(errorCode) {}

SourceIOError::SourceIOError(std::string operation, std::string path, std::string reason)
    : operation_(std::move(operation)), path_(std::move(path)), reason_(std::move(reason)) {}

void SourceIOError::showsPrec(std::string& out, int) const {
  out += operation_;
  if (!path_.empty()) {
    out += ": ";
    out += path_;
  }
  out += ": ";
  out += reason_;
}

// ---------------------------------------------------------------------------------------------

namespace {

// The files in use, spread over shards by device and inode so that threads reading different
// files seldom wait for one another. A shard lists its files in a vector that keeps its room:
// a file taken up and let go costs no allocation once the shard has held as many at once.
struct UseCount {
  dev_t dev;
  ino_t ino;
  int readers = 0;
  bool writer = false;
};

struct UseShard {
  std::mutex m;
  std::vector<UseCount> files;
};

constexpr std::size_t kUseShards = 64;

UseShard& useShard(dev_t dev, ino_t ino) {
  static UseShard shards[kUseShards];
  const std::uint64_t h = (static_cast<std::uint64_t>(ino) ^ (static_cast<std::uint64_t>(dev) << 29)) *
                          0x9E3779B97F4A7C15ull;
  return shards[h >> 58];
}
static_assert(kUseShards == std::size_t{1} << (64 - 58));

std::vector<UseCount>::iterator findUse(std::vector<UseCount>& files, dev_t dev, ino_t ino) {
  return std::find_if(files.begin(), files.end(), [&](const UseCount& u) { return u.dev == dev && u.ino == ino; });
}

// Removes the file's record (the last takes its place).
void dropUse(std::vector<UseCount>& files, std::vector<UseCount>::iterator it) {
  *it = files.back();
  files.pop_back();
}

}  // namespace

bool FileUse::acquire(dev_t dev, ino_t ino, Mode mode, FileUse& out) {
  out.release();
  UseShard& shard = useShard(dev, ino);
  std::lock_guard<std::mutex> lock(shard.m);
  auto it = findUse(shard.files, dev, ino);
  const bool inUse = it != shard.files.end();
  const bool ok = !inUse || (mode == Mode::Read ? !it->writer : (!it->writer && it->readers == 0));
  if (!ok) return false;
  if (!inUse) {
    shard.files.push_back(UseCount{dev, ino});
    it = shard.files.end() - 1;
  }
  if (mode == Mode::Read)
    ++it->readers;
  else
    it->writer = true;
  out.dev_ = dev;
  out.ino_ = ino;
  out.mode_ = mode;
  out.held_ = true;
  return true;
}

void FileUse::release() {
  if (!held_) return;
  held_ = false;
  UseShard& shard = useShard(dev_, ino_);
  std::lock_guard<std::mutex> lock(shard.m);
  auto it = findUse(shard.files, dev_, ino_);
  if (it == shard.files.end()) return;
  if (mode_ == Mode::Read)
    --it->readers;
  else
    it->writer = false;
  if (!it->writer && it->readers == 0) dropUse(shard.files, it);
}

// ---------------------------------------------------------------------------------------------

std::string systemPath(std::string_view operation, std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    throw SourceIOError(std::string(operation), std::string(path.substr(0, path.find('\0'))),
                        EINVAL);
  return std::string(path);
}

std::string textPathBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b0 = static_cast<unsigned char>(text[i]);
    // U+D800..U+DFFF encode as ED A0..BF 80..BF.
    if (b0 == 0xED && i + 2 < text.size()) {
      auto b1 = static_cast<unsigned char>(text[i + 1]);
      auto b2 = static_cast<unsigned char>(text[i + 2]);
      if (b1 >= 0xA0 && b1 <= 0xBF && b2 >= 0x80 && b2 <= 0xBF) {
        out += "\xEF\xBF\xBD";
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace zarn::vorl
