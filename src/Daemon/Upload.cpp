#include "src/Daemon/Upload.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "codec/GetTHashed.hpp"
#include "codec/Interrupt.hpp"
#include "src/Data/VORL/SourceTreeDecode.hpp"

namespace zarn::daemon {

namespace {

// A queue between two stages, bounded by items and by bytes. The producer waits for room
// interruptibly; the consumer ends it with `fail`, after which every push raises the failure.
template <class T>
class StageQueue {
public:
  StageQueue(std::size_t maxItems, std::size_t maxBytes) : maxItems_(maxItems), maxBytes_(maxBytes) {}

  // A stop request pending now is delivered here even when there is room, so that a transfer
  // whose input never runs dry still stops.
  void push(T item, std::size_t bytes) {
    codec::deliverLikeWait();
    std::unique_lock<std::mutex> l(mu_);
    codec::waitCondition(cv_, l, [&] {
      return failure_ || items_.empty() || (items_.size() < maxItems_ && bytes_ + bytes <= maxBytes_);
    });
    if (failure_) std::rethrow_exception(failure_);
    items_.emplace_back(std::move(item), bytes);
    bytes_ += bytes;
    cv_.notify_all();
  }

  // The next item; nothing once the queue is closed and empty, or failed.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return failure_ || closed_ || !items_.empty(); });
    if (failure_ || items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front().first));
    bytes_ -= items_.front().second;
    items_.pop_front();
    cv_.notify_all();
    return item;
  }

  // No more items: the consumer takes those queued and ends.
  void close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  void fail(std::exception_ptr e) {
    std::lock_guard<std::mutex> l(mu_);
    if (!failure_) failure_ = std::move(e);
    items_.clear();
    bytes_ = 0;
    cv_.notify_all();
  }

  std::exception_ptr failure() {
    std::lock_guard<std::mutex> l(mu_);
    return failure_;
  }

private:
  const std::size_t maxItems_, maxBytes_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::pair<T, std::size_t>> items_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  std::exception_ptr failure_;
};

// One event of the tree walk, as it waits for the sink.
struct TreeEvent {
  enum class Kind : std::uint8_t { BeginDir, EntryName, EndDir, BeginFile, FileChunk, EndFile, SymLink };
  Kind kind;
  vorl::SourcePerm perm = vorl::SourcePerm::Data;
  std::optional<std::int64_t> number;  // the directory's count or the file's length
  codec::Bytes bytes;                  // the name, piece or link target
};

void apply(vorl::SourceTreeSink& sink, const TreeEvent& e) {
  using K = TreeEvent::Kind;
  switch (e.kind) {
    case K::BeginDir: sink.beginDir(*e.number); break;
    case K::EntryName: sink.entryName(e.bytes); break;
    case K::EndDir: sink.endDir(); break;
    case K::BeginFile: sink.beginFile(e.perm, e.number); break;
    case K::FileChunk: sink.fileChunk(e.bytes); break;
    case K::EndFile: sink.endFile(); break;
    case K::SymLink: sink.symLink(e.bytes); break;
  }
}

// The sink the decoder drives: every event is queued for the sink stage.
class QueuedSink final : public vorl::SourceTreeSink {
public:
  explicit QueuedSink(StageQueue<TreeEvent>& q) : q_(q) {}
  void beginDir(std::int64_t count) override { put({TreeEvent::Kind::BeginDir, {}, count, {}}); }
  void entryName(const codec::Bytes& name) override { put({TreeEvent::Kind::EntryName, {}, {}, name}); }
  void endDir() override { put({TreeEvent::Kind::EndDir, {}, {}, {}}); }
  void beginFile(vorl::SourcePerm perm, std::optional<std::int64_t> length) override {
    put({TreeEvent::Kind::BeginFile, perm, length, {}});
  }
  void fileChunk(const codec::Bytes& piece) override { put({TreeEvent::Kind::FileChunk, {}, {}, piece}); }
  void endFile() override { put({TreeEvent::Kind::EndFile, {}, {}, {}}); }
  void symLink(const codec::Bytes& target) override { put({TreeEvent::Kind::SymLink, {}, {}, target}); }

private:
  void put(TreeEvent e) {
    std::size_t n = e.bytes.size();
    q_.push(std::move(e), n);
  }
  StageQueue<TreeEvent>& q_;
};

// The two helper stages of one transfer. The destructor closes both queues and joins both
// threads, so no stage outlives the transfer on any path.
class Stages {
public:
  Stages(vorl::SourceTreeSink& sink, const UploadBounds& b)
      : events(b.queueItems, b.queueBytes), chunks(b.queueItems, b.queueBytes) {
    sinkThread_ = std::thread([this, &sink] {
      try {
        while (std::optional<TreeEvent> e = events.pop()) apply(sink, *e);
      } catch (...) {
        events.fail(std::current_exception());
      }
    });
    try {
      hashThread_ = std::thread([this] {
        try {
          codec::Sha256 ctx;
          while (std::optional<codec::Bytes> c = chunks.pop()) ctx.update(*c);
          if (!chunks.failure()) digest_ = ctx.finish();
        } catch (...) {
          chunks.fail(std::current_exception());
        }
      });
    } catch (...) {
      finish();
      throw;
    }
  }
  ~Stages() { finish(); }
  Stages(const Stages&) = delete;
  Stages& operator=(const Stages&) = delete;

  // Lets both stages take what is queued and waits for them to end.
  void finish() {
    events.close();
    chunks.close();
    if (sinkThread_.joinable()) sinkThread_.join();
    if (hashThread_.joinable()) hashThread_.join();
  }
  // Drops what waits for hashing: after a failure no digest is wanted.
  void dropHashing() { chunks.fail(std::make_exception_ptr(std::logic_error("transfer abandoned"))); }
  const vorl::Sha2_256& digest() const { return digest_; }

  StageQueue<TreeEvent> events;
  StageQueue<codec::Bytes> chunks;

private:
  std::thread sinkThread_, hashThread_;
  vorl::Sha2_256 digest_;
};

}  // namespace

std::pair<vorl::Sha2_256, codec::Bytes> receiveSourceTree(const vorl::RecvFn& recv, const codec::Bytes& leftover,
                                                          vorl::SourceTreeSink& sink, const UploadBounds& bounds) {
  Stages stages(sink, bounds);
  QueuedSink queued(stages.events);
  codec::Bytes rest;
  try {
    auto hash = [&](const codec::Bytes& consumed) {
      if (!consumed.empty()) stages.chunks.push(consumed, consumed.size());
    };
    codec::GetT<codec::Unit> decoder = vorl::sourceTreeDecoder(queued);
    codec::Bytes chunk = leftover;
    std::size_t pos = 0;
    codec::ParseStep<codec::Unit> s = decoder.step(chunk, pos);
    while (s.isPartial()) {
      codec::GetT<codec::Unit> next = std::move(s.next());
      hash(chunk);  // a partial step took the whole chunk
      chunk = recv(bounds.readBytes);
      if (chunk.empty()) throw vorl::PacketIOError(vorl::kConnectionClosedMessage);
      pos = 0;
      s = next.step(chunk, pos);
    }
    if (s.isFail()) throw vorl::PacketIOError(s.failure().message);
    hash(chunk.take(pos));
    rest = chunk.drop(pos);
  } catch (...) {
    // An event the sink refused came before whatever failed here: its error is the one raised.
    stages.dropHashing();
    stages.finish();
    if (std::exception_ptr e = stages.events.failure()) std::rethrow_exception(e);
    throw;
  }
  stages.finish();
  if (std::exception_ptr e = stages.events.failure()) std::rethrow_exception(e);
  if (std::exception_ptr e = stages.chunks.failure()) std::rethrow_exception(e);
  return {stages.digest(), std::move(rest)};
}

std::pair<std::function<codec::Unit()>, vorl::Slot> askSourceStaged(const vorl::SendFn& send,
                                                                       const vorl::RecvFn& recv,
                                                                       const vorl::Lock& lock,
                                                                       const vorl::SourceID& id,
                                                                       std::shared_ptr<vorl::SourceTreeSink> sink,
                                                                       vorl::Slot previous,
                                                                       const UploadBounds& bounds) {
  auto receive = [recv, id, sink = std::move(sink), bounds](const codec::Bytes& leftover) {
    auto [digest, rest] = receiveSourceTree(recv, leftover, *sink, bounds);
    if (!(digest == id.digest)) vorl::throwHashMismatch(id.digest, digest);
    return std::pair<codec::Unit, codec::Bytes>(codec::Unit{}, std::move(rest));
  };
  return vorl::askWith<codec::Unit>(send, lock, vorl::ServerPacket{vorl::AskSource{id}}, std::move(receive),
                                       std::move(previous));
}

}  // namespace zarn::daemon
