/*
 * Renders store failures as text; those written like a constructor applied to its fields quote
 * their free text and take parentheses from precedence 11 up, where they would stand as an
 * argument.
 */
#include "src/Realize/StoreErrors.hpp"

#include "codec/Show.hpp"
#include "src/Data/VORL/ShowText.hpp"

namespace zarn::realize {

std::string digestHex(const vorl::Sha2_256& d) { return codec::hexText(d.span()); }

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

// Plain prose, so the precedence is ignored and nothing is quoted or parenthesised.
void StoreProgramError::showsPrec(std::string& out, int) const { out += message; }

}  // namespace zarn::realize
