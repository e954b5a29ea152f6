/*
 * Resolves the daemon's address into a client configuration, and renders that configuration, its
 * address entry and the client's errors as text. The showsPrec functions append to the caller's
 * string, so they nest: a configuration shows its address entry, which in turn uses the file-local
 * helpers for flags, family, socket type and address. A precedence of 11 or more means the value
 * stands as a constructor argument, and the constructor-style forms then enclose themselves in
 * parentheses.
 */
#include "src/Realize/Client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "src/Data/VORL/ShowText.hpp"

namespace zarn::realize {

// Blocks while the resolver runs. Only the first entry is kept, so a caller has no further
// addresses to fall back on.
RealizeConfig resolveServerAddress(std::shared_ptr<const ClientStore> store, ShowProgress callbacks,
                                   const std::string& host, const std::string& port) {
  // Zeroed because getaddrinfo requires the hint fields it does not read to be zero or null.
  addrinfo hints{};
  hints.ai_flags = 0;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = 0;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  // Thrown before `res` gets an owner, as a failed lookup yields no list to free.
  if (rc != 0) throw AddressLookupError(host, port, ::gai_strerror(rc));
  // Frees the whole list on return and on throw, so whatever the entry keeps must be copied out of
  // it first.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(res, ::freeaddrinfo);
  if (!res) throw UserError("getAddrInfo returned no address for " + host + ":" + port);
  AddrEntry e;
  e.flags = res->ai_flags;
  e.family = res->ai_family;
  e.socketType = res->ai_socktype;
  e.protocol = res->ai_protocol;
  e.addressLength = res->ai_addrlen;
  // The bound keeps the copy inside the sockaddr_storage.
  if (res->ai_addrlen <= sizeof e.address) std::memcpy(&e.address, res->ai_addr, res->ai_addrlen);
  // The resolver fills this in only when AI_CANONNAME is requested; with the zero flags above the
  // name normally stays empty.
  if (res->ai_canonname) e.canonicalName = std::string(res->ai_canonname);
  return RealizeConfig{std::move(store), e, std::move(callbacks)};
}

// Ignores the precedence because the text is a plain message, not a constructor application.
void AddressLookupError::showsPrec(std::string& out, int) const {
  out += "getAddrInfo: host " + host + ", service " + service + ": " + reason;
}

void UserError::showsPrec(std::string& out, int) const { out += "user error (" + message + ")"; }

namespace {
// A wrapped exception at argument precedence.
void showWrapped(std::string& out, const jobs::SomeException& e) { e.showsPrec(out, 11); }
}  // namespace

// At precedence 11 a ProcessException with text x shows as (ProcessException "x" ...), the wrapped
// exception being rendered at 11 too, so that it can add its own parentheses.
void RealizeException::showsPrec(std::string& out, int prec) const {
  vorl::showParen(out, prec >= 11, [&] {
    if (auto* p = std::get_if<ProcessException>(&v)) {
      out += "ProcessException ";
      vorl::showsStringLiteral(out, p->text);
      out += ' ';
      showWrapped(out, p->exception);
    } else if (auto* s = std::get_if<SourceException>(&v)) {
      out += "SourceException ";
      showWrapped(out, s->exception);
    } else {
      auto& f = std::get<SourceFileException>(v);
      out += "SourceFileException ";
      vorl::showsStringLiteral(out, f.text);
      out += ' ';
      showWrapped(out, f.exception);
    }
  });
}

void SourceParseError::showsPrec(std::string& out, int prec) const {
  vorl::showParen(out, prec >= 11, [&] {
    out += "SourceParseError ";
    vorl::showsStringLiteral(out, text);
  });
}

void showsPrec(std::string& out, int, const ShowProgress&) { out += "<show-progress>"; }

namespace {
// Null means no known name; the caller then prints the number instead.
const char* familyName(int f) {
  switch (f) {
    case AF_INET: return "AF_INET";
    case AF_INET6: return "AF_INET6";
    case AF_UNIX: return "AF_UNIX";
    case AF_UNSPEC: return "AF_UNSPEC";
    default: return nullptr;
  }
}
const char* socketTypeName(int t) {
  switch (t) {
    case SOCK_STREAM: return "Stream";
    case SOCK_DGRAM: return "Datagram";
    case SOCK_RAW: return "Raw";
    case SOCK_SEQPACKET: return "SeqPacket";
    default: return nullptr;
  }
}
// Lists names in table order, whatever the bit values; zero flags give [].
void showFlags(std::string& out, int flags) {
  static const std::pair<int, const char*> names[] = {
      {AI_PASSIVE, "AI_PASSIVE"},       {AI_CANONNAME, "AI_CANONNAME"},
      {AI_NUMERICHOST, "AI_NUMERICHOST"}, {AI_V4MAPPED, "AI_V4MAPPED"},
      {AI_ALL, "AI_ALL"},               {AI_ADDRCONFIG, "AI_ADDRCONFIG"},
      {AI_NUMERICSERV, "AI_NUMERICSERV"}};
  out += '[';
  bool first = true;
  for (auto& [bit, name] : names) {
    if (!(flags & bit)) continue;
    if (!first) out += ',';
    out += name;
    first = false;
    // Clearing each named bit leaves just the unnamed ones, which are printed below as one decimal
    // number.
    flags &= ~bit;
  }
  if (flags) {
    if (!first) out += ',';
    out += std::to_string(flags);
  }
  out += ']';
}
// Family and length are both checked before the cast, so a default entry (AF_UNSPEC, length 0)
// falls through to the placeholder.
void showAddress(std::string& out, const AddrEntry& a) {
  // INET6_ADDRSTRLEN has room for the longest text of either family, with its terminator.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a.family == AF_INET && a.addressLength >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a.address);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    out += buf;
    // The port is stored in network byte order, hence ntohs.
    out += ':' + std::to_string(ntohs(in->sin_port));
  } else if (a.family == AF_INET6 && a.addressLength >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    // Brackets keep the port apart from the colons of the address, as in [::1]:80.
    out += '[';
    out += buf;
    out += "]:" + std::to_string(ntohs(in6->sin6_port));
  } else {
    out += "<socket address>";
  }
}
}  // namespace

void showsPrec(std::string& out, int prec, const AddrEntry& a) {
  vorl::showParen(out, prec >= 11, [&] {
    out += "AddrInfo {addrFlags = ";
    showFlags(out, a.flags);
    out += ", addrFamily = ";
    if (const char* f = familyName(a.family)) out += f;
    else out += std::to_string(a.family);
    out += ", addrSocketType = ";
    if (const char* t = socketTypeName(a.socketType)) out += t;
    else out += std::to_string(a.socketType);
    out += ", addrProtocol = " + std::to_string(a.protocol) + ", addrAddress = ";
    showAddress(out, a);
    out += ", addrCanonName = ";
    if (a.canonicalName) {
      // Needs no parentheses, since a record field is not an argument position.
      out += "Just ";
      vorl::showsStringLiteral(out, *a.canonicalName);
    } else {
      out += "Nothing";
    }
    out += '}';
  });
}

void showsPrec(std::string& out, int prec, const RealizeConfig& c) {
  vorl::showParen(out, prec >= 11, [&] {
    out += "RealizeConfig {rcStore = <store>, rcServerAddress = ";
    // Precedence 0 because the entry is a record field: even when the configuration itself is
    // parenthesised, the entry is not.
    showsPrec(out, 0, c.rcServerAddress);
    out += ", rcShowProgress = <show-progress>}";
  });
}

}  // namespace zarn::realize
