// Build logs: one file per package at the log root followed by the package path and ".log",
// emptied at the start of every build of the package, and its size as the build's progress
// meter. A rendered package identifier with a ".." path component is refused before anything
// is created, opened or examined.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "codec/Exception.hpp"
#include "codec/Posix.hpp"
#include "src/Data/VORL/Plan.hpp"

namespace zarn::daemon {

// A package path that would lead out of its root.
class RefusedPackagePath : public codec::MessageException {
public:
  using codec::MessageException::MessageException;
};

// The log path of the package; raises RefusedPackagePath for a ".." component.
std::string checkedLogPath(const vorl::PackageID<vorl::SystemName>& p);

// Creates the log's directory with its parents (0777 less the umask), opens the log for
// writing, created (0666 less the umask) or truncated, and gives the owned descriptor.
// Raises RefusedPackagePath or std::system_error; nothing is opened then.
codec::Fd openBuildLog(const vorl::PackageID<vorl::SystemName>& p);

// Runs `use` with the package's log open for writing; the log is closed when `use` ends,
// also by a failure, which then goes on.
template <class F>
auto bcWithBuildLog(const vorl::PackageID<vorl::SystemName>& p, F&& use) {
  codec::Fd log = openBuildLog(p);
  return use(log.get());
}

// The size in bytes of the package's log (following a symbolic link). A log that does not
// exist, or whose status cannot be read, raises std::system_error for its path.
std::int64_t bcLogSize(const vorl::PackageID<vorl::SystemName>& p);

}  // namespace zarn::daemon
