// The names of the realization: the path-component check, the texts of its failures and the
// job table constructor.
#include "src/Realize/Realization.hpp"

#include "src/Data/VORL/ShowText.hpp"

namespace zarn::realize {

bool isSafePathComponent(std::string_view name) {
  if (!vorl::isValidEntryName(name)) return false;
  // Bytes are compared as unsigned: where char is signed, the byte 0xC3 of a UTF-8 name would read
  // as -61, fall below 0x20 and get the name refused.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

void checkPathComponent(const std::string& name) {
  if (!isSafePathComponent(name)) throw InvalidPathComponent(name);
}

void InvalidPathComponent::showsPrec(std::string& out, int prec) const {
  // Follows Haskell's showsPrec convention: 11 is the precedence of a constructor's argument, so
  // parentheses appear there and not at 0 to 10.
  vorl::showParen(out, prec >= 11, [&] {
    out += "InvalidPathComponent ";
    codec::showsStringLiteral(out, name);
  });
}

void ExtraPathInPackageRoot::showsPrec(std::string& out, int prec) const {
  vorl::showParen(out, prec >= 11, [&] {
    out += "ExtraPathInPackageRoot ";
    codec::showsStringLiteral(out, path);
  });
}

void DependencyCycle::showsPrec(std::string& out, int prec) const {
  vorl::showParen(out, prec >= 11, [&] {
    out += "DependencyCycle ";
    // Packages print in chain order as quoted paths; when A would wait for B, which already waits
    // for A, the driver passes A, B, A.
    codec::showsListWith(out, chain, [](std::string& o, const Package& p) {
      codec::showsStringLiteral(o, vorl::packageIdToPath(p));
    });
  });
}

RealizeJobTable newRealizeJobTable() {
  return jobs::newJobTable<BuildKey, vorl::Progress, Unit, BuildCtx>();
}

}  // namespace zarn::realize
