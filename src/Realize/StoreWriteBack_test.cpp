// Large local puts: the bytes are written behind the caller while it goes on, the write-back of
// each window starts as soon as it is written (and the one before it is waited for), all of it
// before the sync that makes the object durable; a failing write stores nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "codec/CborEncode.hpp"
#include "src/Realize/Store.hpp"
#include "src/Realize/StoreTesting.hpp"

namespace zarn::realize {
namespace {

using namespace testing;

bool isTemporary(const std::string& name) { return name.size() > 4 && name.substr(name.size() - 4) == ".tmp"; }

// The file operations of a put, logged in order; the write-back goes to the system's.
struct Log {
  std::vector<std::string> events;
  LocalFileOps ops() {
    LocalFileOps o;
    o.syncFile = [this](int fd) {
      events.push_back("sync file");
      return systemSyncFile(fd);
    };
    o.startWriteBack = [this](int fd, std::uint64_t offset, std::uint64_t length, bool wait) {
      events.push_back(std::string(wait ? "wait " : "start ") + std::to_string(offset / kWriteBackWindow) + "+" +
                       std::to_string(length / kWriteBackWindow));
      return systemStartWriteBack(fd, offset, length, wait);
    };
    return o;
  }
};

codec::Bytes patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 5);
  return codec::Bytes::copy(s);
}

TEST(StoreWriteBack, StartsBehindTheWritesAndEndsBeforeTheSync) {
  const std::size_t W = kWriteBackWindow;
  struct Case {
    const char* name;
    std::size_t bytes;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"small: one write at the commit", 1000, {"sync file"}},
      {"under one window", W - 100, {"sync file"}},
      {"three and a half windows", 3 * W + W / 2,
       {"start 0+1", "start 1+1", "wait 0+1", "start 2+1", "wait 1+1", "sync file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Log log;
    Store s = localStore(tmp.path, log.ops());
    codec::Bytes blob = patterned(c.bytes);
    vorl::MetaID id = s.storeMeta.assocPut(blobWriter(blob));
    EXPECT_EQ(log.events, c.events);
    EXPECT_EQ(id.digest, vorl::sha256Of(std::string_view(encodingOf(textOf(blob)))));
    EXPECT_TRUE(s.storeMeta.assocGet(id, blobDecoder()) == blob);
    for (const std::string& n : listDir(tmp.path + "/meta")) EXPECT_FALSE(isTemporary(n)) << n;
  }
}

// The pieces of a put are kept as they are handed, joined when one continues the one before it
// in the same storage, and gathered when small: whatever their shapes, the object holds them
// all, in order, and its id is their digest, below the size at which the stages start and
// above it.
TEST(StoreWriteBack, PiecesOfEveryShapeAreStoredInOrder) {
  using Cut = std::function<std::vector<std::size_t>(std::size_t)>;  // piece sizes, in order
  struct Shape {
    const char* name;
    Cut cut;
    bool copied;  // each piece a copy of its own, else a slice of one buffer of the whole
  };
  auto every = [](std::vector<std::size_t> cycle) {
    return [cycle](std::size_t total) {
      std::vector<std::size_t> sizes;
      for (std::size_t at = 0, i = 0; at < total; ++i) {
        std::size_t n = std::min(cycle[i % cycle.size()], total - at);
        sizes.push_back(n);
        at += n;
      }
      return sizes;
    };
  };
  const Shape shapes[] = {
      {"slices following each other", every({32752}), false},
      {"small slices following each other", every({100}), false},
      {"small copies between large slices", every({5000, 10, 3, 70000, 1}), false},
      {"small copies between large copies", every({5000, 10, 3, 70000, 1}), true},
      {"copies of every size", every({1, 4095, 4096, 4097, 65535, 65536, 262144, 300000, 7}), true},
  };
  for (std::size_t payload : {std::size_t{3000}, std::size_t{200} << 10, (std::size_t{20} << 20) + 12345}) {
    codec::Bytes blob = patterned(payload);
    std::string whole = textOf(codec::cborHeaderChunk(2, static_cast<std::int64_t>(payload))) + textOf(blob);
    codec::Bytes wholeBytes = bytesOf(whole);
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(payload) + " bytes");
      TempDir tmp;
      Store s = localStore(tmp.path);
      ValueWriter write = [&](const ChunkWriter& sink) {
        std::size_t at = 0;
        for (std::size_t n : shape.cut(whole.size())) {
          sink(shape.copied ? bytesOf(whole.substr(at, n)) : wholeBytes.slice(at, n));
          at += n;
        }
      };
      vorl::MetaID id = s.storeMeta.assocPut(write);
      EXPECT_EQ(id.digest, vorl::sha256Of(std::string_view(whole)));
      EXPECT_TRUE(s.storeMeta.assocGet(id, blobDecoder()) == blob);
      EXPECT_EQ(listDir(tmp.path + "/meta"), std::vector<std::string>{vorl::encodeBase64Text(id.digest)});
    }
  }
}

// A value whose writer fails part way, before the stages start or after they have written
// and started the write-back of several windows, raises the writer's failure and stores nothing.
TEST(StoreWriteBack, AWriterFailingPartWayStoresNothing) {
  for (std::size_t before : {std::size_t{1000}, std::size_t{40} << 20}) {
    SCOPED_TRACE(before);
    TempDir tmp;
    Store s = localStore(tmp.path);
    s.storeMeta.assocPut(blobWriter(bytesOf("first")));
    codec::Bytes part = patterned(before);
    ValueWriter failing = [&](const ChunkWriter& sink) {
      sink(codec::cborHeaderChunk(2, static_cast<std::int64_t>(2 * before)));
      for (std::size_t at = 0; at < before; at += 65536) sink(part.slice(at, 65536));
      throw std::runtime_error("tree changed while reading");
    };
    EXPECT_THROW(
        {
          try {
            s.storeMeta.assocPut(failing);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "tree changed while reading");
            throw;
          }
        },
        std::runtime_error);
    std::vector<std::string> left = listDir(tmp.path + "/meta");
    EXPECT_EQ(left.size(), 1u);
    for (const std::string& n : left) EXPECT_FALSE(isTemporary(n)) << n;
  }
}

// A put whose writes fail part way (the file size limit) raises the write's failure, stores
// nothing and leaves no temporary file, whether the writer thread had started or not.
TEST(StoreWriteBack, AFailingWriteStoresNothing) {
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  for (std::size_t bytes : {std::size_t{200} << 10, std::size_t{40} << 20}) {
    SCOPED_TRACE(bytes);
    TempDir tmp;
    Store s = localStore(tmp.path);
    s.storeMeta.assocPut(blobWriter(bytesOf("first")));  // the directories exist
    struct rlimit small = saved;
    small.rlim_cur = std::min<rlim_t>(saved.rlim_max, (std::size_t{100} << 10));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool raised = false;
    try {
      s.storeMeta.assocPut(blobWriter(patterned(bytes)));
    } catch (const std::system_error& e) {
      raised = true;
      EXPECT_EQ(e.code().value(), EFBIG);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_TRUE(raised);
    std::vector<std::string> left = listDir(tmp.path + "/meta");
    EXPECT_EQ(left.size(), 1u);
    for (const std::string& n : left) EXPECT_FALSE(isTemporary(n)) << n;
  }
  ::signal(SIGXFSZ, oldHandler);
}

TEST(ByteStage, HandsOnEveryPieceInOrderAndRaisesTheFirstFailure) {
  {
    ByteStage unused([](const codec::Bytes&) { ADD_FAILURE() << "worked without a push"; });
    EXPECT_FALSE(unused.started());
    unused.finish();
  }
  std::string got;
  ByteStage stage([&](const codec::Bytes& b) { got += textOf(b); }, 64);
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    std::string piece = std::to_string(i) + ",";
    want += piece;
    stage.push(bytesOf(piece));  // the queue holds 64 bytes: the pusher waits for the stage
  }
  stage.finish();
  EXPECT_EQ(got, want);

  int worked = 0;
  ByteStage failing([&](const codec::Bytes&) {
    if (++worked == 3) throw std::runtime_error("disk full");
  });
  std::string raised;
  try {
    for (int i = 0; i < 100000; ++i) failing.push(bytesOf("x"));
    failing.finish();
  } catch (const std::runtime_error& e) {
    raised = e.what();
  }
  EXPECT_EQ(raised, "disk full");
  EXPECT_EQ(worked, 3);
}

}  // namespace
}  // namespace zarn::realize
