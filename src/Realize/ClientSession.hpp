// The client's end of one build conversation: connect to the daemon, ask for one package, answer
// the daemon's questions for plans and source trees from the store, and pass progress and the
// outcome to the configuration's progress callbacks.
#pragma once

#include <optional>
#include <string>

#include "codec/Posix.hpp"
#include "src/Realize/Client.hpp"

namespace zarn::realize {

// A stream socket connected to the address, close-on-exec, with small segments sent at once
// (TCP_NODELAY); nothing is left open when it fails (std::system_error "socket" or "connect").
codec::Fd connectToDaemon(const AddrEntry& address);

// Opens one connection to the configuration's daemon address and runs the conversation for the
// package. Yields what `spCompleted` returns for the daemon's completion. A socket that cannot
// be created or connected raises std::system_error (no callback has run). A reply that fails
// (object missing, damaged, store program failure, connection broken) is reported on standard
// error, no later reply is sent, and the call fails with that reply's failure.
std::optional<std::string> runRealizeClient(const RealizeConfig& config, const ClientPackage& package);

}  // namespace zarn::realize
