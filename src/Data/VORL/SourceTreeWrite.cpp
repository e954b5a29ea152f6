// The source tree writer.
#include "src/Data/VORL/SourceTreeWrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zarn::vorl {

namespace {

// Pieces smaller than this are gathered into one write; a piece of this size or more bypasses the
// buffer.
constexpr std::size_t kBufferSize = 64 * 1024;
// Access time first, then modification time, the order futimens expects.
constexpr const struct timespec kEpoch[2] = {{0, 0}, {0, 0}};

// The name as it may be shown in a message: printable ASCII kept, every other byte as \xNN.
std::string shownName(std::string_view name) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : name) {
    // The quote and the backslash are escaped too, so a shown name cannot be mistaken for another:
    // the bytes a, NUL, b come out as "a\x00b".
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Members are initialised in declaration order, so root_ copies the string before dirs_ takes it
// by move; root_ must stay declared first.
SourceTreeWriter::SourceTreeWriter(std::string root) : root_(root), dirs_(std::move(root)) {}

// Decides where the next node goes and uses up the pending name. Each event that creates a node
// calls this exactly once, before touching the disk.
SourceTreeWriter::Target SourceTreeWriter::nextTarget() {
  if (finished_) throw std::logic_error("SourceTreeWriter: a second tree after the first");
  if (dirs_.empty()) {
    // The root was begun but no directory is open, as after a failed attempt to create it; the
    // same writer cannot try again.
    if (started_) throw std::logic_error("SourceTreeWriter: node outside the root directory");
    started_ = true;
    // The root's last component is created relative to its parent, like every other node; the
    // parent is the caller's own path and is resolved as given.
    std::string sys = systemPath("writeSourceTree", root_);
    // "/tmp/out/" loses its trailing slash and splits into parent "/tmp" and base "out"; "out"
    // alone gets the parent "." and "/out" the parent "/". For "/" the base is empty and is
    // refused below.
    std::size_t end = sys.size();
    while (end > 1 && sys[end - 1] == '/') --end;
    std::size_t slash = sys.rfind('/', end - 1);
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : sys.substr(0, slash));
    std::string base = slash == std::string::npos ? sys.substr(0, end) : sys.substr(slash + 1, end - slash - 1);
    if (!isValidEntryName(base))
      throw SourceIOError("writeSourceTree", root_, "refused root name " + shownName(base));
    int fd;
    do fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw SourceIOError("openDirectory", parent, errno);
    // The first field is the plain number for the system calls; the Fd beside it owns the
    // descriptor and closes it when the caller's Target goes out of scope.
    return {fd, Fd(fd), std::move(base)};
  }
  if (!hasPending_) throw std::logic_error("SourceTreeWriter: entry without a name");
  hasPending_ = false;
  // The empty Fd marks a borrowed descriptor: the chain owns it and the Target must not close it.
  return {dirs_.fd(), Fd(), std::move(pending_)};
}

// The announced count is ignored; the directory ends when endDir arrives.
void SourceTreeWriter::beginDir(std::int64_t) {
  if (file_) throw std::logic_error("SourceTreeWriter: directory inside a file");
  Target t = nextTarget();
  int rc;
  // Owner-writable for now so that entries can be created inside; endDir takes the write bits
  // away.
  do rc = ::mkdirat(t.dirFd, t.name.c_str(), 0755);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) throw SourceIOError("createDirectory", dirs_.pathOf(t.name), errno);
  int fd;
  // mkdirat returns no descriptor, so the directory is opened in a second step. O_NOFOLLOW makes
  // that step fail if a link has taken the name in between.
  do fd = ::openat(t.dirFd, t.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw SourceIOError("openDirectory", dirs_.pathOf(t.name), errno);
  // The root is pushed with an empty name because the chain was built with the root's full path.
  dirs_.push(Fd(fd), dirs_.empty() ? std::string() : std::move(t.name));
}

void SourceTreeWriter::entryName(const Bytes& name) {
  if (dirs_.empty() || hasPending_ || file_) throw std::logic_error("SourceTreeWriter: entry name out of place");
  if (!isValidEntryName(name.view()))
    throw SourceIOError("writeSourceTree", dirs_.path(), "refused entry name " + shownName(name.view()));
  pending_.assign(name.view());
  hasPending_ = true;
}

void SourceTreeWriter::endDir() {
  if (dirs_.empty() || hasPending_ || file_)
    throw std::logic_error("SourceTreeWriter: end of directory out of place");
  // Sealed through its own descriptor: nothing between here and the directory can be swapped.
  if (::fchmod(dirs_.fd(), 0555) != 0) throw SourceIOError("setFileMode", dirs_.path(), errno);
  // This has to wait until the directory is complete, since creating an entry in it moves its
  // modification time.
  if (::futimens(dirs_.fd(), kEpoch) != 0) throw SourceIOError("setFileTimes", dirs_.path(), errno);
  // Copied first, because after the pop the chain's path is the parent's.
  std::string path = dirs_.path();
  if (int err = dirs_.pop("openDirectory", "directory changed while writing").close())
    throw SourceIOError("closeDirectory", path, err);
  if (dirs_.empty()) finished_ = true;
}

void SourceTreeWriter::beginFile(SourcePerm perm, std::optional<std::int64_t>) {
  if (file_) throw std::logic_error("SourceTreeWriter: file inside a file");
  Target t = nextTarget();
  // A read-only mode does not hinder the writing below: permissions are checked on later opens,
  // not on the descriptor that created the file.
  mode_t mode = perm == SourcePerm::Executable ? 0555 : 0444;
  int fd;
  do fd = ::openat(t.dirFd, t.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) throw SourceIOError("createFile", dirs_.pathOf(t.name), errno);
  // Stored before the checks that follow, so a throw from them still leaves the descriptor with an
  // owner.
  file_ = Fd(fd);
  filePath_ = dirs_.pathOf(t.name);
  struct stat st;
  if (::fstat(file_.get(), &st) != 0) throw SourceIOError("createFile", filePath_, errno);
  // The claim names the file by device and inode, not by path, and lasts until endFile or the
  // writer's destruction.
  if (!FileUse::acquire(st.st_dev, st.st_ino, FileUse::Mode::Write, fileUse_))
    throw SourceIOError("createFile", filePath_, "file is locked");
  buf_.clear();
  buf_.reserve(kBufferSize);
}

void SourceTreeWriter::writeAll(const std::uint8_t* data, std::size_t n) {
  if (int err = codec::writeAllOrErrno(file_.get(), data, n)) throw SourceIOError("writeFile", filePath_, err);
}

void SourceTreeWriter::flush() {
  writeAll(buf_.data(), buf_.size());
  buf_.clear();
}

void SourceTreeWriter::fileChunk(const Bytes& piece) {
  if (!file_) throw std::logic_error("SourceTreeWriter: contents outside a file");
  if (piece.empty()) return;
  // Buffered bytes go out before a piece that does not fit, which keeps the contents in order.
  // With 63000 bytes held, a piece of 7000 would make 70000, above 65536, so the 63000 are written
  // and the 7000 start a new buffer.
  if (buf_.size() + piece.size() > kBufferSize) flush();
  if (piece.size() >= kBufferSize)
    writeAll(piece.data(), piece.size());
  else
    buf_.insert(buf_.end(), piece.begin(), piece.end());
}

void SourceTreeWriter::endFile() {
  if (!file_) throw std::logic_error("SourceTreeWriter: end of a file never begun");
  flush();
  // Times are set through the descriptor after the last write, so the close leaves them at 0.
  if (::futimens(file_.get(), kEpoch) != 0) throw SourceIOError("setFileTimes", filePath_, errno);
  // Closed explicitly because close can report an error that a destructor could not pass on.
  if (int err = file_.close()) throw SourceIOError("closeFile", filePath_, err);
  fileUse_.release();
  // With no directory open this file was the root, so the tree is complete.
  if (dirs_.empty()) finished_ = true;
}

void SourceTreeWriter::symLink(const Bytes& target) {
  if (file_) throw std::logic_error("SourceTreeWriter: link inside a file");
  Target t = nextTarget();
  // symlinkat takes a C string and would cut the target at the zero byte, turning a, NUL, b into a
  // link to "a".
  if (target.view().find('\0') != std::string_view::npos)
    throw SourceIOError("createSymbolicLink", dirs_.pathOf(t.name), "refused link target " + shownName(target.view()));
  std::string to(target.view());
  // Fails if the name exists, even as a dangling link. The target is stored as text and need not
  // exist; links get no fixed mode or times.
  if (::symlinkat(to.c_str(), t.dirFd, t.name.c_str()) != 0)
    throw SourceIOError("createSymbolicLink", to + " -> " + dirs_.pathOf(t.name), errno);
  if (dirs_.empty()) finished_ = true;
}

}  // namespace zarn::vorl
