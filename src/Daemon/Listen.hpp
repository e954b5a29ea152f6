// Start-up of the daemon: the defaults of its settings and its one listening socket.
#pragma once

#include <string>

#include "codec/Posix.hpp"
#include "src/Daemon/Options.hpp"

namespace zarn::daemon {

// The defaults: the working directory followed by "/zarn-jail" (plain concatenation), no
// jail arguments, and TMPDIR (else "/tmp") made canonical. Raises std::system_error when the
// working directory cannot be read or the temporary directory cannot be resolved.
Action defaultDaemonAction();

// "Listening to address: %s\n" for an address text.
std::string listeningLine(const std::string& address);

// Resolves host and service (numeric host only, a stream socket), writes the listening line for
// the first address, sets SO_REUSEADDR, binds and listens with a backlog of 4. The socket is
// closed when any of these fails; failures raise std::system_error (or std::runtime_error for
// the resolver's own message).
codec::Fd openListenSocket(const std::string& host, const std::string& service);

// The port a bound socket listens on (tests bind port 0).
int boundPort(int fd);

}  // namespace zarn::daemon

namespace zarn::daemon {
// The settings with a relative, non-empty jail program made absolute against the working
// directory: every build runs the jail from its own build root.
Action absoluteJail(Action a);
}  // namespace zarn::daemon
