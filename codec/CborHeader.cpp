/*
 * Holds the reader's paths for headers that are cut by the end of a chunk, and the shortest-form
 * writer. A cut argument is read by a resumable parser, whose result is then joined with the major
 * type already taken from the initial byte. On the writing side cborHeaderSize alone decides the
 * width and encodeCborHeader fills exactly that many bytes, so a buffer sized by the former suits
 * the latter.
 */
#include "codec/CborHeader.hpp"

namespace zarn::codec {

std::string invalidMajorTypeMessage(int expected, int got) {
  return "Invalid CBOR major type (expected " + std::to_string(expected) + ", got " +
         std::to_string(got) + ")";
}

std::string invalidAuxiliaryMessage(int aux) {
  return "Invalid auxiliary value for CBOR header (must be <28 or ==31, got " +
         std::to_string(aux) + ")";
}

ParseStep<std::optional<std::int64_t>> CborArgumentP::split(const Bytes& c, std::size_t& pos) const {
  switch (initial & 0x1Fu) {
    case 24: return fmapGetT(detail::ArgFromU64{}, liftCerealGet(getUInt8)).step(c, pos);
    case 25: return fmapGetT(detail::ArgFromU64{}, liftCerealGet(getUInt16BE)).step(c, pos);
    case 26: return fmapGetT(detail::ArgFromU64{}, liftCerealGet(getUInt32BE)).step(c, pos);
    // CborArgumentP::step has dealt with the values below 24 and above 27 before it calls here, so
    // this case is 27.
    default: return fmapGetT(detail::ArgFromU64{}, liftCerealGet(getUInt64BE)).step(c, pos);
  }
}

ParseStep<CborHeader> detail::cborHeaderAfterInitial(std::uint8_t b, const Bytes& c, std::size_t& pos) {
  auto major = static_cast<std::uint8_t>(b >> 5);
  ParseStep<std::optional<std::int64_t>> s = CborArgumentP{b}.step(c, pos);
  if (s.isDone()) return ParseStep<CborHeader>::done({major, s.value()});
  // The initial byte is consumed and will not be seen again, so its major type has to travel
  // inside the continuation.
  if (s.isPartial()) return ParseStep<CborHeader>::partial(fmapGetT(WithMajor{major}, std::move(s.next())));
  return passFail<CborHeader>(s);
}

ParseStep<std::optional<std::int64_t>> ExpectHeaderP::awaitInput() const {
  return ParseStep<value_type>::partial(*this);
}

ParseStep<std::int64_t> TagHeaderP::step(const Bytes& c, std::size_t& pos) const {
  ParseStep<std::optional<std::int64_t>> s = ExpectHeaderP{6}.step(c, pos);
  if (s.isDone()) {
    if (!s.value()) return ParseStep<std::int64_t>::fail(kAbsentTagArgumentMessage);
    return ParseStep<std::int64_t>::done(*s.value());
  }
  // A partial may mean that not even the initial byte has come. If it then turns out to be 0xdf,
  // the argument is absent, so the continuation needs the same check as the branch above.
  if (s.isPartial())
    return ParseStep<std::int64_t>::partial(bindGetT(std::move(s.next()), [](std::optional<std::int64_t> a) {
      return GetT<std::int64_t>(a ? GetT<std::int64_t>(pureGetT(*a))
                                  : GetT<std::int64_t>(failGetT<std::int64_t>(kAbsentTagArgumentMessage)));
    }));
  return passFail<std::int64_t>(s);
}

std::size_t cborHeaderSize(std::optional<std::int64_t> argument) {
  if (!argument) return 1;
  // As an unsigned number a negative argument exceeds all the bounds below and takes nine bytes.
  auto n = static_cast<std::uint64_t>(*argument);
  if (n < 24) return 1;
  if (n <= 0xFF) return 2;
  if (n <= 0xFFFF) return 3;
  if (n <= 0xFFFFFFFFu) return 5;
  return 9;
}

bool encodeCborHeader(std::uint8_t major, std::optional<std::int64_t> argument, OutputRange& r) {
  std::size_t size = cborHeaderSize(argument);
  if (static_cast<std::size_t>(r.end - r.pos) < size) return false;
  auto top = static_cast<std::uint8_t>((major & 7u) << 5);
  std::uint8_t* p = r.pos;
  if (!argument) {
    p[0] = top | 31u;
  } else {
    auto n = static_cast<std::uint64_t>(*argument);
    if (size == 1) {
      p[0] = static_cast<std::uint8_t>(top | n);
    } else {
      // Indexed by header size: 2, 3, 5 and 9 give 24, 25, 26 and 27. The zeros fill sizes that do
      // not reach this line.
      static constexpr std::uint8_t aux[] = {0, 0, 24, 25, 0, 26, 0, 0, 0, 27};
      p[0] = top | aux[size];
      // Most significant byte first: 800 in a three-byte header is shifted by 8 for 0x03, then by
      // 0 for 0x20.
      for (std::size_t i = 1; i < size; ++i)
        p[i] = static_cast<std::uint8_t>(n >> (8 * (size - 1 - i)));
    }
  }
  r.pos += size;
  return true;
}

void ChunkWriter::header(std::uint8_t major, std::optional<std::int64_t> argument) {
  std::size_t old = buf_.size();
  buf_.resize(old + cborHeaderSize(argument));
  // The pointers must be taken after the resize, which can move the storage. The range is exactly
  // as long as the header, so the write below always fits.
  OutputRange r{buf_.data() + old, buf_.data() + buf_.size()};
  encodeCborHeader(major, argument, r);
}

void ChunkWriter::bytes(const std::uint8_t* data, std::size_t size) {
  buf_.insert(buf_.end(), data, data + size);
}

Bytes ChunkWriter::finish() {
  Bytes b = Bytes::adopt(std::move(buf_));
  // A moved-from vector has unspecified content; clearing it makes the writer surely empty for the
  // next chunk.
  buf_.clear();
  return b;
}

Bytes renderCborHeader(std::uint8_t major, std::optional<std::int64_t> argument) {
  // Nine bytes hold the longest header, so the write cannot be refused, and r.pos then tells how
  // many were used.
  std::uint8_t buf[9];
  OutputRange r{buf, buf + sizeof buf};
  encodeCborHeader(major, argument, r);
  return Bytes::copy(buf, static_cast<std::size_t>(r.pos - buf));
}

}  // namespace zarn::codec
