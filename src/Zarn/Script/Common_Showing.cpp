/*
 * Builds the record for label texts on the first call and returns that same one afterwards.
 */
#include "src/Zarn/Script/Common_Showing.hpp"

namespace zarn::script {

const ShowDict<RawString>& rawStringShowDict() {
  static const ShowDict<RawString> dict = ShowDict<RawString>::fromShowsPrec(
      [](std::string& out, int prec, const RawString& r) { showsPrec(out, prec, r); });
  return dict;
}

}  // namespace zarn::script
