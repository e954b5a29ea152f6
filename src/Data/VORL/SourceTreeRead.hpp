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

// The deepest tree that is read, in levels of nodes (the node at the path given is level 1):
// as deep as the decoder of the tree encoding accepts, so that every tree read can be sent and
// read back. A node below it is refused with this message before any of it is read.
inline constexpr std::size_t kMaxSourceTreeDepth = 512;
inline constexpr const char* kTreeTooDeepMessage = "tree nested deeper than the limit of 512 levels";

// `Executable` when the owner-execute bit of the status record's mode is set, else `Data`.
SourcePerm sourcePermOf(const struct stat& st);
// The length announced for a file's contents: the status record's size.
std::int64_t sourceLengthOf(const struct stat& st);

// Reads the file-system object at `path` (raw bytes, relative to the working directory unless
// absolute) into `sink`. The status of every path is taken without following a symbolic link: a
// link is read as a link, its target unresolved (an entry its directory lists as a regular file is
// opened without following a link and its status taken from the open file; when it is no longer
// that file, it is taken up again as any other entry). Every entry is looked up, opened and read
// relative to a descriptor of the directory it was listed in, so a directory of the tree swapped
// for a link while it is read never leads the walk outside the tree; only the deepest
// kHeldDirectories directories keep a descriptor open at once. Directory entries are delivered in
// ascending unsigned-byte order of their names, without "." and "..", so one tree gives one
// encoding on every machine. A regular file is announced with its status size and delivered in
// pieces of at most `contentsChunkSize` bytes.
//
// Throws SourceIOError, naming the operation and the path, when a system call fails; when an
// entry is neither a directory, a regular file nor a symbolic link (it is never opened); when a
// file or directory changes while it is read (a file whose size differs from its status, an
// entry replaced between its status and its opening, a directory moved away from its parent
// while its entries were read, a name listed twice); when the tree is deeper than
// kMaxSourceTreeDepth (kTreeTooDeepMessage, naming the first node too deep); and when the path
// holds a zero byte. No piece beyond the announced length ever reaches the sink. Exceptions of
// the sink pass through unchanged. Every descriptor is closed on every path.
void readSourceTree(std::string_view path, SourceTreeSink& sink);

// `readSourceTree` for a path given as UTF-8 text (see textPathBytes).
void readSourceTreeText(std::string_view path, SourceTreeSink& sink);

}  // namespace zarn::vorl
