// The source tree reader: status, dispatch, directory listing, link targets, file contents.
#include "src/Data/VORL/SourceTreeRead.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "src/Data/VORL/SourceTreeDisk.hpp"

namespace zarn::vorl {

SourcePerm sourcePermOf(const struct stat& st) {
  return (st.st_mode & S_IXUSR) != 0 ? SourcePerm::Executable : SourcePerm::Data;
}

std::int64_t sourceLengthOf(const struct stat& st) { return static_cast<std::int64_t>(st.st_size); }

namespace {

constexpr const char* kChanged = "file changed while reading";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Fd openRetrying(const std::string& sys, int flags) {
  for (;;) {
    int fd = ::open(sys.c_str(), flags);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return Fd();
  }
}

class Reader {
public:
  explicit Reader(SourceTreeSink& sink) : sink_(sink), buf_(new std::uint8_t[contentsChunkSize]) {}

  void node(const std::string& path) {
    std::string sys = systemPath("getSymbolicLinkStatus", path);
    struct stat st;
    if (::lstat(sys.c_str(), &st) != 0) throw SourceIOError("getSymbolicLinkStatus", path, errno);
    switch (st.st_mode & S_IFMT) {
      case S_IFLNK: return link(path, sys);
      case S_IFDIR: return directory(path, sys, st);
      case S_IFREG: return file(path, sys, st);
      default:
        throw SourceIOError("readSourceTree", path,
                            "not a regular file, directory or symbolic link");
    }
  }

private:
  void link(const std::string& path, const std::string& sys) {
    // Targets are at most PATH_MAX - 1 bytes; one byte more tells a truncated answer apart.
    char target[4097];
    ssize_t n = ::readlink(sys.c_str(), target, sizeof target);
    if (n < 0) throw SourceIOError("readSymbolicLink", path, errno);
    if (static_cast<std::size_t>(n) == sizeof target)
      throw SourceIOError("readSymbolicLink", path, ENAMETOOLONG);
    sink_.symLink(Bytes::copy(target, static_cast<std::size_t>(n)));
  }

  void directory(const std::string& path, const std::string& sys, const struct stat& st) {
    std::vector<Bytes> names = listing(path, sys, st);
    sink_.beginDir(static_cast<std::int64_t>(names.size()));
    std::string child;
    for (const Bytes& name : names) {
      sink_.entryName(name);
      child.assign(path);
      child += '/';
      child.append(name.view());
      node(child);
    }
    sink_.endDir();
  }

  // The directory's names without "." and "..", in ascending byte order; complete and with the
  // stream closed before the sink is touched.
  std::vector<Bytes> listing(const std::string& path, const std::string& sys,
                             const struct stat& st) {
    Fd fd = openRetrying(sys, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!fd) throw SourceIOError("openDirStream", path, errno);
    struct stat now;
    if (::fstat(fd.get(), &now) != 0) throw SourceIOError("openDirStream", path, errno);
    if (!sameObject(st, now)) throw SourceIOError("openDirStream", path, "directory changed while reading");
    DirStream dir(::fdopendir(fd.get()));
    if (!dir) throw SourceIOError("openDirStream", path, errno);
    fd.release();  // the stream owns it now

    std::vector<Bytes> names;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (e == nullptr) {
        if (errno == 0) break;
        if (errno == EINTR) continue;
        throw SourceIOError("readDirStream", path, errno);
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      names.push_back(Bytes::copy(name));
    }
    // closedir releases the descriptor whatever it reports; it is never repeated.
    int rc = ::closedir(dir.release());
    if (rc != 0 && errno != EINTR) throw SourceIOError("closeDirStream", path, errno);

    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end())
      throw SourceIOError("readDirStream", path, "directory changed while reading");
    return names;
  }

  void file(const std::string& path, const std::string& sys, const struct stat& st) {
    // Non-blocking and without following links, so that an entry swapped for a FIFO or a link
    // after its status was taken can neither block the open nor lead elsewhere.
    Fd fd = openRetrying(sys, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (!fd) throw SourceIOError("openFdAt", path, errno);
    struct stat now;
    if (::fstat(fd.get(), &now) != 0) throw SourceIOError("openFdAt", path, errno);
    if (!S_ISREG(now.st_mode) || !sameObject(st, now)) throw SourceIOError("readFile", path, kChanged);
    FileUse use;
    if (!FileUse::acquire(now.st_dev, now.st_ino, FileUse::Mode::Read, use))
      throw SourceIOError("openFile", path, "file is locked");

    const std::int64_t length = sourceLengthOf(st);
    sink_.beginFile(sourcePermOf(st), length);
    std::int64_t delivered = 0;
    for (;;) {
      ssize_t n = ::read(fd.get(), buf_.get(), contentsChunkSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw SourceIOError("readFile", path, errno);
      }
      if (n == 0) break;
      // Refused before delivery: a piece past the announced length never reaches the sink.
      if (n > length - delivered) throw SourceIOError("readFile", path, kChanged);
      delivered += n;
      sink_.fileChunk(Bytes::copy(buf_.get(), static_cast<std::size_t>(n)));
      // A short read of a regular file ends at its end of file: when it also ends at the
      // announced length, the read that would return 0 is saved.
      if (static_cast<std::size_t>(n) < contentsChunkSize && delivered == length) break;
    }
    if (int err = fd.close()) throw SourceIOError("closeFile", path, err);
    use.release();
    if (delivered != length) throw SourceIOError("readFile", path, kChanged);
    sink_.endFile();
  }

  SourceTreeSink& sink_;
  std::unique_ptr<std::uint8_t[]> buf_;  // one read's worth; each piece is copied out of it
};

}  // namespace

void readSourceTree(std::string_view path, SourceTreeSink& sink) {
  Reader r(sink);
  r.node(std::string(path));
}

void readSourceTreeText(std::string_view path, SourceTreeSink& sink) {
  readSourceTree(textPathBytes(path), sink);
}

}  // namespace zarn::vorl
