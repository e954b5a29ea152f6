/*
 * Forms package and log paths from one process-wide root string guarded by a mutex; the root is
 * read anew on each call, so a changed root shows in the next path.
 */
#include "src/Realize/System.hpp"

#include <mutex>
#include <utility>

namespace zarn::realize {

namespace {
std::mutex rootLock;
std::string& rootText() {
  static std::string root = defaultSystemRoot;
  return root;
}
}  // namespace

std::string systemRoot() {
  std::lock_guard<std::mutex> l(rootLock);
  // The copy is made while the lock is held, so no caller keeps a reference into the shared
  // string.
  return rootText();
}

void setSystemRoot(std::string root) {
  std::lock_guard<std::mutex> l(rootLock);
  rootText() = std::move(root);
}

std::string packageRoot() { return systemRoot() + "/pkg/"; }
std::string logRoot() { return systemRoot() + "/log/"; }

std::string packagePath(const vorl::PackageID<vorl::SystemName>& p) {
  return packageRoot() + vorl::packageIdToPath(p);
}

std::string logPath(const vorl::PackageID<vorl::SystemName>& p) {
  return logRoot() + vorl::packageIdToPath(p) + ".log";
}

}  // namespace zarn::realize
