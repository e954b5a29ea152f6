// The file and pipe operations under the store: owned descriptors, interruptible reads that
// hand on whatever has arrived, whole writes, directories with their parents, exclusive
// temporary files, and the check of entry names taken from scripts.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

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

// Creates the directory and every missing parent; existing directories are fine.
void makeDirectories(const std::string& path);

// Creates a new file "<dir>/<unique>.tmp" exclusively with mode 0600, open for reading and
// writing. Returns the descriptor and sets `path`.
Fd createTempFile(const std::string& dir, std::string& path);

// Refuses (InvalidEntryName) a name that is empty, begins with "/", or has an empty, "." or
// ".." segment; such a name would reach outside the entry directory or name a directory.
void checkEntryName(const std::string& name);

}  // namespace zarn::realize
