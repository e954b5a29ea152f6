// One client connection of the daemon: its socket, the send and receive that every message and
// reply goes through, the connection lock, the chain cell that orders the replies, and the
// watch that cuts off a receive which has waited longer than its limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "codec/Posix.hpp"
#include "src/Data/VORL/PacketSocket.hpp"

namespace zarn::daemon {

// Bounds that keep one client from exhausting the daemon.
struct DaemonLimits {
  std::chrono::milliseconds requestWait{30000};  // for the whole install request
  std::chrono::milliseconds replyWait{300000};   // a receive that gets no byte for this long
  // Connections held at once, each from its accept to its end. At the bound the acceptor makes
  // room by dropping the connection that has waited longest on its client, once that wait has
  // passed `dropAfter`; only while every connection is busy on the daemon's side do new ones
  // wait in the listen queue.
  std::size_t maxConnections = 2048;
  std::chrono::milliseconds dropAfter{1000};
  std::uint64_t maxRequestBytes = 64 * 1024;     // the encoded install request
  std::uint64_t maxLogBytes = 64u << 20;        // what one build's log keeps
};

// The text of a receive cut off by the watch.
std::string stalledMessage(std::chrono::milliseconds limit);

class Connection : public std::enable_shared_from_this<Connection> {
public:
  // Takes the socket; it is closed when the last holder lets go.
  static std::shared_ptr<Connection> make(codec::Fd fd);
  int fd() const { return fd_.get(); }

  // Writes all bytes (std::system_error on failure). A write that has waited longer than
  // `limit` for the client to take data is cut off by the watch, which then ends both directions.
  vorl::SendFn sendFn(std::chrono::milliseconds limit = std::chrono::milliseconds(300000));
  // One receive of at most n bytes; while it waits, the watch may cut it off after `limit`
  // (it then raises PacketIOError with stalledMessage).
  vorl::RecvFn recvFn(std::chrono::milliseconds limit);

  // Ends the receiving direction: every receive waiting now or later sees the end.
  void stopReceiving();
  // Ends both directions.
  void shutdownBoth();

  // A time by which the receives under way must be done (the whole install request); past it
  // the watch cuts the receiving off with `message`.
  void setDeadline(std::chrono::steady_clock::time_point at, std::string message);
  void clearDeadline();

  // For the watch: cuts off a receive that has waited longer than its limit, or anything past
  // the deadline; gives whether it did.
  bool cutIfStalled(std::chrono::steady_clock::time_point now);

  // While the daemon waits on the client: from the accept until the request is in, and while a
  // reply is outstanding (each reply that completes starts the wait anew). Nested replies count
  // once.
  void requestIn();
  void replyWaitBegins();
  void replyWaitEnds();
  // Since when the daemon has waited on the client (0: it does not wait now), as
  // steady_clock ticks.
  std::int64_t waitingSince() const;
  // Ends both directions for good; receives under way and later ones raise PacketIOError with
  // `message`. Gives false when the connection had been cut off already.
  bool cutOff(std::string message);
  bool isCutOff() const { return stalled_.load(); }

  // The connection lock and the chain cell (set once the request has been read).
  vorl::Lock lock;
  std::mutex chainMu;
  vorl::Slot chain;

private:
  // Records why the receiving ends; false when it had ended already.
  bool markStalled(std::string message);
  explicit Connection(codec::Fd fd)
      : fd_(std::move(fd)), requestSince_(std::chrono::steady_clock::now().time_since_epoch().count()) {}
  codec::Fd fd_;
  std::atomic<std::int64_t> requestSince_;
  std::mutex replyMu_;
  int repliesWaited_ = 0;
  std::atomic<std::int64_t> replySince_{0};
  // When the receive under way started (ns since the clock's epoch; 0: none) and its limit.
  std::atomic<std::int64_t> recvSince_{0};
  std::atomic<std::int64_t> recvLimit_{0};
  std::atomic<std::int64_t> sendSince_{0};
  std::atomic<std::int64_t> sendLimit_{0};
  std::atomic<std::int64_t> deadline_{0};
  std::atomic<bool> stalled_{false};
  std::mutex messageMu_;
  std::string deadlineMessage_;
  std::string stallMessage_;  // set when the watch cut the receiving off
};

// One thread for the whole process that looks at every live connection a few times a second
// and cuts off receives that have stalled.
class Watch {
public:
  Watch();
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  void add(const std::shared_ptr<Connection>& c);
  // Cuts off the live connection that has waited longest on its client, if that wait is longer
  // than `after`; gives whether it cut one.
  bool dropLongestWaiting(std::chrono::milliseconds after);

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zarn::daemon
