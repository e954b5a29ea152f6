// The client's configuration (which store answers the daemon, where the daemon is, whom to tell
// about progress), the progress callbacks, the daemon address lookup and the client's errors.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "jobs/AsyncException.hpp"
#include "src/Data/VORL/Plan.hpp"
#include "src/Data/VORL/Packet.hpp"

namespace zarn::realize {

using ClientPackage = vorl::PackageID<vorl::SystemName>;
using vorl::Progress;

// The three progress callbacks of a session, in this order. Each gets the session's package.
struct ShowProgress {
  std::function<void(const ClientPackage&)> spStarted;
  std::function<void(const ClientPackage&, const Progress&)> spProgress;
  // Gets the daemon's completion (no text: installed); its result is the session's result.
  std::function<std::optional<std::string>(const ClientPackage&, const std::optional<std::string>&)>
      spCompleted;
};

// One address entry as the system resolver returned it (the fields of one addrinfo result).
struct AddrEntry {
  int flags = 0;
  int family = AF_UNSPEC;
  int socketType = 0;
  int protocol = 0;
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  std::optional<std::string> canonicalName;
};

// The client's store over plain I/O. Completed where the plan and tree codecs are joined to the
// store; the configuration only passes it on.
struct ClientStore;

// The client configuration; immutable once built.
struct RealizeConfig {
  std::shared_ptr<const ClientStore> rcStore;
  AddrEntry rcServerAddress;
  ShowProgress rcShowProgress;
};

// Resolves host and port (a number or a service name) with getaddrinfo for a stream socket of
// any family and builds the configuration from the first entry. A resolver failure raises
// `AddressLookupError`; an answer without entries raises `UserError`.
RealizeConfig resolveServerAddress(std::shared_ptr<const ClientStore> store, ShowProgress callbacks,
                                   const std::string& host, const std::string& port);

// The resolver could not resolve host and service.
class AddressLookupError : public jobs::Exception {
public:
  AddressLookupError(std::string host, std::string service, std::string reason)
      : host(std::move(host)), service(std::move(service)), reason(std::move(reason)) {}
  std::string host, service, reason;
  void showsPrec(std::string& out, int prec) const override;
};

// An I/O error of the user kind: "user error (message)".
class UserError : public jobs::Exception {
public:
  explicit UserError(std::string message) : message(std::move(message)) {}
  std::string message;
  void showsPrec(std::string& out, int prec) const override;
};

// Errors of the client's interface; nothing in the client raises them.
struct ProcessException {
  std::string text;
  jobs::SomeException exception;
};
struct SourceException {
  jobs::SomeException exception;
};
struct SourceFileException {
  std::string text;
  jobs::SomeException exception;
};

class RealizeException : public jobs::Exception {
public:
  // ORDER: ProcessException, SourceException, SourceFileException.
  using Variant = std::variant<ProcessException, SourceException, SourceFileException>;
  explicit RealizeException(Variant v) : v(std::move(v)) {}
  Variant v;
  void showsPrec(std::string& out, int prec) const override;
};

class SourceParseError : public jobs::Exception {
public:
  explicit SourceParseError(std::string text) : text(std::move(text)) {}
  std::string text;
  void showsPrec(std::string& out, int prec) const override;
};

// Shown texts. A ShowProgress is "<show-progress>" at every precedence; a configuration shows its
// address entry and stands for its store and callbacks.
void showsPrec(std::string& out, int prec, const ShowProgress&);
void showsPrec(std::string& out, int prec, const AddrEntry& a);
void showsPrec(std::string& out, int prec, const RealizeConfig& c);

}  // namespace zarn::realize
