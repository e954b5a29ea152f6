#include "codec/Exception.hpp"

namespace zarn::codec {

const char* Exception::what() const noexcept {
  try {
    std::call_once(once_, [this] { showsPrec(message_, 0); });
  } catch (...) {
    return "exception (its message could not be rendered)";
  }
  return message_.c_str();
}

}  // namespace zarn::codec
