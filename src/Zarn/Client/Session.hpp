// The session driver's fixed steps: directories and absolute paths at start-up, the store chosen
// from the cache setting, the output of eval and the outcome of build.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "src/Realize/Client.hpp"
#include "src/Realize/ClientStore.hpp"

namespace zarn::client {

// `path` made absolute against the working directory and normalised: repeated separators and
// "." segments dropped, ".." kept, a trailing separator kept only when the path had one.
// Symbolic links are not resolved. A working directory that cannot be read raises
// std::system_error.
std::string makeAbsolute(const std::string& path);

// Creates the directory and every missing parent, outermost first; existing directories are
// accepted. Any other failure raises std::system_error naming the path.
void createDirectories(const std::string& path);

// "program store " and the setting after "pipe:".
std::string programStoreBanner(const std::string& cacheSetting);

// The store the cache setting names: a program store for a setting that begins with "pipe:"
// (writing its banner line to `out` at once), else a local store at the absolute form of the
// setting, its puts committed as `commits` says. Nothing is opened or started.
std::shared_ptr<const realize::ClientStore> mainSelectStore(
    const std::string& cacheSetting, std::FILE* out = stdout,
    realize::LocalCommits commits = realize::LocalCommits::EachPut);

// The eval result: the text and a line break, written as they are.
void printEvalResult(const std::string& text, std::FILE* out = stdout);
// The same for a text given in pieces, written in order.
void printEvalResult(const std::vector<std::string>& pieces, std::FILE* out = stdout);

// The package to install: the value's own system, or the target when the value names none.
realize::ClientPackage mkInstallPackageID(vorl::SystemName target, const vorl::PackageID<vorl::MetaSystemName>& value);
// Where the daemon installs the package: "/zarn/pkg/" and its path.
std::string installedPackagePath(const realize::ClientPackage& p);
void printBuildSuccess(const std::string& installedPath, std::FILE* out = stdout);
// "Error: %s\n" with the daemon's message (control characters written escaped).
void printBuildFailure(const std::string& message, std::FILE* out = stdout);

// One realize session for the package and its outcome line: exit status 0 for success, 1 for a
// failure the daemon reported. Failures of the session itself pass through.
int runBuild(vorl::SystemName target, const vorl::PackageID<vorl::MetaSystemName>& value,
             const realize::RealizeConfig& config, std::FILE* out = stdout);

}  // namespace zarn::client
