// The jail wrapper: runs one build step's command isolated from the host.
//
//   zarn-jail DESCRIPTION PROGRAM [ARGUMENT...]
//
// DESCRIPTION is the file holding the step's encoded description record. The wrapper checks that
// the record names that very file, then runs PROGRAM with its arguments under bubblewrap:
//   - every namespace unshared, the network included; it dies with its parent and starts a new
//     session;
//   - an environment holding exactly the record's variables, and PWD, the working directory,
//     which bubblewrap always sets;
//   - its own /dev and /tmp, the host's /proc read-only (a nested sandbox cannot mount a new one);
//   - the build directory writable, mounted at its own path and as the working directory;
//   - the build directory's copy of the package root mounted at the package root, so that what
//     the command writes at a component's installed path lands under the build directory;
//   - every path the record lists read-only at its own place: installed packages (below the
//     package root) and the plan's extra paths, which must lie within a host path that the
//     wrapper's own arguments allow;
//   - the address space limited to the record's memory limit, in MiB (0 or less: no limit).
//   - everything else read-only: the jail's own root, which holds the mount points, too.
// Nothing else of the host is visible. There is no mode without isolation.
//
// The wrapper's own arguments (the record's jailArgs, set with the daemon's --jail-arg) are:
//   an absolute path       a host path (with everything below it) that extra paths may name
//   --package-root=DIR     the package root, "/zarn/pkg" by default
//
// A record that cannot be read or decoded, that names another file, or that asks for anything
// these rules refuse makes the wrapper exit with status 125 before anything runs; otherwise its
// exit status is the command's (bubblewrap's own failures give 1).
#pragma once

#include <string>
#include <vector>

#include "src/Realize/ServerJail.hpp"

namespace zarn::jail {

inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";
inline constexpr const char* kDefaultPackageRoot = "/zarn/pkg";
inline constexpr int kRefusedStatus = 125;
// A description file larger than this is refused unread.
inline constexpr long kMaxDescriptionBytes = 16L << 20;

// The wrapper's own settings, from the record's jailArgs.
struct JailOptions {
  std::string packageRoot = kDefaultPackageRoot;
  std::vector<std::string> allowedPaths;
};

// Parses the wrapper's own arguments; an unknown one, or a path that is not absolute and
// normal, raises codec::MessageException.
JailOptions parseJailArgs(const std::vector<std::string>& args);

// True when `path` is absolute and normal: no empty, "." or ".." component, no trailing "/"
// (except "/" itself), no NUL.
bool isNormalAbsolutePath(const std::string& path);

// True when `path` is `prefix` or lies below it (both normal absolute paths).
bool isWithin(const std::string& path, const std::string& prefix);

// The bubblewrap command line (program first) that runs `command` as the record describes.
// `descriptionPath` is the file the record was read from. Checks everything it relies on and
// raises codec::MessageException with the reason for the first thing it refuses: a record that
// names another file, a build directory or listed path that is not a normal absolute path, a
// listed path outside the package root and every allowed path (also after resolving links), a
// variable name that is empty or holds "=" or NUL, a value holding NUL, an empty command.
std::vector<std::string> bubblewrapCommand(const realize::JailInfo& info,
                                           const std::string& descriptionPath,
                                           const std::vector<std::string>& command);

// Reads and decodes the description file (at most kMaxDescriptionBytes); failures raise
// codec::MessageException naming the file.
realize::JailInfo readDescription(const std::string& path);

// The program: returns only on failure (with kRefusedStatus after a message on standard error);
// on success it becomes bubblewrap.
int jailMain(int argc, char** argv);

}  // namespace zarn::jail
