// The serving side of the daemon: the acceptor, which accepts connections for ever and starts a
// thread for each; that thread reads the install request (within a time limit), binds the
// connection's build context and runs the realization with the reporter of the requested
// package's job. A failure while a connection is set up is reported as "Caught error: %s\n" and
// closes only that connection.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "codec/Exception.hpp"
#include "src/Daemon/BuildLog.hpp"
#include "src/Daemon/Connection.hpp"
#include "src/Daemon/Fetch.hpp"
#include "src/Daemon/Options.hpp"
#include "src/Daemon/Reporter.hpp"
#include "src/Realize/Realization.hpp"

namespace zarn::daemon {

// The realization of one request: the request's build context and the shared job table, the
// package, and the continuation that follows the package's job (called at most once).
using RealizeEntry = std::function<void(const realize::Realizer&, const realize::Package&,
                                        const std::function<void(const LookFn&)>&)>;

// The connections being served, bounded: the acceptor takes a place before it accepts.
class ConnectionPlaces {
public:
  explicit ConnectionPlaces(std::size_t max) : max_(max) {}
  // Waits for a free place, calling `makeRoom` (when given) whenever none is free; gives false
  // (taking none) once `stopFd` is readable.
  bool take(int stopFd, const std::function<bool()>& makeRoom = nullptr);
  void give();
  std::size_t inUse();
  // Waits until no connection is served.
  void waitIdle();

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t max_;
  std::size_t used_ = 0;
};

// What every connection shares: the settings, the plan cache, the job table, the bounds, the
// realization, and the places.
struct DaemonShared {
  Action options;
  std::shared_ptr<PlanCache> cache = std::make_shared<PlanCache>();
  realize::RealizeJobTable table = realize::newRealizeJobTable();
  DaemonLimits limits;
  RealizeEntry realize;
  std::shared_ptr<ConnectionPlaces> places;
};

// An interrupt from the terminal, raised in the acceptor.
class Interrupted : public codec::MessageException {
public:
  Interrupted() : codec::MessageException("user interrupt") {}
};

// "Caught error: %s\n", "Realizing package %s\n", both printable.
std::string caughtErrorLine(const std::string& text);
std::string realizingLine(const realize::Package& p);

// Reads the install request (bounded in bytes and in time), writes its line and gives the
// request, the connection lock and the first leftover slot.
std::tuple<realize::Package, vorl::Lock, vorl::Slot> readRequest(Connection& c, const DaemonLimits& limits);

// The connection's record of services: the settings' jail and temporary directory, the plan
// cache and the client on this connection, and the build logs. Building it runs nothing.
// Each build's log keeps at most `maxLogBytes` of what the build writes.
realize::DaemonBuildConfig buildBuildConfig(const FetchContext& fetch, const Action& options,
                                            std::uint64_t maxLogBytes = kDefaultMaxLogBytes);

// The body of a connection's thread once its request is in: announces the package, runs the
// realization with the reporter and, when the realization fails before its job reported, tells
// the client the failure's text in the one completion. Failures go to standard error.
void connectionThread(const realize::Package& request, const std::shared_ptr<Connection>& connection,
                      const DaemonShared& shared);

// Shuts the sending direction, waits at most `wait` for anything from the peer, then lets go.
void closeGracefully(Connection& c, std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

// Accepts connections on `listenFd` for ever, one thread per connection; a failure of one pass
// is reported and the next pass starts. Ends only when `stopFd` (-1: none) becomes readable,
// reporting that as an interrupt and raising Interrupted.
[[noreturn]] void acceptForever(int listenFd, const DaemonShared& shared, int stopFd);

// Raises the process's soft limit of open descriptors to its hard limit: every connection
// holds one, and the bound of connections counts on them.
void raiseDescriptorLimit();

// The daemon: defaults, command line, listening socket on 127.0.0.1:7777, the shared state,
// then acceptForever. Raises what start-up raises.
[[noreturn]] void daemonMain(int argc, const char* const* argv, int stopFd, RealizeEntry realize);

}  // namespace zarn::daemon
