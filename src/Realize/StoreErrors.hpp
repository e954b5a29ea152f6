// Failures of store reads: an object that does not decode (`InvalidFormat`), an object whose
// bytes hash to another digest (`HashMismatchError`), a refused entry name, a misbehaving store
// program. `InvalidCASFile` is part of the interface but raised by nothing.
#pragma once

#include <string>

#include "jobs/AsyncException.hpp"
#include "src/Data/VORL/HashUtils.hpp"
#include "src/Data/VORL/Packet.hpp"

namespace zarn::realize {

// "InvalidFormat " and the decoder's message as a quoted literal.
class InvalidFormat : public jobs::Exception {
public:
  explicit InvalidFormat(std::string message) : message(std::move(message)) {}
  std::string message;
  void showsPrec(std::string& out, int prec) const override;
};

// "InvalidCASFile ", the digest in 64 hexadecimal digits, a blank and the text quoted.
class InvalidCASFile : public jobs::Exception {
public:
  InvalidCASFile(vorl::Sha2_256 digest, std::string text) : digest(digest), text(std::move(text)) {}
  vorl::Sha2_256 digest;
  std::string text;
  void showsPrec(std::string& out, int prec) const override;
};

// The bytes read (or the id a store program answered) do not match the expected digest.
using vorl::HashMismatchError;

// A named entry whose name has an empty, "." or ".." segment or a leading "/".
class InvalidEntryName : public jobs::Exception {
public:
  explicit InvalidEntryName(std::string name) : name(std::move(name)) {}
  std::string name;
  void showsPrec(std::string& out, int prec) const override;
};

// A store program that failed: it printed no valid id, or exited with a non-zero status.
class StoreProgramError : public jobs::Exception {
public:
  explicit StoreProgramError(std::string message) : message(std::move(message)) {}
  std::string message;
  void showsPrec(std::string& out, int prec) const override;
};

// The digest in 64 lowercase hexadecimal digits.
std::string digestHex(const vorl::Sha2_256& d);

}  // namespace zarn::realize
