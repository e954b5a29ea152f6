/*
 * Prepares what the daemon needs before it serves: default settings taken from the process's
 * surroundings, a jail path that no longer depends on the working directory, and one listening TCP
 * socket. The working directory is read at the time of each call, so a later change of directory
 * would alter the results. Failures are raised as exceptions, and the socket and the address list
 * are held by owners that release them on the way out.
 */
#include "src/Daemon/Listen.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace zarn::daemon {

Action defaultDaemonAction() {
  std::string cwd = std::filesystem::current_path().string();
  const char* tmp = std::getenv("TMPDIR");
  // Only an unset variable falls back to "/tmp". Making the path canonical resolves links and
  // relative parts now, and throws if the directory does not exist.
  std::string tempDir = std::filesystem::canonical(tmp ? tmp : "/tmp").string();
  Action a;
  a.actionJail = {cwd + "/zarn-jail", {}};
  a.actionTempDir = tempDir;
  return a;
}

std::string listeningLine(const std::string& address) { return "Listening to address: " + address + "\n"; }

namespace {

// IPv6 addresses are put in brackets because they contain colons themselves: ::1 with port 80
// becomes [::1]:80. Ports are stored in network byte order, hence ntohs.
std::string addressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    std::string out(host);
    out += ':';
    out += std::to_string(ntohs(in->sin_port));
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    std::string out = "[";
    out += host;
    out += "]:";
    out += std::to_string(ntohs(in6->sin6_port));
    return out;
  }
  return "<unknown address>";
}

}  // namespace

codec::Fd openListenSocket(const std::string& host, const std::string& service) {
  addrinfo hints{};
  // A host name is refused here rather than looked up, so "localhost" fails before anything is
  // printed.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) throw std::runtime_error("getaddrinfo: " + std::string(::gai_strerror(rc)));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  if (!found) throw std::runtime_error("getaddrinfo: no address");
  // Created close-on-exec in one call, owned at once: nothing can leave it open.
  codec::Fd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  if (!fd) codec::throwErrno("socket");
  // Written before the bind, so it shows the port that was asked for: port 0 is printed as 0, and
  // the line appears even if the bind then fails.
  std::string line = listeningLine(addressText(found->ai_addr));
  std::fputs(line.c_str(), stdout);
  // Standard output is usually block-buffered when it is not a terminal; without the flush a
  // reader on a pipe would not see the line yet.
  std::fflush(stdout);
  int one = 1;
  // Has to come before bind, which would otherwise refuse a port that still has connections of an
  // earlier daemon in TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) codec::throwErrno("setsockopt");
  if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0) codec::throwErrno("bind");
  if (::listen(fd.get(), 4) != 0) codec::throwErrno("listen");
  return fd;
}

int boundPort(int fd) {
  // Large enough for either address family; the family that getsockname fills in decides how the
  // port is read.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) codec::throwErrno("getsockname");
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace zarn::daemon

namespace zarn::daemon {
Action absoluteJail(Action a) {
  // Refers into the by-value parameter, so the caller's settings stay as they were. From /work,
  // "bin/jail" becomes "/work/bin/jail"; an empty program stays empty and does not turn into a
  // directory path.
  std::string& program = a.actionJail.first;
  if (!program.empty() && program[0] != '/') program = std::filesystem::current_path().string() + "/" + program;
  return a;
}
}  // namespace zarn::daemon
