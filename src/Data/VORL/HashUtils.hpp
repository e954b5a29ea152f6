// SHA-256 digests, the content identifiers built on them and their base64url text form.
//
// Plans, source trees and metadata are named by the SHA-256 digest of the exact bytes of their
// encoding. The text of an identifier is the digest in unpadded base64url (43 characters); it
// names store files, forms the digest part of package paths and is how identifiers are shown.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/Digest.hpp"
#include "src/Data/VORL/ShowText.hpp"

namespace zarn::vorl {

// The digest type and the digest of a byte sequence are the codec's.
using codec::Sha2_256;
using codec::sha256Of;

// Digest writer: appends the 32 digest bytes (no length, no tag) to `out`.
void putSha256Digest(std::vector<std::uint8_t>& out, const Sha2_256& d);

// Digest reader over a whole input: the first 32 bytes as a digest (bytes after them are
// ignored), or nothing when fewer than 32 bytes are given.
std::optional<Sha2_256> getSha256Digest(std::span<const std::uint8_t> in);

// ---------------------------------------------------------------------------------------------
// Base64url (alphabet A-Z a-z 0-9 - _), never padded.

// The base64url text of `bytes`, without "=" padding.
std::string encodeBase64Url(std::span<const std::uint8_t> bytes);

// The text form of a digest: 43 characters.
inline std::string encodeBase64Text(const Sha2_256& d) { return encodeBase64Url(d.span()); }

// Lenient base64url decoding; never rejects a text. A text whose length leaves remainder 2 or 3
// modulo 4 is padded first; characters outside the alphabet count as 255 and "=" as 99, their
// bits overlapping their neighbours' (so a line end after the text does not disturb the bytes
// before it); a final group whose third and fourth characters are "=" gives one byte, whose
// fourth alone is "=" two bytes, otherwise three. A trailing group of a single character (a
// length leaving remainder 1) gives no bytes.
std::vector<std::uint8_t> decodeBase64Lenient(std::string_view text);

// Runs `reader` (a callable from the decoded bytes to std::optional<T>) over the decoded bytes
// of `text` as its whole input.
template <class Reader>
auto runGetBase64Text(Reader&& reader, std::string_view text)
    -> decltype(reader(std::span<const std::uint8_t>{})) {
  std::vector<std::uint8_t> bytes = decodeBase64Lenient(text);
  return reader(std::span<const std::uint8_t>(bytes));
}

// The digest whose text form is `text` (see decodeBase64Lenient), or nothing when the text
// decodes to fewer than 32 bytes.
inline std::optional<Sha2_256> sha256FromBase64Text(std::string_view text) {
  return runGetBase64Text([](std::span<const std::uint8_t> b) { return getSha256Digest(b); },
                          text);
}

// ---------------------------------------------------------------------------------------------
// Content identifiers: one digest each. The three kinds share one definition but are distinct
// types; nothing converts between them.

struct PlanKind {};
struct SourceKind {};
struct MetaKind {};

template <class Kind>
struct DigestID {
  Sha2_256 digest;

  friend bool operator==(const DigestID&, const DigestID&) = default;
  friend std::strong_ordering operator<=>(const DigestID&, const DigestID&) = default;
};

// A plan: the digest of its encoding, the leading tag included.
using PlanID = DigestID<PlanKind>;
// A source tree: the digest of its encoding.
using SourceID = DigestID<SourceKind>;
// A metadata value: the digest of its encoding.
using MetaID = DigestID<MetaKind>;

// The identifier's text: its digest in base64url, whatever the precedence; no constructor name,
// no quotes.
template <class Kind>
void showsPrec(std::string& out, int /*prec*/, const DigestID<Kind>& id) {
  out += encodeBase64Text(id.digest);
}

template <class Kind>
std::string encodeBase64Text(const DigestID<Kind>& id) {
  return encodeBase64Text(id.digest);
}

// The identifier whose text is `text`, or nothing (see sha256FromBase64Text).
template <class Id>
std::optional<Id> idFromBase64Text(std::string_view text) {
  auto d = sha256FromBase64Text(text);
  if (!d) return std::nullopt;
  return Id{*d};
}

}  // namespace zarn::vorl


template <class Kind>
struct std::hash<zarn::vorl::DigestID<Kind>> {
  std::size_t operator()(const zarn::vorl::DigestID<Kind>& id) const noexcept {
    return std::hash<zarn::vorl::Sha2_256>{}(id.digest);
  }
};
