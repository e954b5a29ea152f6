// The jail wrapper: runs one build step's command isolated from the host.
//
//   zarn-jail DESCRIPTION PROGRAM [ARGUMENT...]
//
// DESCRIPTION is the file holding the step's encoded description record. The wrapper checks that
// the record names that very file, then runs PROGRAM with its arguments under bubblewrap:
//   - every namespace unshared, the network and the user namespace included; inside, the command
//     runs as an unprivileged user (kJailUid, kJailGid) with no capability at all and cannot
//     create further user namespaces, so no mount, remount or umount succeeds and a read-only
//     mount stays read-only, whoever runs the daemon; it dies with its parent and starts a new
//     session;
//   - an environment holding exactly the record's variables, and PWD, the working directory,
//     which bubblewrap always sets;
//   - its own /dev (the host's device nodes in it read-only) and /tmp; a new /proc of the build's
//     own pid namespace, read-only, where the kernel allows one, the host's /proc read-only
//     otherwise;
//   - the build directory writable, mounted at its own path and as the working directory;
//   - at the package root a view of it: the build directory's copy of the package root
//     read-only, its directories of the systems writable, so that what the command writes at a
//     component's installed path lands under the build directory, and the installed packages
//     the record lists (the dependency paths, which lead the list) read-only at their own place,
//     and nothing else of the package root;
//   - the plan's extra paths (the rest of the list) read-only at their own place; each must lie
//     within a host path that the wrapper's own arguments allow, never merely below the package
//     root, and outside the build directory, the package root and /proc;
//   - the address space limited to the record's memory limit, in MiB (0 or less: no limit);
//   - the build directory's disk use bounded through a project quota of its own, where its file
//     system keeps project quotas (ext4 or XFS mounted with them) and the wrapper may set them;
//   - at most a bound of processes (and threads): through a pids cgroup of its own where the
//     host lets the wrapper make one (the step ends when a fork is refused), and through the
//     process limit of the user namespace's user, which the kernel applies to every user but
//     the host's root (the command sees its forks refused);
//   - everything else read-only: the jail's own root, which holds the mount points, too.
// Nothing else of the host is visible. There is no mode without isolation. The whole root but
// /proc is made before bubblewrap starts, in a user and mount namespace of the wrapper's own,
// with a few system calls per mount; bubblewrap takes it with one mount, so that setting the
// jail up costs little more for a large closure than for none. The mount points it makes in the
// build directory for the closure's packages are removed again once the build has ended, so
// that the build directory holds only what the command left there.
//
// The wrapper's own arguments (the record's jailArgs, set with the daemon's --jail-arg) are:
//   an absolute path       a host path (with everything below it) that extra paths may name
//   --package-root=DIR     the package root, "/zarn/pkg" by default
//   --max-processes=N      the bound on the build's processes and threads, kDefaultMaxProcesses
//                          by default
//   --max-disk=MIB         the bound on the build directory's disk use, where its file system
//                          keeps project quotas; by default the free space but a twentieth of
//                          the file system
//
// A record that cannot be read or decoded, that names another file, or that asks for anything
// these rules refuse makes the wrapper exit with status 125 before anything runs. A build that
// reaches its bound of processes is ended with status 124 after a message. Otherwise its exit
// status is the command's (bubblewrap's own failures give 1), and a wrapper stopped by a signal
// ends the build and then dies of that signal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/Realize/ServerJail.hpp"

namespace zarn::jail {

inline constexpr const char* kBubblewrap = "/usr/bin/bwrap";
inline constexpr const char* kDefaultPackageRoot = "/zarn/pkg";
inline constexpr int kRefusedStatus = 125;
inline constexpr int kProcessBoundStatus = 124;
// The user and group the command runs as inside its namespaces.
inline constexpr int kJailUid = 1000;
inline constexpr int kJailGid = 1000;
inline constexpr long kDefaultMaxProcesses = 4096;
// A description file larger than this is refused unread.
inline constexpr long kMaxDescriptionBytes = 16L << 20;

// The wrapper's own settings, from the record's jailArgs.
struct JailOptions {
  std::string packageRoot = kDefaultPackageRoot;
  std::vector<std::string> allowedPaths;
  long maxProcesses = kDefaultMaxProcesses;
  // The bound on the build directory's disk use in MiB; 0: the file system's free space but a
  // twentieth of its size.
  long maxDiskMiB = 0;
};

// Parses the wrapper's own arguments; an unknown one, a path that is not absolute and normal,
// or a bound that is not a positive number raises codec::MessageException.
JailOptions parseJailArgs(const std::vector<std::string>& args);

// True when `path` is absolute and normal: no empty, "." or ".." component, no trailing "/"
// (except "/" itself), no NUL.
bool isNormalAbsolutePath(const std::string& path);

// True when `path` is `prefix` or lies below it (both normal absolute paths).
bool isWithin(const std::string& path, const std::string& prefix);

// The package root's directories of the systems ("<root>/any", "<root>/linux-x86-64", ...).
std::vector<std::string> systemDirectories(const std::string& packageRoot);

// Whether the list of a cgroup's controllers (cgroup.subtree_control's text) names `name`.
bool listsController(std::string_view list, std::string_view name);

// The directory of this process's cgroup in a hierarchy where the pids controller can bound a
// child cgroup (cgroup v1 with a pids hierarchy, or v2 with pids enabled for the children), or
// nothing: as the mount table finds it, and as the usual mount places show it without the
// mount table (the directory at this process's path there, which is its own cgroup where the
// hierarchy is mounted whole there; the wrapper sees whether it is once the build's first process
// has joined a cgroup made in it).
std::string pidsCgroupFromMountTable();
std::string pidsCgroupFromUsualPlace();

// What the host allows, found out before the command line is made.
struct HostSupport {
  // A new proc can be mounted for the build's pid namespace.
  bool freshProc = true;
};

// How one step is jailed.
struct JailLayout {
  // The bubblewrap command line, program first.
  std::vector<std::string> command;
  // The installed packages to show read-only at their own paths (the dependency paths).
  std::vector<std::string> closure;
  // For each of them, whether it is a directory (a link followed), as the check found it: its
  // mount point is made so without looking again.
  std::vector<bool> closureDirectories;
  // The host paths to show read-only at their own paths (the extra paths).
  std::vector<std::string> extras;
};

// The layout that runs `command` as the record describes. `descriptionPath` is the file the
// record was read from. Checks everything it relies on and raises codec::MessageException with
// the reason for the first thing it refuses: a record that names another file, a build
// directory or listed path that is not a normal absolute path, a dependency path outside the
// package root after resolving links, an extra path outside every allowed path (also after
// resolving links), a variable name that is empty or holds "=" or NUL, a value holding NUL, an
// empty command.
//
// The listed paths begin with the dependency paths: the longest leading run of paths that each
// name one installed package ("<package root>/<system>/<digest>.<name>" in its canonical form)
// in strictly ascending package order. Every path after that run is an extra path.
JailLayout jailLayout(const realize::JailInfo& info, const std::string& descriptionPath,
                      const std::vector<std::string>& command, const HostSupport& host = {});

// The command line of jailLayout alone.
std::vector<std::string> bubblewrapCommand(const realize::JailInfo& info,
                                           const std::string& descriptionPath,
                                           const std::vector<std::string>& command,
                                           const HostSupport& host = {});

// Reads and decodes the description file (at most kMaxDescriptionBytes); failures raise
// codec::MessageException naming the file.
realize::JailInfo readDescription(const std::string& path);

// The program: returns the build's exit status, or kRefusedStatus after a message on standard
// error; dies of the signal that stopped it.
int jailMain(int argc, char** argv);

}  // namespace zarn::jail
