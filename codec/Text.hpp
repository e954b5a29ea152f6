// UTF-8 texts and lazy texts.
//
// A text is a std::string holding well-formed UTF-8. Texts rebuilt from outside bytes are
// checked strictly (no overlong form, no surrogate, nothing above U+10FFFF, no cut-off
// sequence); ill-formed bytes raise `InvalidUtf8`, a step failure, where the text is rebuilt.
// A lazy text is a series of non-empty text chunks, each produced when first needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/Bytes.hpp"
#include "codec/LazyBytes.hpp"
#include "codec/Step.hpp"

namespace zarn::codec {

class InvalidUtf8 : public StepFailure {
public:
  using StepFailure::StepFailure;
};

struct Utf8Scan {
  enum Status { Ok, Incomplete, Invalid } status = Ok;
  // Ok: the length of the input. Incomplete: where the cut-off sequence at the end starts.
  // Invalid: where the first ill-formed sequence starts.
  std::size_t offset = 0;
};

// Scans bytes as UTF-8. A sequence that is a well-formed beginning but runs into the end of the
// input is Incomplete, not Invalid.
Utf8Scan scanUtf8(const std::uint8_t* data, std::size_t size);
inline Utf8Scan scanUtf8(std::string_view s) {
  return scanUtf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline bool isValidUtf8(std::string_view s) { return scanUtf8(s).status == Utf8Scan::Ok; }

// The text whose UTF-8 encoding is exactly the given bytes; throws InvalidUtf8 otherwise.
// `base` is added to the byte offset in the message (the bytes that came before).
std::string decodeUtf8(std::string_view bytes, std::size_t base = 0);
inline std::string decodeUtf8(const Bytes& bytes) { return decodeUtf8(bytes.view()); }

// Decoding of a text that arrives in pieces: a character divided between pieces is carried
// over, so the pieces decode exactly as their concatenation would.
struct Utf8Carry {
  std::string carry;       // the cut-off sequence at the end of the bytes so far (at most 3 bytes)
  std::size_t consumed = 0;  // bytes decoded before the carry
  // The completed text of carry + bytes; the new carry is left in `next`. Throws InvalidUtf8.
  std::string feed(std::string_view bytes, Utf8Carry& next) const;
  // Throws InvalidUtf8 if a sequence is left cut off at the end.
  void finish() const;
};

class LazyText : public LazyChunks<std::string> {
public:
  using LazyChunks<std::string>::LazyChunks;
  LazyText() = default;
  LazyText(LazyChunks<std::string> c) : LazyChunks<std::string>(std::move(c)) {}  // NOLINT
  static LazyText fromChunks(std::vector<std::string> chunks) {
    return LazyChunks<std::string>::fromChunks(std::move(chunks));
  }
  static LazyText generate(Producer next) { return LazyChunks<std::string>::generate(std::move(next)); }
  std::string concat() const {
    std::string out;
    for (const auto& c : chunks()) out += c;
    return out;
  }
  friend bool operator==(const LazyText& a, const LazyText& b) { return a.concat() == b.concat(); }
};

}  // namespace zarn::codec
