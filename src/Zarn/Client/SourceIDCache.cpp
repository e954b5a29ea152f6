/*
 * Runs an action on the decoded content of a cache file and replaces the file with the cache that
 * the action returns. useSourceIDCache claims the opened file in a process-wide set, reads and
 * decodes it, calls the action, and puts the encoded result in place by a rename. The claim is
 * given back on success and failure alike, and a failure while it is held comes out wrapped in
 * SourceIDCacheError.
 */
#include "src/Zarn/Client/SourceIDCache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "codec/Posix.hpp"
#include "codec/Show.hpp"

namespace zarn::client {

void SourceIDCacheError::showsPrec(std::string& out, int prec) const {
  // The wrapped error is shown at precedence 11, so it puts parentheses around itself where it
  // needs them as an argument.
  codec::showParen(out, prec >= 11, [&] {
    out += "SourceIDCacheError ";
    wrapped.showsPrec(out, 11);
  });
}

std::string sourceIDCachePath(const std::string& cacheSetting) { return cacheSetting + "/source.cache"; }

namespace {

// The cache files that a use in this process holds open, by device and inode: a second use of
// the same file while the first is running is refused as busy.
class OpenFiles {
public:
  // False when the file is already held. Test and insertion are one step under the lock, so two
  // threads cannot both claim it; device and inode also match when the same file is reached by two
  // different paths.
  bool claim(dev_t dev, ino_t ino) {
    std::lock_guard<std::mutex> lock(mu_);
    return held_.insert({dev, ino}).second;
  }
  void release(dev_t dev, ino_t ino) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.erase({dev, ino});
  }

private:
  std::mutex mu_;
  std::set<std::pair<dev_t, ino_t>> held_;
};

OpenFiles& openFiles() {
  static OpenFiles files;
  return files;
}

codec::Bytes readAll(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) codec::throwErrno(path);
  // Refuses directories, pipes and devices, for which reading up to an end may fail or block.
  if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), path + ": not a regular file");
  std::string content;
  std::uint8_t buf[16384];
  for (;;) {
    std::size_t n = codec::readSome(fd, buf, sizeof buf, path.c_str());
    if (n == 0) break;
    content.append(reinterpret_cast<const char*>(buf), n);
  }
  return codec::Bytes::adopt(std::move(content));
}

// Writes `bytes` to a new file beside `path` and renames it over `path`; the new file is removed
// again when anything fails.
void replaceFile(const std::string& path, const codec::Bytes& bytes) {
  static std::atomic<std::uint64_t> counter{0};
  // The process id and the counter keep the names apart across processes and threads, and O_EXCL
  // refuses a leftover file of the same name. Being in the same directory keeps the rename within
  // one file system.
  std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  codec::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) codec::throwErrno(temp);
  try {
    codec::writeAll(fd.get(), bytes.data(), bytes.size(), temp.c_str());
    // An error that shows up at close must stop the rename, or an incomplete file could replace
    // the old cache.
    if (int e = fd.close()) throw std::system_error(e, std::generic_category(), temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) codec::throwErrno(path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace

std::any useSourceIDCache(const std::string& path,
                          const std::function<std::pair<std::any, SourceIDCache>(const SourceIDCache&)>& action) {
  // A missing file is created empty, so the first use decodes zero bytes.
  codec::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) codec::throwErrno(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) codec::throwErrno(path);
  // Outside the try block, so a refused use does not release the claim of the one that is running.
  if (!openFiles().claim(st.st_dev, st.st_ino))
    throw std::system_error(EBUSY, std::generic_category(), path + ": file is locked");
  std::any result;
  try {
    SourceIDCache cache = decodeSourceIDCache(readAll(fd.get(), path));
    std::pair<std::any, SourceIDCache> r = action(cache);
    codec::Bytes encoded = encodeSourceIDCache(r.second);
    replaceFile(path, encoded);
    // Reached after the new file is in place: the caller gets no result when the cache could not
    // be stored.
    result = std::move(r.first);
  } catch (...) {
    openFiles().release(st.st_dev, st.st_ino);
    throw SourceIDCacheError(jobs::SomeException::current());
  }
  openFiles().release(st.st_dev, st.st_ino);
  if (int e = fd.close()) throw std::system_error(e, std::generic_category(), path);
  return result;
}

script::WithSourceIDCache withSourceIDCache(const std::string& path) {
  return script::WithSourceIDCache{
      [path](const std::function<std::pair<std::any, SourceIDCache>(const SourceIDCache&)>& action) {
        return useSourceIDCache(path, action);
      }};
}

}  // namespace zarn::client
