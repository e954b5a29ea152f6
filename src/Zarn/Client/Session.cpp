/*
 * Carries a client session from its settings to its printed outcome. A cache setting with the pipe
 * prefix gives a program store, and any other is made absolute and gives a local store. runBuild
 * settles the package's system, runs the realize client and prints one outcome line, with the text
 * it inserts passed through terminalText. Eval results are written unescaped. The functions keep
 * no state between calls, and the caller supplies the output stream.
 */
#include "src/Zarn/Client/Session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "codec/Posix.hpp"
#include "src/Realize/ClientSession.hpp"
#include "src/Realize/System.hpp"
#include "src/Zarn/Client/Output.hpp"
#include "src/Zarn/Client/Progress.hpp"

namespace zarn::client {

namespace {

constexpr std::string_view kPipePrefix = "pipe:";

// The buffer doubles from 4096 bytes while getcwd answers ERANGE; 2 MiB is the last size tried
// before the error is raised.
std::string currentDirectory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE || buf.size() > (std::size_t(1) << 20)) codec::throwErrno("getcwd");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string makeAbsolute(const std::string& path) {
  std::string joined = !path.empty() && path[0] == '/' ? path : currentDirectory() + "/" + path;
  // Taken from the given path, not the joined one: an empty path joins to a text that ends in "/"
  // but must yield the directory without it.
  bool trailing = !path.empty() && path.back() == '/';
  std::string out;
  std::size_t i = 0;
  while (i < joined.size()) {
    std::size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string_view seg(joined.data() + i, j - i);
    // ".." stays because "a/.." need not be the parent of a when a is a symbolic link.
    if (!seg.empty() && seg != ".") (out += "/") += seg;
    i = j + 1;
  }
  // Returning here keeps "/" from gaining a second separator below.
  if (out.empty()) return "/";
  if (trailing) out += "/";
  return out;
}

void createDirectories(const std::string& path) {
  // Every prefix that ends before a separator, then the whole path; the root and doubled
  // separators name no directory of their own.
  std::vector<std::string> levels;
  // Starting at 1 leaves out the root. For "a/b//c/" the levels are "a", "a/b" and "a/b//c".
  for (std::size_t j = 1; j < path.size(); ++j)
    if (path[j] == '/' && path[j - 1] != '/') levels.push_back(path.substr(0, j));
  // An empty path is kept as a level so that mkdir rejects it instead of the call quietly doing
  // nothing.
  if (path.empty() || path.back() != '/') levels.push_back(path);
  for (const std::string& dir : levels) {
    if (::mkdir(dir.c_str(), 0777) == 0) continue;
    // Saved at once, since the stat below may overwrite errno.
    int e = errno;
    struct stat st {};
    // stat follows links, so a symbolic link to a directory is accepted, as is a directory that
    // another process has just made.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST at this point means that no usable directory has the name, which ENOTDIR tells the
    // caller more plainly.
    throw std::system_error(e == EEXIST ? ENOTDIR : e, std::generic_category(), dir.empty() ? "\"\"" : dir);
  }
}

// The setting must begin with the prefix; the five characters are cut off unchecked.
std::string programStoreBanner(const std::string& cacheSetting) {
  return "program store " + cacheSetting.substr(kPipePrefix.size());
}

std::shared_ptr<const realize::ClientStore> mainSelectStore(const std::string& cacheSetting, std::FILE* out,
                                                            realize::LocalCommits commits) {
  if (cacheSetting.compare(0, kPipePrefix.size(), kPipePrefix) == 0) {
    writeOut(out, programStoreBanner(cacheSetting) + "\n");
    return std::make_shared<const realize::ClientStore>(
        realize::programClientStore(cacheSetting.substr(kPipePrefix.size())));
  }
  return std::make_shared<const realize::ClientStore>(realize::localClientStore(makeAbsolute(cacheSetting), commits));
}

void printEvalResult(const std::string& text, std::FILE* out) {
  // Written as it is, without a copy of a display that may be large.
  writeOut(out, text);
  writeOut(out, "\n");
}

void printEvalResult(const std::vector<std::string>& pieces, std::FILE* out) {
  for (const std::string& piece : pieces) writeOut(out, piece);
  writeOut(out, "\n");
}

realize::ClientPackage mkInstallPackageID(vorl::SystemName target, const vorl::PackageID<vorl::MetaSystemName>& value) {
  vorl::SystemName system = target;
  if (auto* o = std::get_if<vorl::OtherSystem>(&value.system)) system = o->system;
  return realize::ClientPackage{system, value.plan, value.name};
}

std::string installedPackagePath(const realize::ClientPackage& p) { return realize::packagePath(p); }

void printBuildSuccess(const std::string& installedPath, std::FILE* out) {
  writeOut(out, "Success for " + installedPath + "\n");
}

void printBuildFailure(const std::string& message, std::FILE* out) {
  writeOut(out, "Error: " + terminalText(message) + "\n");
}

int runBuild(vorl::SystemName target, const vorl::PackageID<vorl::MetaSystemName>& value,
             const realize::RealizeConfig& config, std::FILE* out) {
  realize::ClientPackage p = mkInstallPackageID(target, value);
  std::optional<std::string> failure = realize::runRealizeClient(config, p);
  if (!failure) {
    // printBuildSuccess writes its argument as it is, so the escaping happens here;
    // printBuildFailure escapes for itself.
    printBuildSuccess(terminalText(installedPackagePath(p)), out);
    return 0;
  }
  printBuildFailure(*failure, out);
  return 1;
}

}  // namespace zarn::client
