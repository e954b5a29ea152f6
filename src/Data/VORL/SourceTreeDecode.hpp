// The decoder of the source tree encoding, on the resumable parser.
#pragma once

#include <cstdint>
#include <string>

#include "codec/GetT.hpp"
#include "src/Data/VORL/SourceTreeSink.hpp"

namespace zarn::vorl {

// The decoder of one encoded tree: a resumable parser that drives `sink` while the bytes
// arrive (each event as soon as its part of the input has been read) and stops right after the
// tree. Nothing is buffered beyond one header, one name or link target, and one chunk of
// unannounced contents, which is handed on whole so that re-encoding reproduces the input.
// Shortest forms are not required and entries may come in any order, but a directory that names
// one entry twice is a decode error, found before the second entry reaches the sink; so is a
// tag other than 6, 7 and 8. Failures are parser errors with the CBOR decoders' messages;
// exceptions of the sink pass through. Nesting deeper than the parser's limit is an error.
codec::GetT<codec::Unit> sourceTreeDecoder(SourceTreeSink& sink);

// Messages of the decoder's own checks.
inline constexpr const char* kDuplicateEntryMessage = "Duplicate entry name in directory: ";
std::string sourceTreeTagMessage(std::int64_t tag);
std::string fileArraySizeMessage(std::int64_t count);

}  // namespace zarn::vorl
