// The file-system layer under the source tree reader and writer: I/O errors
// that name the operation and the path, and the process-wide table of regular files in use
// (any number of readers or one writer per file).
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "codec/Posix.hpp"

namespace zarn::vorl {

// A failed file-system operation. `what()` reads "<operation>: <path>: <system error>", or
// "<operation>: <path>: <reason>" for a refusal of our own (then `errorCode()` is 0).
class SourceIOError : public std::runtime_error {
public:
  SourceIOError(std::string operation, std::string path, int errorCode);
  SourceIOError(std::string operation, std::string path, std::string reason);

  const std::string& operation() const { return operation_; }
  const std::string& path() const { return path_; }
  int errorCode() const { return errorCode_; }

private:
  std::string operation_;
  std::string path_;
  int errorCode_ = 0;
};

// Owned descriptors are the codec library's (codec/Posix.hpp).
using codec::Fd;

// Registration of one regular file (by device and inode) in the process-wide table of files in
// use through the tree reader and writer. Readers share a file; a writer has it alone. Ends
// when the object is destroyed.
class FileUse {
public:
  enum class Mode { Read, Write };
  FileUse() = default;
  FileUse(const FileUse&) = delete;
  FileUse& operator=(const FileUse&) = delete;
  FileUse(FileUse&& o) noexcept
      : dev_(o.dev_), ino_(o.ino_), mode_(o.mode_), held_(std::exchange(o.held_, false)) {}
  FileUse& operator=(FileUse&& o) noexcept {
    if (this != &o) {
      release();
      dev_ = o.dev_;
      ino_ = o.ino_;
      mode_ = o.mode_;
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  ~FileUse() { release(); }

  // Registers the file; returns nothing and leaves `out` empty when the rule forbids it.
  static bool acquire(dev_t dev, ino_t ino, Mode mode, FileUse& out);
  void release();

private:
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Mode mode_ = Mode::Read;
  bool held_ = false;
};

// `path` as a NUL-terminated string for the system; refuses a path holding a zero byte with an
// invalid-argument error naming `operation`.
std::string systemPath(std::string_view operation, std::string_view path);

// The UTF-8 bytes of a text path, with every encoded surrogate code point (U+D800 to U+DFFF)
// replaced by U+FFFD.
std::string textPathBytes(std::string_view text);

}  // namespace zarn::vorl
