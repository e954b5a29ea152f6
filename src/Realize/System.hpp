// The fixed values that the client and the daemon share: where the daemon listens, where an
// installed package lives and where its build log is written. Only texts are formed here.
#pragma once

#include <string>

#include "src/Data/VORL/Plan.hpp"

namespace zarn::realize {

inline constexpr const char* defaultServerHost = "127.0.0.1";
inline constexpr const char* defaultServerPort = "7777";

// "/zarn/pkg/" followed by the package path; nothing is escaped or checked.
std::string packagePath(const vorl::PackageID<vorl::SystemName>& p);
// "/zarn/log/" followed by the package path and ".log".
std::string logPath(const vorl::PackageID<vorl::SystemName>& p);

}  // namespace zarn::realize
