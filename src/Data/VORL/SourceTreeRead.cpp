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

#include "codec/GetT.hpp"
#include "src/Data/VORL/SourceTreeDirs.hpp"
#include "src/Data/VORL/SourceTreeDisk.hpp"

namespace zarn::vorl {

SourcePerm sourcePermOf(const struct stat& st) {
  return (st.st_mode & S_IXUSR) != 0 ? SourcePerm::Executable : SourcePerm::Data;
}

std::int64_t sourceLengthOf(const struct stat& st) { return static_cast<std::int64_t>(st.st_size); }

namespace {

constexpr const char* kChanged = "file changed while reading";
constexpr const char* kDirChanged = "directory changed while reading";

// The decoder of the tree encoding counts one level of nesting per node and accepts this many:
// a tree read deeper could be stored but never read back or sent.
static_assert(kMaxSourceTreeDepth == static_cast<std::size_t>(codec::kMaxNestingDepth));

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Fd openAtRetrying(int dirFd, const char* name, int flags) {
  for (;;) {
    int fd = ::openat(dirFd, name, flags);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return Fd();
  }
}

// Every node is reached relative to the descriptor of the directory it was listed in (the top
// node relative to the working directory, by the path as given), without following a link, so a
// directory of the tree swapped for a link while the tree is read can never lead the walk out.
class Reader {
public:
  Reader(std::string top, SourceTreeSink& sink)
      : sink_(sink), dirs_(std::move(top)), buf_(new std::uint8_t[contentsChunkSize]) {}

  // The node `name` of the deepest open directory; the top node when none is open, `name` then
  // being its path. `depth` counts the node's own level, the top node being level 1.
  void node(const char* name, std::size_t depth) {
    if (depth > kMaxSourceTreeDepth)
      throw SourceIOError("readSourceTree", dirs_.pathOf(name), kTreeTooDeepMessage);
    const int at = dirs_.empty() ? AT_FDCWD : dirs_.fd();
    struct stat st;
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      throw SourceIOError("getSymbolicLinkStatus", dirs_.pathOf(name), errno);
    switch (st.st_mode & S_IFMT) {
      case S_IFLNK: return link(at, name);
      case S_IFDIR: return directory(at, name, st, depth);
      case S_IFREG: return file(at, name, st);
      default:
        throw SourceIOError("readSourceTree", dirs_.pathOf(name),
                            "not a regular file, directory or symbolic link");
    }
  }

private:
  void link(int at, const char* name) {
    // Targets are at most PATH_MAX - 1 bytes; one byte more tells a truncated answer apart.
    constexpr std::size_t kTargetRoom = 4097;
    static_assert(kTargetRoom <= contentsChunkSize);
    char* target = reinterpret_cast<char*>(buf_.get());
    ssize_t n = ::readlinkat(at, name, target, kTargetRoom);
    if (n < 0) throw SourceIOError("readSymbolicLink", dirs_.pathOf(name), errno);
    if (static_cast<std::size_t>(n) == kTargetRoom)
      throw SourceIOError("readSymbolicLink", dirs_.pathOf(name), ENAMETOOLONG);
    sink_.symLink(Bytes::copy(target, static_cast<std::size_t>(n)));
  }

  void directory(int at, const char* name, const struct stat& st, std::size_t depth) {
    Fd fd = openAtRetrying(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!fd) throw SourceIOError("openDirStream", dirs_.pathOf(name), errno);
    struct stat now;
    if (::fstat(fd.get(), &now) != 0) throw SourceIOError("openDirStream", dirs_.pathOf(name), errno);
    if (!sameObject(st, now)) throw SourceIOError("openDirStream", dirs_.pathOf(name), kDirChanged);
    dirs_.push(std::move(fd), dirs_.empty() ? std::string() : std::string(name));

    std::vector<Bytes> names = listing();
    sink_.beginDir(static_cast<std::int64_t>(names.size()));
    std::string child;
    for (const Bytes& entry : names) {
      sink_.entryName(entry);
      child.assign(entry.view());
      node(child.c_str(), depth + 1);
    }
    if (int err = dirs_.pop("openDirStream", kDirChanged).close())
      throw SourceIOError("closeDirStream", dirs_.pathOf(name), err);
    sink_.endDir();
  }

  // The deepest directory's names without "." and "..", in ascending byte order; complete and
  // with the stream closed before the sink is touched. The stream reads a duplicate of the
  // directory's descriptor, which stays open for the entries.
  std::vector<Bytes> listing() {
    int dup = ::fcntl(dirs_.fd(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) throw SourceIOError("openDirStream", dirs_.path(), errno);
    Fd fd(dup);
    DirStream dir(::fdopendir(fd.get()));
    if (!dir) throw SourceIOError("openDirStream", dirs_.path(), errno);
    fd.release();  // the stream owns it now

    std::vector<Bytes> names;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (e == nullptr) {
        if (errno == 0) break;
        if (errno == EINTR) continue;
        throw SourceIOError("readDirStream", dirs_.path(), errno);
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      names.push_back(Bytes::copy(name));
    }
    // closedir releases the descriptor whatever it reports; it is never repeated.
    int rc = ::closedir(dir.release());
    if (rc != 0 && errno != EINTR) throw SourceIOError("closeDirStream", dirs_.path(), errno);

    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end())
      throw SourceIOError("readDirStream", dirs_.path(), kDirChanged);
    return names;
  }

  void file(int at, const char* name, const struct stat& st) {
    // Non-blocking and without following links, so that an entry swapped for a FIFO or a link
    // after its status was taken can neither block the open nor lead elsewhere.
    Fd fd = openAtRetrying(at, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (!fd) throw SourceIOError("openFdAt", dirs_.pathOf(name), errno);
    struct stat now;
    if (::fstat(fd.get(), &now) != 0) throw SourceIOError("openFdAt", dirs_.pathOf(name), errno);
    if (!S_ISREG(now.st_mode) || !sameObject(st, now))
      throw SourceIOError("readFile", dirs_.pathOf(name), kChanged);
    FileUse use;
    if (!FileUse::acquire(now.st_dev, now.st_ino, FileUse::Mode::Read, use))
      throw SourceIOError("openFile", dirs_.pathOf(name), "file is locked");

    const std::int64_t length = sourceLengthOf(st);
    sink_.beginFile(sourcePermOf(st), length);
    std::int64_t delivered = 0;
    for (;;) {
      ssize_t n = ::read(fd.get(), buf_.get(), contentsChunkSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw SourceIOError("readFile", dirs_.pathOf(name), errno);
      }
      if (n == 0) break;
      // Refused before delivery: a piece past the announced length never reaches the sink.
      if (n > length - delivered) throw SourceIOError("readFile", dirs_.pathOf(name), kChanged);
      delivered += n;
      sink_.fileChunk(Bytes::copy(buf_.get(), static_cast<std::size_t>(n)));
      // A short read of a regular file ends at its end of file: when it also ends at the
      // announced length, the read that would return 0 is saved.
      if (static_cast<std::size_t>(n) < contentsChunkSize && delivered == length) break;
    }
    if (int err = fd.close()) throw SourceIOError("closeFile", dirs_.pathOf(name), err);
    use.release();
    if (delivered != length) throw SourceIOError("readFile", dirs_.pathOf(name), kChanged);
    sink_.endFile();
  }

  SourceTreeSink& sink_;
  DirectoryChain dirs_;
  std::unique_ptr<std::uint8_t[]> buf_;  // one read's worth (or one link target); copied out
};

}  // namespace

void readSourceTree(std::string_view path, SourceTreeSink& sink) {
  std::string top = systemPath("getSymbolicLinkStatus", path);
  Reader r(top, sink);
  r.node(top.c_str(), 1);
}

void readSourceTreeText(std::string_view path, SourceTreeSink& sink) {
  readSourceTree(textPathBytes(path), sink);
}

}  // namespace zarn::vorl
