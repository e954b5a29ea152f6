// The file-system steps of a command build, each on its own: the build root, the value files of
// the environment, the jail description, the jail run and the install of the components.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "src/Realize/RealizationDeps.hpp"
#include "src/Realize/RealizationSteps.hpp"
#include "src/Realize/ServerJail.hpp"

namespace zarn::realize {

// A new directory "build-<unique>" directly in the temporary directory.
std::string createBuildRoot(const std::string& tempDir);

// Turns the entries into (name, text) pairs and runs `body` with them: a dependency list gives
// its installed paths joined by spaces, a plain text itself, a file text the path of a new
// 0600 file "<name>-<unique>" in `dir` holding exactly the text. The files are deleted, last
// first, when the body ends or a file cannot be made; the failure goes on. A build step puts
// its files in its build root, which its jailed command sees.
void prepareEnvironment(const std::string& dir, const std::vector<ResolvedEntry>& entries,
                        const std::function<void(const std::vector<std::pair<std::string, std::string>>&)>& body);

// Writes `info`, named after its file, into a new 0600 file "jail-<unique>" in the temporary
// directory, runs `body` with the file's path and deletes the file afterwards, also on failure
// (a file already gone is no error).
void writeJailDescription(const std::string& tempDir, JailInfo info, const std::function<void(const std::string&)>& body);

// Moves every component from the build root (the root followed by its installed path) to its
// installed path, frozen read-only (owner write off, owner read on, owner execute kept), and then
// removes the build root. Nothing moves unless every component is there; an existing
// destination gives way. A failure leaves the build root in place.
void installComponents(const std::string& buildRoot, const std::vector<std::pair<std::string, std::string>>& components);

}  // namespace zarn::realize
