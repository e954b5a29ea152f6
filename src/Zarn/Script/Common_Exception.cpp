#include "src/Zarn/Script/Common_Exception.hpp"

namespace zarn::script {

void showsException(std::string& out, int prec, const std::exception_ptr& e) {
  if (!e) {
    out += "unknown exception";
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const ShownException& s) {
    s.showsPrec(out, prec);
  } catch (const std::exception& x) {
    // One line: a description that spans lines is joined with blanks.
    for (const char* p = x.what(); *p; ++p) out += (*p == '\n' ? ' ' : *p);
  } catch (...) {
    out += "unknown exception";
  }
}

}  // namespace zarn::script
