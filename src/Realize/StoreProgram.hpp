// The program store: every operation runs the store program, an outside program chosen by the
// user, and talks to it over pipes. The program is started directly (never through a shell)
// with the arguments
//   content get:  <area> get <id text>     standard input /dev/null, output read by the store
//   content put:  <area> put               input fed the encoding, output the id text
//   named get:    by-name get <name>       standard input /dev/null
//   named put:    by-name put <name>       standard output /dev/null
// and inherits standard error, the working directory and the environment; it gets no other
// descriptor. A put hashes the bytes it sends and refuses an answer that is not their id; the
// answer is read up to its line end and at most `kMaxPutAnswer` bytes. A put whose program exits
// with a non-zero status fails. A program still running when its operation ends is sent SIGTERM
// and, should it ignore that, SIGKILL after a short grace, and is collected in the background
// (jobs/Process.hpp).
#pragma once

#include <string>

#include "src/Realize/Store.hpp"

namespace zarn::realize {

// The longest answer to a put that is read: an id text (43 characters), its line end and a
// little room for blanks and a carriage return.
inline constexpr std::size_t kMaxPutAnswer = 64;

// The program back-end's two operations on one area ("plan", "tree" or "meta").
void programGetBytes(const std::string& program, const std::string& area, const vorl::Sha2_256& digest,
                     const ByteBackend::Consumer& consumer);
void programPutBytes(const std::string& program, const std::string& area, const ByteBackend::Producer& producer);

// The store whose areas and named entries live behind the store program. Starts nothing.
Store programStore(const std::string& program);

}  // namespace zarn::realize
