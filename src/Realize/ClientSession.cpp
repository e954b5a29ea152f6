#include "src/Realize/ClientSession.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <tuple>
#include <utility>

#include "src/Data/VORL/PacketClient.hpp"
#include "src/Realize/ClientStore.hpp"

namespace zarn::realize {

namespace {

using Session = vorl::ClientSide<codec::Unit, codec::Unit, std::optional<std::string>>;
using Reply = std::pair<std::function<codec::Unit()>, codec::Unit>;

}  // namespace

codec::Fd connectToDaemon(const AddrEntry& a) {
  int fd = ::socket(a.family, a.socketType | SOCK_CLOEXEC, a.protocol);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  Fd owned(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.addressLength) != 0)
    throw std::system_error(errno, std::generic_category(), "connect");
  vorl::setNoDelay(fd);
  return owned;
}

namespace {

Session sessionRecord(const RealizeConfig& config, const ClientPackage& package) {
  std::shared_ptr<const ClientStore> store = config.rcStore;
  const ShowProgress& sp = config.rcShowProgress;
  Session c;
  c.getRequest = [package, started = sp.spStarted] {
    if (started) started(package);
    return std::tuple<ClientPackage, codec::Unit, codec::Unit>{package, codec::Unit{}, codec::Unit{}};
  };
  // A tree is passed on as its stored bytes, so that the daemon's digest check sees exactly the
  // object that was asked for.
  c.askSource = [store](const codec::Unit&, const vorl::SourceID& id, const vorl::ReplyEncoder<vorl::SourceTree>& reply,
                        codec::Unit s) {
    std::function<codec::Unit()> act = [store, id, send = reply.send] {
      forwardStoredTree(*store, id, send);
      return codec::Unit{};
    };
    return Reply{std::move(act), s};
  };
  // A plan is read and verified whole before the first byte of its reply is sent.
  c.askPlan = [store](const codec::Unit&, const vorl::PlanID& id, const vorl::ReplyEncoder<vorl::Plan>& reply,
                      codec::Unit s) {
    std::function<codec::Unit()> act = [store, id, reply] {
      reply.sendValue(getStoredPlan(*store, id));
      return codec::Unit{};
    };
    return Reply{std::move(act), s};
  };
  c.sendProgress = [package, progress = sp.spProgress](const codec::Unit&, const vorl::Progress& p) {
    if (progress) progress(package, p);
  };
  c.sendCompleted = [package, completed = sp.spCompleted](const codec::Unit&,
                                                          const std::optional<std::string>& r) {
    return completed ? completed(package, r) : r;
  };
  return c;
}

}  // namespace

std::optional<std::string> runRealizeClient(const RealizeConfig& config, const ClientPackage& package) {
  // The request names plans that the daemon then asks for: they are durable in the store first.
  if (config.rcStore) config.rcStore->settle();
  Fd socket = connectToDaemon(config.rcServerAddress);
  int fd = socket.get();
  // The dispatcher joins its writer thread before it returns, so the socket is closed only
  // after the last reply has ended.
  return vorl::runClient(vorl::socketSend(fd), vorl::socketRecv(fd), [fd] { ::shutdown(fd, SHUT_RDWR); },
                         sessionRecord(config, package));
}

}  // namespace zarn::realize
