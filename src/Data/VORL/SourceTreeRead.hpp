// Reading a source tree from disk: the object at a path is walked depth first and handed to a
// tree sink as it is read; no tree is built and no file is held whole.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/Data/VORL/SourceTreeSink.hpp"

namespace zarn::vorl {

// The number of bytes every read of a file's contents asks for.
inline constexpr std::size_t contentsChunkSize = 32752;

// `Executable` when the owner-execute bit of the status record's mode is set, else `Data`.
SourcePerm sourcePermOf(const struct stat& st);
// The length announced for a file's contents: the status record's size.
std::int64_t sourceLengthOf(const struct stat& st);

// Reads the file-system object at `path` (raw bytes, relative to the working directory unless
// absolute) into `sink`. The status of every path is taken without following a symbolic link:
// a link is read as a link, its target unresolved. Directory entries are delivered in ascending
// unsigned-byte order of their names, without "." and "..", so one tree gives one encoding on
// every machine. A regular file is announced with its status size and delivered in pieces of
// at most `contentsChunkSize` bytes.
//
// Throws SourceIOError, naming the operation and the path, when a system call fails; when an
// entry is neither a directory, a regular file nor a symbolic link (it is never opened); when a
// file or directory changes while it is read (a file whose size differs from its status, an
// entry replaced between its status and its opening, a name listed twice); and when the path
// holds a zero byte. No piece beyond the announced length ever reaches the sink. Exceptions of
// the sink pass through unchanged. Every descriptor is closed on every path.
void readSourceTree(std::string_view path, SourceTreeSink& sink);

// `readSourceTree` for a path given as UTF-8 text (see textPathBytes).
void readSourceTreeText(std::string_view path, SourceTreeSink& sink);

}  // namespace zarn::vorl
