// The tests' client side of the wire, compiled once for every daemon test unit: the message
// reader (the packet receiver over the daemon-message decoder) and the asking client.
#include "src/Daemon/DaemonTesting.hpp"

namespace zarn::daemon::testing {

vorl::ServerPacket MessageReader::next() {
  auto [m, rest] = vorl::recvPacket(recv_, vorl::decodeServerPacket(), left_);
  left_ = rest;
  return m;
}

std::string treeBytes(const vorl::SourceTree& t) {
  return vorl::encodeSourceTree([&](vorl::SourceTreeSink& s) { vorl::traverseSourceTree(t, s); });
}

Outcome ask(int port, const Package& p, const std::vector<vorl::Plan>& plans, const std::optional<vorl::Plan>& wrong,
            const std::function<bool(int fd)>& onProgress, const std::vector<vorl::SourceTree>& trees) {
  Outcome o;
  int fd = connectTo(port);
  if (fd < 0) {
    o.failure = "connect failed";
    return o;
  }
  writeAllTo(fd, requestBytes(p));
  MessageReader r(fd);
  try {
    for (;;) {
      vorl::ServerPacket m = r.next();
      if (auto* c = std::get_if<vorl::CompletedInstall>(&m.value)) {
        o.completed = true;
        o.text = c->completedInstall;
        break;
      }
      if (std::holds_alternative<vorl::SendProgress>(m.value)) {
        ++o.progress;
        if (onProgress && !onProgress(fd)) {
          o.failure = "closed by the client";
          ::close(fd);
          return o;
        }
        continue;
      }
      if (auto* t = std::get_if<vorl::AskSource>(&m.value)) {
        bool found = false;
        for (const auto& tree : trees)
          if (vorl::sourceIdOf(tree) == t->askSource) {
            writeAllTo(fd, treeBytes(tree));
            found = true;
            break;
          }
        if (!found) throw std::runtime_error("asked for an unknown tree");
        continue;
      }
      auto* q = std::get_if<vorl::AskPlan>(&m.value);
      if (!q) throw std::runtime_error("unexpected message");
      if (wrong) {
        writeAllTo(fd, planReply(*wrong));
        continue;
      }
      bool found = false;
      for (const auto& plan : plans)
        if (vorl::planIdOf(plan) == q->askPlan) {
          writeAllTo(fd, planReply(plan));
          found = true;
        }
      if (!found) throw std::runtime_error("asked for an unknown plan");
    }
  } catch (const std::exception& e) {
    o.failure = e.what();
  }
  ::close(fd);
  return o;
}

}  // namespace zarn::daemon::testing
