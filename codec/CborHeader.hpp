// CBOR item headers: the reader (initial byte, major type check, argument) and the
// shortest-form writer.
//
// A header is a major type (0 to 7) and an optional signed 64-bit argument, absent exactly for
// auxiliary value 31. An eight-byte argument of 2^63 or more is read as a negative number;
// callers decide what a negative length or count means. The reader enforces no shortest form;
// the writer always writes the shortest form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/Bytes.hpp"
#include "codec/GetT.hpp"
#include "codec/GetTBytes.hpp"

namespace zarn::codec {

struct CborHeader {
  CborHeader() = default;
  // Braces: a unit may have <sys/sysmacros.h>'s function-like `major` macro in scope.
  CborHeader(std::uint8_t m, std::optional<std::int64_t> a) : major{m}, argument{a} {}
  std::uint8_t major = 0;
  std::optional<std::int64_t> argument;
  friend bool operator==(const CborHeader&, const CborHeader&) = default;
};

// "Invalid CBOR major type (expected %d, got %d)"
std::string invalidMajorTypeMessage(int expected, int got);
// "Invalid auxiliary value for CBOR header (must be <28 or ==31, got %d)"
std::string invalidAuxiliaryMessage(int aux);
inline constexpr const char* kAbsentTagArgumentMessage =
    "Invalid absent auxiliary value for 'tag' major mode";

// ---- Reading ----------------------------------------------------------------------------------

namespace detail {
struct ArgFromU64 {
  std::optional<std::int64_t> operator()(std::uint64_t v) const {
    return static_cast<std::int64_t>(v);  // two's complement: 2^63 and above arrive negative
  }
};
}  // namespace detail

// The argument that follows an initial byte (its low five bits select it).
struct CborArgumentP {
  using value_type = std::optional<std::int64_t>;
  std::uint8_t initial;
  ParseStep<value_type> step(const Bytes& c, std::size_t& pos) const {
    unsigned aux = initial & 0x1Fu;
    if (aux < 24) return ParseStep<value_type>::done(static_cast<std::int64_t>(aux));
    if (aux == 31) return ParseStep<value_type>::done(std::nullopt);
    if (aux > 27) return ParseStep<value_type>::fail(invalidAuxiliaryMessage(static_cast<int>(aux)));
    std::size_t w = std::size_t{1} << (aux - 24);
    if (c.size() - pos >= w) {
      std::uint64_t v = detail::loadBE(c.data() + pos, static_cast<int>(w));
      pos += w;
      return ParseStep<value_type>::done(static_cast<std::int64_t>(v));
    }
    return split(c, pos);
  }
  // An argument whose bytes run past the end of the chunk (compiled once, in CborHeader.cpp).
  ParseStep<value_type> split(const Bytes& c, std::size_t& pos) const;
};

// The parser of the argument selected by an initial byte; consumes only the argument bytes.
inline CborArgumentP decodeCborHeader(std::uint8_t initial) { return {initial}; }

namespace detail {
struct WithMajor {
  std::uint8_t major;
  CborHeader operator()(std::optional<std::int64_t> a) const { return {major, a}; }
};
// The header whose initial byte b has been read, from its argument on (compiled once, in
// CborHeader.cpp): what a header reader does when the argument is not at hand in the chunk.
ParseStep<CborHeader> cborHeaderAfterInitial(std::uint8_t b, const Bytes& c, std::size_t& pos);
}  // namespace detail

template <class Test, class Message>
struct ExpectMajorTypeP {
  using value_type = CborHeader;
  Test test;
  Message message;
  ParseStep<CborHeader> step(const Bytes& c, std::size_t& pos) const {
    if (pos == c.size()) return ParseStep<CborHeader>::partial(*this);
    std::uint8_t b = c[pos++];
    auto major = static_cast<std::uint8_t>(b >> 5);
    // The major type is checked before the auxiliary value is looked at.
    if (!test(major)) return ParseStep<CborHeader>::fail(std::string(message(major)));
    // Fast paths: the argument in the initial byte, or all its bytes in this chunk.
    unsigned aux = b & 0x1Fu;
    if (aux < 24) return ParseStep<CborHeader>::emplace(major, static_cast<std::int64_t>(aux));
    if (aux <= 27) {
      std::size_t w = std::size_t{1} << (aux - 24);
      if (c.size() - pos >= w) {
        auto v = static_cast<std::int64_t>(detail::loadBE(c.data() + pos, static_cast<int>(w)));
        pos += w;
        return ParseStep<CborHeader>::emplace(major, v);
      }
    }
    return detail::cborHeaderAfterInitial(b, c, pos);
  }
};

// Reads one header whose major type passes `test`; otherwise fails with `message(major)` after
// consuming the initial byte only.
template <class Test, class Message>
ExpectMajorTypeP<std::decay_t<Test>, std::decay_t<Message>> expectMajorType(Test&& test,
                                                                             Message&& message) {
  return {std::forward<Test>(test), std::forward<Message>(message)};
}

struct ExpectHeaderP {
  using value_type = std::optional<std::int64_t>;
  std::uint8_t expected;
  ParseStep<value_type> step(const Bytes& c, std::size_t& pos) const {
    if (pos == c.size()) return awaitInput();
    std::uint8_t b = c[pos++];
    if ((b >> 5) != expected) return ParseStep<value_type>::fail(invalidMajorTypeMessage(expected, b >> 5));
    return CborArgumentP{b}.step(c, pos);
  }
  // The Partial that waits for the header's first byte (compiled once, in CborHeader.cpp).
  ParseStep<value_type> awaitInput() const;
};

// Reads one header of the expected major type and yields its argument.
inline ExpectHeaderP expectHeader(std::uint8_t expected) { return {expected}; }

struct TagHeaderP {
  using value_type = std::int64_t;
  ParseStep<std::int64_t> step(const Bytes& c, std::size_t& pos) const;
};

// Reads one tag header (major type 6) and yields its number, unchanged.
inline TagHeaderP getTagHeader() { return {}; }

// ---- Writing ----------------------------------------------------------------------------------

// The free part of an output buffer.
struct OutputRange {
  std::uint8_t* pos;
  std::uint8_t* end;
};

// The size of the shortest-form header with this argument (1, 2, 3, 5 or 9 bytes).
std::size_t cborHeaderSize(std::optional<std::int64_t> argument);

// Writes the shortest-form header at r.pos and advances r.pos when it fits in r; otherwise
// writes nothing, leaves r unchanged and returns false (the caller then provides a range with
// cborHeaderSize(argument) bytes free). Only the low three bits of `major` are used. A negative
// argument, which no caller passes, is written as its 64-bit two's-complement pattern.
bool encodeCborHeader(std::uint8_t major, std::optional<std::int64_t> argument, OutputRange& r);

// Collects one chunk: headers and payload bytes written back to back into growable storage.
class ChunkWriter {
public:
  void header(std::uint8_t major, std::optional<std::int64_t> argument);
  void bytes(const std::uint8_t* data, std::size_t size);
  void bytes(const Bytes& b) { bytes(b.data(), b.size()); }
  // The chunk written so far; the writer is left empty.
  Bytes finish();

private:
  std::vector<std::uint8_t> buf_;
};

// Runs `write(ChunkWriter&)` and returns what it wrote as one chunk (empty when nothing was).
template <class W>
Bytes renderChunk(W&& write) {
  ChunkWriter w;
  std::forward<W>(write)(w);
  return w.finish();
}

// One chunk holding exactly one shortest-form header.
Bytes renderCborHeader(std::uint8_t major, std::optional<std::int64_t> argument);

// The tag writer: called with a constructor index i, it hands `consume` one chunk holding the
// tag header (major type 6) with argument tagNumberOf(i), and yields what `consume` yields.
template <class TagOf, class Consume>
auto writeTagHeader(TagOf tagNumberOf, Consume consume) {
  return [tagNumberOf = std::move(tagNumberOf), consume = std::move(consume)](std::int64_t i) {
    return consume(renderCborHeader(6, tagNumberOf(i)));
  };
}

}  // namespace zarn::codec
