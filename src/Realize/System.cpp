#include "src/Realize/System.hpp"

namespace zarn::realize {

std::string packagePath(const vorl::PackageID<vorl::SystemName>& p) {
  return "/zarn/pkg/" + vorl::packageIdToPath(p);
}

std::string logPath(const vorl::PackageID<vorl::SystemName>& p) {
  return "/zarn/log/" + vorl::packageIdToPath(p) + ".log";
}

}  // namespace zarn::realize
