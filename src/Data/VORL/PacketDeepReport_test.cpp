// Progress reports of deep dependency chains: the client's decoder of daemon messages takes a
// report as deep as the daemon sends (kMaxReportDepth levels), in any chunks, and refuses deeper
// nesting with the nesting message; the daemon cuts deeper reports to that depth; other decoders
// keep their own limit.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "codec/CodecTesting.hpp"
#include "src/Data/VORL/PacketSocket.hpp"
#include "src/Data/VORL/VORLTesting.hpp"

namespace zarn::vorl {
namespace {

using codec::Bytes;

PackageID<SystemName> packageNumber(std::size_t i) {
  PackageID<SystemName> p = testing::package();
  p.name = "pkg" + std::to_string(i);
  return p;
}

// A chain `levels` deep: each package waits for the next, the last one runs.
Progress chainReport(std::size_t levels) {
  Progress p = mkMainProgress(2.5, 0.25, "running");
  for (std::size_t i = levels; i > 0; --i) {
    BuildingDeps::Entries deps;
    deps.emplace_back(packageNumber(i), std::move(p));
    p = mkBuildingDeps(std::move(deps));
  }
  return p;
}

// Runs body on a thread of its own with a stack of `bytes` (the client decodes on the large
// stack of its evaluation thread), and waits for it.
void onStackOf(std::size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  auto run = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
}
constexpr std::size_t kLargeStack = std::size_t{256} << 20;

Bytes reportMessage(const Progress& p) { return encodeServerPacket(ServerPacket{SendProgress{p}}).concat(); }

std::vector<Bytes> chunksOf(const Bytes& b, std::size_t size) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < b.size(); at += size) out.push_back(b.slice(at, std::min(size, b.size() - at)));
  return out;
}

TEST(DeepReport, TheDirectReportEncoderWritesTheCodecsBytes) {
  PackageID<SystemName> arm = packageNumber(7);
  arm.system = SystemName::Linux_ARM64;
  PackageID<SystemName> any = packageNumber(8);
  any.system = SystemName::AnySystem;
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Progress> reports = {
      mkMainProgress(std::nullopt, std::nullopt, "idle"),
      mkMainProgress(0.0, -0.0, ""),
      mkMainProgress(-1.5, 1e300, std::string(23, 'a')),
      mkMainProgress(inf, -inf, std::string(24, 'b')),
      mkMainProgress(std::numeric_limits<double>::quiet_NaN(), 0.125, std::string(256, 'c')),
      mkMainProgress(1.0, std::nullopt, std::string(70000, 'd')),
      mkBuildingDeps({}),
      mkBuildingDeps({{arm, mkMainProgress(2.0, 0.5, "running")},
                      {any, mkBuildingDeps({{packageNumber(9), mkBuildingDeps({})}})},
                      {packageNumber(300), chainReport(5)}}),
  };
  for (const Progress& p : reports) {
    EXPECT_EQ(codec::testing::hex(encodeProgressDirect(p)), codec::testing::hex(encodeProgress(p).concat()));
    Bytes generic = codec::testing::concat({Bytes::copy(std::string("\xc8")), encodeProgress(p).concat()});
    EXPECT_EQ(codec::testing::hex(reportMessage(p)), codec::testing::hex(generic));
  }
}

TEST(DeepReport, ChainsUpToTheReportDepthDecodeInAnyChunks) {
  onStackOf(kLargeStack, [] {
  for (std::size_t levels : {std::size_t{1000}, kMaxReportDepth}) {
    SCOPED_TRACE(levels);
    Progress want = chainReport(levels);
    Bytes m = reportMessage(want);
    // Each resumption walks the levels open so far: small chunks for the shorter chain only.
    std::vector<std::size_t> sizes = {m.size(), 4096};
    if (levels == 1000) sizes.push_back(97);
    for (std::size_t chunk : sizes) {
      SCOPED_TRACE(chunk);
      auto out = codec::testing::feedChunks(decodeServerPacket(), chunksOf(m, chunk));
      ASSERT_TRUE(out.ok()) << out.message;
      EXPECT_TRUE(std::get<SendProgress>(out.value->value).sendProgress == want);
    }
  }
  });
}

TEST(DeepReport, AThreadWithASmallStackFailsCleanlyInsteadOfOverflowing) {
  Bytes m;
  onStackOf(kLargeStack, [&] { m = encodeProgressMessage(chainReport(kMaxReportDepth)); });
  // The stack of an ordinary thread.
  onStackOf(std::size_t{8} << 20, [&] {
    for (std::size_t chunk : {m.size(), std::size_t{4096}}) {
      auto out = codec::testing::feedChunks(decodeServerPacket(), chunksOf(m, chunk));
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.message, codec::kNestingPastStackMessage);
    }
  });
}

TEST(DeepReport, NestingPastTheBoundFailsWithTheNestingMessage) {
  const std::string message = codec::nestingTooDeepMessage(kServerPacketNesting);
  // One report level too deep, and a hostile chain of 200,000 levels.
  Bytes tooDeep;
  onStackOf(kLargeStack, [&] { tooDeep = encodeProgressMessage(chainReport(kMaxReportDepth + 1)); });
  std::string bottom = encodeProgress(chainReport(0)).concat().toString();
  std::string oneLevel = encodeProgress(chainReport(1)).concat().toString();
  std::size_t at = oneLevel.rfind(bottom);
  std::string open = oneLevel.substr(0, at), close = oneLevel.substr(at + bottom.size());
  std::string hostile = "\xc8";
  for (int i = 0; i < 200000; ++i) hostile += open;
  hostile += bottom;
  for (int i = 0; i < 200000; ++i) hostile += close;
  onStackOf(kLargeStack, [&] {
    for (const Bytes& input : {tooDeep, Bytes::copy(hostile)}) {
      for (std::size_t chunk : {input.size(), std::size_t{4096}}) {
        auto out = codec::testing::feedChunks(decodeServerPacket(), chunksOf(input, chunk));
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.message, message);
      }
    }
  });
}

TEST(DeepReport, OtherDecodersKeepTheirLimitAfterADeepMessage) {
  onStackOf(kLargeStack, [] {
    Bytes deep = reportMessage(chainReport(1000));
    ASSERT_TRUE(codec::testing::feedChunks(decodeServerPacket(), chunksOf(deep, 4096)).ok());
    // The same report alone, read by the plain report decoder on the same thread: too deep there.
    Bytes alone = encodeProgressDirect(chainReport(1000));
    auto out = codec::testing::feedChunks(decodeProgress(), chunksOf(alone, 4096));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.message, codec::kNestingTooDeepMessage);
  });
}

TEST(DeepReport, ReportDepthAndCutting) {
  // Two branches: one three levels deep, one a single level.
  BuildingDeps::Entries top;
  top.emplace_back(packageNumber(1), chainReport(2));
  top.emplace_back(packageNumber(2), mkMainProgress(std::nullopt, std::nullopt, "idle"));
  Progress wide = mkBuildingDeps(top);

  struct Case {
    const char* name;
    Progress report;
    std::size_t limit;
    std::size_t depth;     // reportDepth with the limit
    std::size_t cutDepth;  // the depth of the cut report
  };
  const std::vector<Case> cases = {
      {"a running package", mkMainProgress(1.0, 0.5, "running"), 4, 0, 0},
      {"within the limit", chainReport(3), 3, 3, 3},
      {"one too deep", chainReport(4), 3, 4, 3},
      {"far too deep: counted no further than the limit + 1", chainReport(50), 3, 4, 3},
      {"wide, within", wide, 3, 3, 3},
      {"wide, cut in its deep branch only", wide, 2, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reportDepth(c.report, c.limit), c.depth);
    Progress cut = cutReport(c.report, c.limit);
    EXPECT_EQ(reportDepth(cut, 1000), c.cutDepth);
    if (c.depth <= c.limit) {
      EXPECT_TRUE(cut == c.report);
    }
  }
  // The cut keeps every level down to the limit; the package at the last one waits, for
  // nothing shown.
  Progress cut = cutReport(chainReport(5), 3);
  BuildingDeps::Entries one;
  one.emplace_back(packageNumber(2), mkBuildingDeps({}));
  BuildingDeps::Entries outer;
  outer.emplace_back(packageNumber(1), mkBuildingDeps(one));
  EXPECT_TRUE(cut == mkBuildingDeps(outer));
  // The wide report cut at 2 keeps its shallow branch whole.
  Progress wideCut = cutReport(wide, 2);
  const auto& entries = std::get<BuildingDeps>(wideCut.value).buildingDeps;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[1].second == top[1].second);
}

TEST(DeepReport, TheDaemonSendsAnyChainCutToTheDepthTheClientTakes) {
  for (std::size_t levels : {std::size_t{10}, kMaxReportDepth + 500}) {
    SCOPED_TRACE(levels);
    std::vector<Bytes> sent;
    ConnectionLock lock;
    onStackOf(kLargeStack, [&] {
      sendProgressReport([&](const Bytes& b) { sent.push_back(Bytes::copy(b.toString())); }, lock, chainReport(levels));
    });
    ASSERT_EQ(sent.size(), 1u);
    onStackOf(kLargeStack, [&] {
      auto out = codec::testing::feedChunks(decodeServerPacket(), chunksOf(sent[0], 4096));
      ASSERT_TRUE(out.ok()) << out.message;
      const Progress& got = std::get<SendProgress>(out.value->value).sendProgress;
      EXPECT_EQ(reportDepth(got, kMaxReportDepth + 1000), std::min(levels, kMaxReportDepth));
    });
  }
}

}  // namespace
}  // namespace zarn::vorl
