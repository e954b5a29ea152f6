/*
 * Turns progress reports, hash mismatches and the two conversation log lines into text. Each
 * display function appends to a caller's string and takes a precedence that decides whether the
 * result needs parentheses. Progress is rendered recursively, since a package waiting on
 * dependencies holds a progress for each of them. Floating-point numbers pass through a chain of
 * helpers: special values and sign first, then the shortest digits, then a fixed or exponent
 * layout.
 */
#include "src/Data/VORL/Packet.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "codec/Show.hpp"

namespace zarn::vorl {

namespace {
void appendHex(std::string& out, const Sha2_256& d) { codec::showsHex(out, d.span()); }

std::string hashMismatchText(const Sha2_256& expected, const Sha2_256& actual, int prec) {
  std::string s;
  showParen(s, prec >= 11, [&] {
    s += "HashMismatchError {expectedHash = ";
    appendHex(s, expected);
    s += ", actualHash = ";
    appendHex(s, actual);
    s += "}";
  });
  return s;
}

// The shortest digits d1..dn and exponent e with |d| = 0.d1..dn * 10^e, for a finite d != 0.
void shortestDigits(double d, std::string& digits, int& e) {
  char buf[64];
  // Without a precision argument, to_chars writes the fewest digits that read back as the same
  // double. For 12.25 it gives "1.225e+01", which ends as digits "1225" and e = 2.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));  // "d.ddde+XX"
  std::size_t ePos = s.find('e');
  std::string_view mant = s.substr(0, ePos);
  // The copy supplies the terminating null that atoi needs, and atoi accepts the sign, so "-02"
  // reads as -2.
  int exp10 = std::atoi(std::string(s.substr(ePos + 1)).c_str());
  digits.clear();
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The point moves from behind the first digit to in front of it, which raises the exponent by
  // one.
  e = exp10 + 1;
}

void showsMagnitude(std::string& out, double d) {
  // Zero has no leading nonzero digit, so it must be handled before shortestDigits.
  if (d == 0) {
    out += "0.0";
    return;
  }
  std::string ds;
  int e;
  shortestDigits(d, ds, e);
  // Plain notation covers 0.1 up to, but not including, 10000000; other magnitudes use an
  // exponent.
  if (e >= 0 && e <= 7) {
    std::size_t ue = static_cast<std::size_t>(e);
    if (ue == 0) {
      out += "0.";
      out += ds;
    } else if (ds.size() <= ue) {
      out += ds;
      // Fills in the zeros that were stripped from the digits: 100 arrives as "1" with e = 3 and
      // becomes "100.0".
      out.append(ue - ds.size(), '0');
      out += ".0";
    } else {
      out += ds.substr(0, ue);
      out += '.';
      out += ds.substr(ue);
    }
    return;
  }
  out += ds[0];
  out += '.';
  // At least one digit must follow the point, so 0.01 is written "1.0e-2".
  out += ds.size() > 1 ? ds.substr(1) : std::string("0");
  out += 'e';
  out += std::to_string(e - 1);
}
}  // namespace

HashMismatchError::HashMismatchError(Sha2_256 expected, Sha2_256 actual)
    : expected_(expected), actual_(actual) {}

void HashMismatchError::showsPrec(std::string& out, int prec) const {
  out += hashMismatchText(expected_, actual_, prec);
}

void throwHashMismatch(const Sha2_256& expected, const Sha2_256& actual) {
  throw HashMismatchError(expected, actual);
}

void showsPrecHashMismatchError(std::string& out, int prec, const HashMismatchError& e) {
  e.showsPrec(out, prec);
}
void showsPrec(std::string& out, int prec, const HashMismatchError& e) { e.showsPrec(out, prec); }

void showsDoubleArg(std::string& out, double d) {
  // NaN and the infinities are dealt with first because the digit code expects a finite number.
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "(-Infinity)";
    return;
  }
  // Testing the sign bit instead of d < 0 also catches negative zero, which is shown as "(-0.0)".
  if (std::signbit(d)) {
    out += "(-";
    showsMagnitude(out, -d);
    out += ')';
    return;
  }
  showsMagnitude(out, d);
}

namespace {
void showsOptionalDouble(std::string& out, const std::optional<double>& d) {
  if (!d) {
    out += "Nothing";
    return;
  }
  // The value stands as a constructor argument, so a present one is always parenthesised.
  out += "(Just ";
  showsDoubleArg(out, *d);
  out += ')';
}
}  // namespace

void showsPrecProgress(std::string& out, int prec, const Progress& p) {
  showParen(out, prec >= 11, [&] {
    if (const auto* b = std::get_if<BuildingDeps>(&p.value)) {
      out += "BuildingDeps ";
      showsListWith(out, b->buildingDeps, [](std::string& o, const auto& entry) {
        o += '(';
        o += packageIdToPath(entry.first);
        o += ',';
        // Entries sit inside a pair, where commas already separate them, so the nested progress
        // starts again at precedence 0.
        showsPrecProgress(o, 0, entry.second);
        o += ')';
      });
      return;
    }
    const auto& m = std::get<MainProgress>(p.value);
    out += "MainProgress ";
    showsOptionalDouble(out, m.progressDuration);
    out += ' ';
    showsOptionalDouble(out, m.progressFraction);
    out += ' ';
    showsStringLiteral(out, m.progressText);
  });
}
void showsPrec(std::string& out, int prec, const Progress& p) { showsPrecProgress(out, prec, p); }

std::string clientConnectedLine(const PackageID<SystemName>& p) {
  return "Client connected, asked for package " + packageIdToPath(p) + "\n";
}
std::string receivedRequestLine(const PackageID<SystemName>& p) {
  return "Received request for package : " + packageIdToPath(p) + "\n";
}

}  // namespace zarn::vorl
