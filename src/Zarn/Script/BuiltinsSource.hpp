// Source values: "source-path" turns a path (a file-system path, or a path inside a plan's
// component or an installed package) or a plan into source identifiers, and "source-text" turns
// a text into the identifier of a one-file tree. Every tree read is written into the tree area
// of the environment's store, from where the client serves it to the daemon.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "codec/Exception.hpp"
#include "src/Zarn/Script/TermEnv.hpp"

// Build sessions go through installPackage, which raises InstallFailed with the daemon's text
// for a failed install (BuiltinsImport.hpp).

namespace zarn::script {

// A chain of indirect builds that comes back to a component it already passed.
class IndirectBuildCycle : public codec::MessageException {
public:
  using codec::MessageException::MessageException;
};

// The tree at `base` followed by the components ("/" and each, unnormalised), read from disk
// and stored in the tree area; its identifier. Read failures are raised as the tree reader
// raises them.
SourceID storeSourceTree(const Env& env, const std::vector<std::string>& components, const std::string& base);

// The identifier of the tree at the path. A file-system root is read as it is. A component root
// stands for the package (any system, plan, name) and a package root for its package: the
// package is installed by a build session, then the tree is read below its package directory.
// For a path without components the source-ID cache is consulted first (a hit whose tree the
// store still holds is the answer, with no session and no read) and filled after a miss;
// failures inside the cache's operation come out as the cache raises them.
SourceID resolveSourcePath(const Env& env, const PathRoot& root, const std::vector<std::string>& components);

// The packages each component of a build needs at run time, by component name. An indirect
// build is followed through its installed plan file, one build session and one read per link.
std::map<std::string, std::vector<vorl::PackageRef>> componentDeps(const Env& env, const vorl::Build& build);

// The value of "source-path" applied to `argument` in `env`.
Term sourcePathBuiltin(const Env& env, const Term& argument);
// The definition records of "source-path" ("builtin:source") and "source-text"
// ("builtin:sourceText").
const BuiltinDef& sourcePathBuiltinDef();
const BuiltinDef& sourceTextBuiltinDef();

}  // namespace zarn::script
