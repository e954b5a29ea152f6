// File-system layer of the source tree reader and writer.
#include "src/Data/VORL/SourceTreeDisk.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace zarn::vorl {

namespace {

std::string describe(const std::string& op, const std::string& path, const std::string& why) {
  std::string s = op;
  if (!path.empty()) {
    s += ": ";
    s += path;
  }
  s += ": ";
  s += why;
  return s;
}

}  // namespace

SourceIOError::SourceIOError(std::string operation, std::string path, int errorCode)
    : std::runtime_error(describe(operation, path, std::strerror(errorCode))),
      operation_(std::move(operation)),
      path_(std::move(path)),
      errorCode_(errorCode) {}

SourceIOError::SourceIOError(std::string operation, std::string path, std::string reason)
    : std::runtime_error(describe(operation, path, reason)),
      operation_(std::move(operation)),
      path_(std::move(path)) {}

// ---------------------------------------------------------------------------------------------

namespace {

struct UseCount {
  int readers = 0;
  bool writer = false;
};

std::mutex& useMutex() {
  static std::mutex m;
  return m;
}
std::map<std::pair<dev_t, ino_t>, UseCount>& useTable() {
  static std::map<std::pair<dev_t, ino_t>, UseCount> t;
  return t;
}

}  // namespace

bool FileUse::acquire(dev_t dev, ino_t ino, Mode mode, FileUse& out) {
  out.release();
  std::lock_guard<std::mutex> lock(useMutex());
  UseCount& u = useTable()[{dev, ino}];
  bool ok = mode == Mode::Read ? !u.writer : (!u.writer && u.readers == 0);
  if (!ok) {
    if (!u.writer && u.readers == 0) useTable().erase({dev, ino});
    return false;
  }
  if (mode == Mode::Read)
    ++u.readers;
  else
    u.writer = true;
  out.dev_ = dev;
  out.ino_ = ino;
  out.mode_ = mode;
  out.held_ = true;
  return true;
}

void FileUse::release() {
  if (!held_) return;
  held_ = false;
  std::lock_guard<std::mutex> lock(useMutex());
  auto it = useTable().find({dev_, ino_});
  if (it == useTable().end()) return;
  if (mode_ == Mode::Read)
    --it->second.readers;
  else
    it->second.writer = false;
  if (!it->second.writer && it->second.readers == 0) useTable().erase(it);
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
