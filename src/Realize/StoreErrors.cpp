#include "src/Realize/StoreErrors.hpp"

#include "src/Data/VORL/ShowText.hpp"

namespace zarn::realize {

std::string digestHex(const vorl::Sha2_256& d) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : d.bytes) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

void InvalidFormat::showsPrec(std::string& out, int prec) const {
  vorl::showParen(out, prec >= 11, [&] {
    out += "InvalidFormat ";
    vorl::showsStringLiteral(out, message);
  });
}

void InvalidCASFile::showsPrec(std::string& out, int prec) const {
  vorl::showParen(out, prec >= 11, [&] {
    out += "InvalidCASFile " + digestHex(digest) + " ";
    vorl::showsStringLiteral(out, text);
  });
}

void InvalidEntryName::showsPrec(std::string& out, int prec) const {
  vorl::showParen(out, prec >= 11, [&] {
    out += "InvalidEntryName ";
    vorl::showsStringLiteral(out, name);
  });
}

void StoreProgramError::showsPrec(std::string& out, int) const { out += message; }

}  // namespace zarn::realize
