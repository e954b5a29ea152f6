// Services around the build of a package: making a finished build's outputs read-only, creating
// the directory that is to hold a path, reading an installed package's stored plan with its
// identifier, and measuring elapsed wall-clock time. None keeps state; each runs on the calling
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "codec/GetT.hpp"
#include "src/Data/VORL/Plan.hpp"

namespace zarn::realize {

// ---- The tree walk -----------------------------------------------------------------------------

// Visits every entry under `root` depth first, children before their directory, the root last:
// a symbolic link (the root included) gets visit(true, path) and nothing below it is looked at;
// any other entry that is not a directory gets visit(false, path); a directory is listed (all of
// its entries but "." and "..", in the system's order, read completely before the first visit),
// each child walked as path + "/" + name (no normalisation: a root "out/" gives "out//a"), and
// then visited with visit(false, path). Yields the root's visit.
//
// The link test fails with the system's error for the path (a root that does not exist fails
// before any visit); an I/O error while telling whether an entry is a directory makes it count
// as not one; a listing failure or a failing visit ends the walk at once. Nothing is undone.
template <class T>
using WalkVisit = std::function<T(bool isLink, const std::string& path)>;

void walkDirectoryRepairPermissionsUnit(const WalkVisit<void>& visit, const std::string& root);

template <class T>
T walkDirectoryRepairPermissions(const WalkVisit<T>& visit, const std::string& root) {
  if constexpr (std::is_void_v<T>) {
    walkDirectoryRepairPermissionsUnit(visit, root);
  } else {
    // Every visit but the root's is discarded; the root is the last.
    T last{};
    walkDirectoryRepairPermissionsUnit([&](bool link, const std::string& p) { last = visit(link, p); }, root);
    return last;
  }
}

// The visit that freezes an entry: nothing for a link; otherwise every "security." extended
// attribute removed (file capabilities among them), then owner read set, owner write cleared,
// owner execute set exactly when this process may execute the file (search the directory), the
// set-user-ID and set-group-ID bits cleared and every other mode bit kept, in one change of mode;
// then the modification time set to 1970-01-01T00:00:00Z with the access time kept. Each step
// fails with std::system_error naming the path.
void makeReadOnly(bool isLink, const std::string& path);

// ---- Directories -------------------------------------------------------------------------------

// The directory part of a path: up to its last "/", with the trailing "/"s removed unless only
// "/"s remain; "." for a path without "/".
std::string directoryPartOf(const std::string& path);

// Creates the directory part of `path` and every missing ancestor, outermost first, each with
// mode 0777 as reduced by the process's creation mask. A directory that exists is no error; a
// name in the way that is not a directory fails with the system's already-exists error, and any
// other failure with the system's error, as std::system_error naming the directory.
void createDirectoryFor(const std::string& path);

// ---- Build roots left behind ------------------------------------------------------------------

// In a temporary directory, "build-" and six characters name the root of a build under way, or
// of one that an ended daemon left behind; "build-failed-" and six characters the root of a
// failed build, kept for a look at what it left; "jail-" and six characters a jail description.

// What the failed roots of a temporary directory may hold together: a quarter of the size of
// its file system, at most 1 GiB.
std::uint64_t failedRootsBound(const std::string& tempDir);

// Keeps the root of a failed build: renames it to its failed name, stamped with the time of the
// failure, then bounds the failed roots of `tempDir` by failedRootsBound. Never fails; a root
// that cannot be renamed stays as it is.
void keepFailedRoot(const std::string& tempDir, const std::string& root) noexcept;

// Removes failed roots of `tempDir`, the one that failed longest ago first, until the rest
// hold at most `maxBytes` on the file system. One bounding runs at a time in the process.
void boundFailedRoots(const std::string& tempDir, std::uint64_t maxBytes);

// For a starting daemon: removes from `tempDir` what an ended daemon left there that no build
// can use any more, the jail descriptions and the roots of the builds it had under way, then
// bounds the failed roots. Entries that cannot be removed stay; it never fails.
void sweepLeftovers(const std::string& tempDir) noexcept;

// ---- Stored plans ------------------------------------------------------------------------------

// Reads one encoded plan (tag 800 and its record) and yields it with its identifier: the SHA-256
// of exactly the bytes the plan took. Bytes after the plan are neither consumed nor hashed. Run
// it over a file with codec::runGetTFile (a short or malformed file raises FileParseError).
codec::GetT<std::pair<vorl::PlanID, vorl::Plan>> storedPlanDecoder();

// ---- Clock -------------------------------------------------------------------------------------

// A point of the system's real-time (wall) clock, UTC: the day since 1970-01-01 and the time of
// day in picoseconds (the clock delivers nanoseconds; they are kept exactly).
struct Clock {
  std::int64_t day = 0;
  std::int64_t picosecondOfDay = 0;  // 0 <= value < 86 400 * 10^12
  friend bool operator==(const Clock&, const Clock&) = default;
};

// The clock's value now.
Clock readClock();
// The clock at a number of seconds and nanoseconds since 1970-01-01T00:00:00Z.
Clock clockAt(std::int64_t seconds, std::int64_t nanoseconds);
// Seconds from `start` to `now`, exact in picoseconds until the conversion: the difference
// floored into whole seconds q and the rest r (0 <= r < 10^12 ps), yielding q + r * 1e-12.
// Negative when `now` lies before `start`.
double secondsBetween(const Clock& start, const Clock& now);
// Seconds since `start`, reading the clock now.
double elapsedSince(const Clock& start);

// elapsedSince as an action of a context that can run plain I/O.
template <class MonadIO>
auto elapsedSinceIn(const MonadIO& io, Clock start) {
  return io.liftIO(std::function<double()>([start] { return elapsedSince(start); }));
}

}  // namespace zarn::realize
