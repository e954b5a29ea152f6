// The event interface of a source tree walk, through which every producer of a tree (disk
// reader, decoder, traversal of a value) meets every consumer (encoder, disk writer, value
// builder, visitor). It needs nothing of the tree types, so parsers and file-system code can
// use it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "codec/Bytes.hpp"

namespace zarn::vorl {

using codec::Bytes;

// ORDER: the alternative order is `SourcePerm`'s variant index; the encoding writes it as a
// boolean (true for `Executable`). Never reorder.
enum class SourcePerm : std::uint8_t {
  Executable = 0,  // the owner-execute bit was set when the node was read
  Data = 1,        // it was clear
};

// A producer calls, for one tree, depth first:
//   directory:  beginDir(count), then `count` times { entryName(name), <the entry's tree> },
//               then endDir();
//   file:       beginFile(perm, length), fileChunk(piece) per non-empty piece, endFile();
//   link:       symLink(target).
// `length`, when present, is the total number of bytes the pieces will hold (a tree read from
// disk); it is absent for a tree held in memory, and that decides the form of the contents in
// the encoding. Pieces are never empty. A consumer may throw from any event to end the walk;
// the producer then stops at once and lets the exception through.
class SourceTreeSink {
public:
  virtual ~SourceTreeSink() = default;
  virtual void beginDir(std::int64_t count) = 0;
  virtual void entryName(const Bytes& name) = 0;
  virtual void endDir() = 0;
  virtual void beginFile(SourcePerm perm, std::optional<std::int64_t> length) = 0;
  virtual void fileChunk(const Bytes& piece) = 0;
  virtual void endFile() = 0;
  virtual void symLink(const Bytes& target) = 0;
};

// A name that may stand for one path component: not empty, not "." or "..", and without the
// bytes "/" and NUL.
inline bool isValidEntryName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace zarn::vorl
