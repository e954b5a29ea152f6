/*
 * Renders held exceptions by appending to the caller's string, which displayException supplies
 * empty.
 */
#include "jobs/AsyncException.hpp"

#include <system_error>

namespace zarn::jobs {

void SomeException::showsPrec(std::string& out, int prec) const {
  // A default-constructed wrapper holds a null pointer, so it never reaches showsException.
  if (!ptr_) {
    out += "no exception";
    return;
  }
  codec::showsException(out, prec, ptr_);
}

std::string displayException(const SomeException& e) {
  std::string s;
  e.showsPrec(s, 0);
  return s;
}

void ThreadKilled::showsPrec(std::string& out, int) const { out += "thread killed"; }

}  // namespace zarn::jobs
