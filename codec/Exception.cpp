/*
 * Renders failures as text, either lazily for what() or by rethrowing a held exception to find its
 * type.
 */
#include "codec/Exception.hpp"

namespace zarn::codec {

const char* Exception::what() const noexcept {
  try {
    // Rendering only once keeps pointers from earlier calls valid.
    std::call_once(once_, [this] { showsPrec(message_, 0); });
  } catch (...) {
    return "exception (its message could not be rendered)";
  }
  return message_.c_str();
}

void MessageException::showsPrec(std::string& out, int) const { out += text_; }

void showsException(std::string& out, int prec, const std::exception_ptr& e) {
  if (!e) {
    out += "unknown exception";
    return;
  }
  try {
    // Exception is caught before its base std::exception; otherwise prec would be lost.
    std::rethrow_exception(e);
  } catch (const Exception& x) {
    x.showsPrec(out, prec);
  } catch (const std::exception& x) {
    for (const char* p = x.what(); *p; ++p) out += (*p == '\n' ? ' ' : *p);
  } catch (...) {
    out += "unknown exception";
  }
}

}  // namespace zarn::codec
