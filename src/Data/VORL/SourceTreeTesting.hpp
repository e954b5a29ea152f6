// Test helpers for source trees: an event-recording sink, temporary directories, byte
// literals and a count of open descriptors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/GetTRun.hpp"
#include "codec/LazyBytes.hpp"
#include "src/Data/VORL/SourceTreeSink.hpp"

namespace zarn::vorl::testing {

// Records every event as one line: "dir N", "name X", "end-dir", "file E|D N|-", "chunk N",
// "end-file", "link X" (names and targets as given; chunks by their size).
class RecordingSink : public SourceTreeSink {
public:
  std::vector<std::string> events;
  std::string contents;  // all chunk bytes, joined
  // Called after each chunk is recorded, with the chunk's index; may throw.
  std::function<void(int)> onChunk;

  void beginDir(std::int64_t n) override { events.push_back("dir " + std::to_string(n)); }
  void entryName(const Bytes& name) override { events.push_back("name " + name.toString()); }
  void endDir() override { events.push_back("end-dir"); }
  void beginFile(SourcePerm p, std::optional<std::int64_t> len) override {
    events.push_back(std::string("file ") + (p == SourcePerm::Executable ? "E " : "D ") +
                     (len ? std::to_string(*len) : "-"));
  }
  void fileChunk(const Bytes& b) override {
    events.push_back("chunk " + std::to_string(b.size()));
    contents.append(b.view());
    if (onChunk) onChunk(chunks_++);
  }
  void endFile() override { events.push_back("end-file"); }
  void symLink(const Bytes& t) override { events.push_back("link " + t.toString()); }

private:
  int chunks_ = 0;
};

// A fresh directory under the system's temporary directory, removed with everything below it
// when the object goes (write bits are restored first, since trees are written read-only).
class TempDir {
public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-st-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w <= 0) throw std::runtime_error("write " + path);
    off += static_cast<std::size_t>(w);
  }
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The bytes written as hex pairs separated by blanks ("c6 a0").
inline std::string hexBytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

inline std::string toHex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Runs a parser over the given chunks of input.
template <class P>
auto runOnChunks(const P& parser, std::vector<Bytes> chunks) {
  return codec::runGetTOnChunks(parser, codec::LazyBytes::fromChunks(std::move(chunks)));
}

// The number of descriptors this process has open.
inline int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the listing's own descriptor
}

}  // namespace zarn::vorl::testing
