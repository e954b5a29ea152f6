// The descriptor room: reads and writes move every byte, failures name their operation, and a
// stop request reaches a thread wherever it blocks.
#include "codec/Posix.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/Interrupt.hpp"

namespace zarn::codec {
namespace {

struct Stop {};

struct Pair {
  Fd a, b;
  static Pair pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    return {Fd(p[0]), Fd(p[1])};
  }
  static Pair sockets() {
    int p[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0)
      throw std::system_error(errno, std::generic_category(), "socketpair");
    return {Fd(p[0]), Fd(p[1])};
  }
};

// Runs `block` on a thread of its own, stops that thread and gives what ended the block.
std::string stoppedOutcome(const std::function<void()>& block) {
  std::promise<ThreadId> id;
  std::string outcome;
  std::thread t([&] {
    id.set_value(myThreadId());
    try {
      block();
      outcome = "returned";
    } catch (const Stop&) {
      outcome = "stopped";
    } catch (const std::exception& e) {
      outcome = e.what();
    }
  });
  throwTo(id.get_future().get(), std::make_exception_ptr(Stop{}));
  t.join();
  return outcome;
}

TEST(Interruptible, AStopReachesAThreadWhereverItBlocks) {
  Pair pipe = Pair::pipe();
  Pair sockets = Pair::sockets();
  Pair full = Pair::sockets();
  std::mutex mu;
  std::condition_variable_any cv;
  struct Case {
    const char* name;
    std::function<void()> block;
  } cases[] = {
      {"read of an empty pipe",
       [&] {
         std::uint8_t b[16];
         readSome(pipe.a.get(), b, sizeof b);
       }},
      {"receive on a silent socket",
       [&] {
         std::uint8_t b[16];
         readSome(sockets.a.get(), b, sizeof b, "recv");
       }},
      {"send to a peer that never reads",
       [&] {
         std::vector<std::uint8_t> big(1 << 20);
         for (;;) sendAll(full.a.get(), big.data(), big.size());
       }},
      {"wait on a condition that never holds",
       [&] {
         std::unique_lock<std::mutex> l(mu);
         waitCondition(cv, l, [] { return false; });
       }},
  };
  for (const Case& c : cases) EXPECT_EQ(stoppedOutcome(c.block), "stopped") << c.name;
}

TEST(Interruptible, AnUninterruptibleReadFinishesAndTheStopComesWhenUnmasked) {
  Pair pipe = Pair::pipe();
  std::promise<ThreadId> id;
  std::promise<void> stopSent;
  std::string outcome;
  std::thread t([&] {
    id.set_value(myThreadId());
    try {
      withMaskingState(MaskingState::MaskedUninterruptible, [&] {
        stopSent.get_future().wait();
        std::uint8_t b[4];
        std::size_t n = readSome(pipe.a.get(), b, sizeof b);
        outcome = std::string(reinterpret_cast<char*>(b), n);
      });
      outcome += " not stopped";
    } catch (const Stop&) {
      outcome += " stopped";
    }
  });
  throwTo(id.get_future().get(), std::make_exception_ptr(Stop{}));
  stopSent.set_value();
  writeAll(pipe.b.get(), reinterpret_cast<const std::uint8_t*>("data"), 4);
  t.join();
  EXPECT_EQ(outcome, "data stopped");
}

// A read that follows one which gave all it asked for goes straight to the descriptor; it must
// still wait when nothing has arrived, and a stop request must still reach it when data keeps
// arriving.
TEST(Interruptible, AReadAfterAFullOneStillWaitsAndStillStops) {
  struct Case {
    const char* name;
    Pair (*make)();
  } cases[] = {{"socket", &Pair::sockets}, {"pipe", &Pair::pipe}};
  for (const Case& c : cases) {
    Pair p = c.make();
    std::promise<ThreadId> id;
    std::promise<void> firstRead, stopSent, waiting;
    std::string got, outcome;
    std::thread t([&] {
      id.set_value(myThreadId());
      try {
        got += readChunk(p.a.get(), 4).toString();  // full: "abcd"
        waiting.set_value();
        got += readChunk(p.a.get(), 4).toString();  // nothing there yet: waits for "efgh"
        firstRead.set_value();
        stopSent.get_future().wait();
        for (;;) got += readChunk(p.a.get(), 4).toString();  // data is there: the stop must come
      } catch (const Stop&) {
        outcome = "stopped";
      } catch (const std::exception& e) {
        outcome = e.what();
      }
    });
    ThreadId tid = id.get_future().get();
    writeAll(p.b.get(), reinterpret_cast<const std::uint8_t*>("abcd"), 4);
    waiting.get_future().wait();
    writeAll(p.b.get(), reinterpret_cast<const std::uint8_t*>("efgh"), 4);
    firstRead.get_future().wait();
    std::string more(1024, 'x');
    writeAll(p.b.get(), reinterpret_cast<const std::uint8_t*>(more.data()), more.size());
    throwTo(tid, std::make_exception_ptr(Stop{}));
    stopSent.set_value();
    t.join();
    EXPECT_EQ(outcome, "stopped") << c.name;
    EXPECT_EQ(got.substr(0, 8), "abcdefgh") << c.name;
    // The stop came while data was there, not once it had all been read.
    EXPECT_EQ(got.size(), 8u) << c.name;
  }
}

TEST(ReadWrite, EveryByteArrivesInOrderThroughANonBlockingPipe) {
  Pair pipe = Pair::pipe();
  ASSERT_EQ(::fcntl(pipe.b.get(), F_SETFL, O_NONBLOCK), 0);
  std::vector<std::uint8_t> data(3 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::vector<std::uint8_t> got;
  std::thread reader([&] {
    std::uint8_t b[5000];
    while (std::size_t n = readSome(pipe.a.get(), b, sizeof b)) got.insert(got.end(), b, b + n);
  });
  writeAll(pipe.b.get(), data.data(), data.size());
  pipe.b.reset();
  reader.join();
  EXPECT_EQ(got, data);
}

// Chunks share receive blocks: every chunk handed out must keep its bytes while later reads fill
// the rest of its block and fresh blocks, and a chunk that follows another in one block joins it.
TEST(ReadWrite, ChunksKeepTheirBytesWhileLaterReadsFillTheirBlock) {
  const std::size_t sizes[] = {1, 7, 4096, 3000, 16384, 20000, 5, 262144, 9};
  std::size_t total = 0;
  for (std::size_t s : sizes) total += s;
  std::vector<std::uint8_t> data(total);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + i / 509);
  Pair p = Pair::sockets();
  std::thread writer([&] { sendAll(p.b.get(), data.data(), data.size()); });
  std::vector<Bytes> chunks;
  std::size_t joined = 0;
  for (std::size_t s : sizes) {
    for (std::size_t left = s; left > 0;) {
      Bytes c = readChunk(p.a.get(), left);
      ASSERT_FALSE(c.empty());
      left -= c.size();
      Bytes grown = chunks.empty() ? Bytes() : chunks.back();
      if (grown.extendWith(c)) ++joined;
      chunks.push_back(c);
    }
  }
  writer.join();
  std::vector<std::uint8_t> got;
  for (const Bytes& c : chunks) got.insert(got.end(), c.begin(), c.end());
  EXPECT_EQ(got, data);
  // The small reads at the start land one after another in the first block.
  EXPECT_GT(joined, 0u);
}

TEST(ReadWrite, SendAllDeliversEverythingToASlowReader) {
  Pair s = Pair::sockets();
  std::vector<std::uint8_t> data(2 << 20, 0x5a);
  data.back() = 1;
  std::size_t total = 0;
  std::uint8_t last = 0;
  std::thread reader([&] {
    std::uint8_t b[777];
    while (std::size_t n = readSome(s.b.get(), b, sizeof b)) {
      total += n;
      last = b[n - 1];
    }
  });
  sendAll(s.a.get(), data.data(), data.size());
  ::shutdown(s.a.get(), SHUT_WR);
  reader.join();
  EXPECT_EQ(total, data.size());
  EXPECT_EQ(last, 1);
}

TEST(ReadWrite, FailuresNameTheirOperationAndGiveTheirErrno) {
  // A directory cannot be read as a stream.
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  std::uint8_t b[8];
  EXPECT_EQ(readSomeOrErrno(dir.get(), b, sizeof b), -EISDIR);
  try {
    readSome(dir.get(), b, sizeof b, "read /");
    ADD_FAILURE() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EISDIR);
    EXPECT_EQ(std::string(e.what()).rfind("read /: ", 0), 0u) << e.what();
  }

  // A peer that is gone: the socket send fails without a signal; a pipe write gives EPIPE.
  Pair s = Pair::sockets();
  s.b.reset();
  EXPECT_THROW(sendAll(s.a.get(), b, sizeof b), std::system_error);
  Pair p = Pair::pipe();
  p.a.reset();
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  EXPECT_EQ(writeAllOrErrno(p.b.get(), b, sizeof b), EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(Fd, ClosesExactlyOnceAndReportsTheCloseError) {
  int raw;
  {
    Pair p = Pair::pipe();
    raw = p.a.get();
    Fd moved = std::move(p.a);
    EXPECT_FALSE(p.a);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  Fd bad(1 << 20);  // never open
  EXPECT_EQ(bad.close(), EBADF);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.close(), 0);
}

}  // namespace
}  // namespace zarn::codec
