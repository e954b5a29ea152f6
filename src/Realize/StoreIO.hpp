// The file and pipe operations under the store: owned descriptors, interruptible reads that
// hand on whatever has arrived, whole writes, directories with their parents, exclusive
// temporary files, and the check of entry names taken from scripts.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/Posix.hpp"

namespace zarn::realize {

// Owned descriptors, whole writes and the errno failure are the codec library's
// (codec/Posix.hpp): closed exactly once, interruptible waits.
using codec::Fd;
using codec::throwErrno;
using codec::writeAll;

// Waits (interruptibly) until fd has data or has ended, then reads at most `max` bytes: whatever
// has arrived. An empty result is the end of the stream. Read errors raise std::system_error.
codec::Bytes readSome(int fd, std::size_t max);

// Creates the directory and every missing parent; existing directories are fine. Gives the
// directories it created, outermost first.
std::vector<std::string> makeDirectories(const std::string& path);

// Creates a new file "<dir>/<unique>.tmp" exclusively with mode 0600, open for reading and
// writing, and holds an exclusive lock (flock) on it for as long as the descriptor is open, so
// that no sweep takes it from a live writer. Returns the descriptor and sets `path`.
Fd createTempFile(const std::string& dir, std::string& path);

// A temporary file that no live writer can own is removed by the sweep: it must have been left
// unchanged for at least this long, and its lock must be free (its writer has gone).
inline constexpr std::chrono::minutes kStaleTempAge{10};

// Removes from the directory every regular file whose name ends in ".tmp", that was last
// modified at least `minAge` ago and whose lock can be taken at once. Gives how many it removed.
// A directory that does not exist has none; other failures to list it raise std::system_error.
std::size_t sweepStaleTemporaries(const std::string& dir, std::chrono::seconds minAge = kStaleTempAge);

// Refuses (InvalidEntryName) a name that is empty, begins with "/", or has an empty, "." or
// ".." segment; such a name would reach outside the entry directory or name a directory.
void checkEntryName(const std::string& name);

}  // namespace zarn::realize
