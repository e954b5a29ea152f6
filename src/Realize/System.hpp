// The fixed values that the client and the daemon share: where the daemon listens, where an
// installed package lives and where its build log is written. Only texts are formed here.
#pragma once

#include <string>

#include "src/Data/VORL/Plan.hpp"

namespace zarn::realize {

inline constexpr const char* defaultServerHost = "127.0.0.1";
inline constexpr const char* defaultServerPort = "7777";

// The directory under which installed packages ("pkg") and build logs ("log") live: "/zarn",
// unless another has been set (tests install under a directory of their own). Safe to read and
// set from any thread.
inline constexpr const char* defaultSystemRoot = "/zarn";
std::string systemRoot();
void setSystemRoot(std::string root);

// systemRoot() + "/pkg/" and systemRoot() + "/log/".
std::string packageRoot();
std::string logRoot();

// The package root followed by the package path ("/zarn/pkg/<path>"); nothing is escaped or
// checked.
std::string packagePath(const vorl::PackageID<vorl::SystemName>& p);
// The log root followed by the package path and ".log" ("/zarn/log/<path>.log").
std::string logPath(const vorl::PackageID<vorl::SystemName>& p);

}  // namespace zarn::realize
