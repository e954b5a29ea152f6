// Source tree encoder and digest.
#include "src/Data/VORL/SourceTreeCodec.hpp"

#include "codec/CborEncode.hpp"
#include "codec/GetTHashed.hpp"



#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zarn::vorl {

void SourceTreeEncoder::header(std::uint8_t major, std::uint64_t arg) {
  consumer_(codec::cborHeaderChunk(major, static_cast<std::int64_t>(arg)));
}

void SourceTreeEncoder::byteString(const Bytes& s) {
  consumer_(codec::cborStringChunk(2, s.data(), s.size()));
}

// Writes tag 6 (0xc6) and a map header of major type 5. The count is fixed before any entry is
// seen, so the walk must deliver exactly that many name and tree pairs for the map to be well
// formed.
void SourceTreeEncoder::beginDir(std::int64_t count) {
  static const std::uint8_t tag = 0xc6;
  consumer_(Bytes::copy(&tag, 1));
  header(5, static_cast<std::uint64_t>(count));
}

void SourceTreeEncoder::entryName(const Bytes& name) { byteString(name); }

void SourceTreeEncoder::beginFile(SourcePerm perm, std::optional<std::int64_t> length) {
  // Tag 7, an array of two items, then the permission as a boolean, true (0xf5) for executable.
  // The contents that follow are the second item.
  const std::uint8_t head[3] = {0xc7, 0x82, perm == SourcePerm::Executable ? std::uint8_t{0xf5} : std::uint8_t{0xf4}};
  consumer_(Bytes::copy(head, 3));
  // A known length gives one definite string, and the pieces must add up to it. Without one, 0x5f
  // opens a string of separately headed chunks.
  if (length) {
    header(2, static_cast<std::uint64_t>(*length));
  } else {
    static const std::uint8_t open = 0x5f;
    consumer_(Bytes::copy(&open, 1));
  }
  // Remembered until endFile, because fileChunk and endFile have to follow the form chosen here.
  announced_.push_back(length.has_value());
}

void SourceTreeEncoder::fileChunk(const Bytes& piece) {
  if (announced_.empty()) throw std::logic_error("SourceTreeEncoder: contents outside a file");
  if (announced_.back()) {
    consumer_(piece);
  } else {
    // In the open form each piece is a byte string of its own: "abc" becomes 43 61 62 63.
    header(2, piece.size());
    consumer_(piece);
  }
}

void SourceTreeEncoder::endFile() {
  if (announced_.empty()) throw std::logic_error("SourceTreeEncoder: end of a file never begun");
  bool announced = announced_.back();
  announced_.pop_back();
  // Only the open form needs the break byte 0xff; a definite string ends by its length.
  if (!announced) {
    static const std::uint8_t brk = 0xff;
    consumer_(Bytes::copy(&brk, 1));
  }
}

void SourceTreeEncoder::symLink(const Bytes& target) {
  static const std::uint8_t tag = 0xc8;
  consumer_(Bytes::copy(&tag, 1));
  byteString(target);
}

// ---------------------------------------------------------------------------------------------

std::string encodeSourceTree(const std::function<void(SourceTreeSink&)>& walk) {
  std::string out;
  SourceTreeEncoder enc([&](const Bytes& b) { out.append(b.view()); });
  walk(enc);
  return out;
}

SourceID sourceIdOf(const std::function<void(SourceTreeSink&)>& walk) {
  codec::Sha256 h;
  // Hashes each piece as it is produced, so the encoding is never held as a whole. The digest
  // equals that of encodeSourceTree's output for the same walk.
  SourceTreeEncoder enc([&](const Bytes& b) { h.update(b); });
  walk(enc);
  return SourceID{h.finish()};
}

}  // namespace zarn::vorl
