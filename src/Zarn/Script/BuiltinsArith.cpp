#include "src/Zarn/Script/BuiltinsArith.hpp"

#include <limits>

namespace zarn::script {

std::int64_t wrappingAdd(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrappingSub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrappingMul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  if (b == -1) return wrappingSub(0, a);  // the smallest integer stays itself
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  if (b == -1) return 0;
  std::int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

TermPattern<std::int64_t> nonZeroIntPattern(const std::string& message) {
  TermError zero{10, {}, ErrorShape{ErrorShape::CustomError{message}}};
  auto check = [zero](const std::int64_t& n) {
    if (n == 0) return failPattern<std::int64_t>(zero);
    return replacePattern(n, anyTerm());
  };
  return joinPattern(fmapPattern(check, atomPattern<AtomPattern::IntPattern>()));
}

std::map<std::string, Term> unionPreferring(const std::map<std::string, Term>& preferred,
                                            const std::map<std::string, Term>& other) {
  // One walk over both maps in key order; every entry goes in at the end.
  std::map<std::string, Term> out;
  auto p = preferred.begin(), o = other.begin();
  while (p != preferred.end() || o != other.end()) {
    if (o == other.end() || (p != preferred.end() && p->first <= o->first)) {
      if (o != other.end() && p->first == o->first) ++o;
      out.emplace_hint(out.end(), *p++);
    } else {
      out.emplace_hint(out.end(), *o++);
    }
  }
  return out;
}

}  // namespace zarn::script
