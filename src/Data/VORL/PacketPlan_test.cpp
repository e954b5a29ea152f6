// The declared client message's byte forms and round trips, the plan reply as streamed by the
// client and read back through any consumer, and the tracing stand-ins for send and receive.
#include "src/Data/VORL/PacketPlan.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "codec/GenericCodec.hpp"
#include "codec/CodecTesting.hpp"
#include "src/Data/VORL/PacketClient.hpp"
#include "src/Data/VORL/SourceTreeCodec.hpp"
#include "src/Data/VORL/VORLTesting.hpp"

namespace zarn::vorl {
namespace {

using codec::Bytes;
using codec::testing::bytesOf;
using codec::testing::concat;
using codec::testing::forEverySplit;
using codec::testing::hex;

Plan samplePlan() {
  return mkPlan(IndirectBuild{mkComponentIDCon(planIdOf(mkPlan(SourceBuild{}, MetaDict{})), "lib")},
                MetaString{"a plan"});
}

Bytes treeBytes(const SourceTree& t) {
  return Bytes::copy(encodeSourceTree([&](SourceTreeSink& s) { traverseSourceTree(t, s); }));
}

bool samePacket(const ClientPacket& a, const ClientPacket& b) {
  if (a.value.index() != b.value.index()) return false;
  if (auto* x = std::get_if<InstallPackage>(&a.value))
    return x->installPackage == std::get<InstallPackage>(b.value).installPackage;
  if (auto* x = std::get_if<SendPlan>(&a.value)) return x->sendPlan == std::get<SendPlan>(b.value).sendPlan;
  return std::get<SendSource>(a.value).sendSource == std::get<SendSource>(b.value).sendSource;
}

TEST(ClientPacketCodec, EachConstructorIsItsTagAndTheBareField) {
  PackageID<SystemName> foo = testing::package();
  Plan p = samplePlan();
  SourceTree file = testing::fileTree("contents"), dir = SourceTree(SourceDir{});
  struct Case {
    const char* name;
    ClientPacket message;
    Bytes bytes;
  };
  const Case cases[] = {
      {"InstallPackage", {InstallPackage{foo}}, concat({bytesOf({0xc6}), encodeRequest(foo).concat()})},
      {"SendPlan", {SendPlan{p}}, concat({bytesOf({0xc7}), planBytes(p)})},
      {"SendSource file", {SendSource{file}}, concat({bytesOf({0xc8}), treeBytes(file)})},
      {"SendSource dir", {SendSource{dir}}, concat({bytesOf({0xc8}), treeBytes(dir)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes encoded = encodeClientPacket(c.message).concat();
    EXPECT_EQ(hex(encoded), hex(c.bytes));
    // Bytes of a next message after it come back as the rest.
    forEverySplit(decodeClientPacket(), concat({encoded, bytesOf({0xc6})}), [&](const auto& out, const std::string& split) {
      ASSERT_TRUE(out.ok()) << split << ": " << out.message;
      EXPECT_TRUE(samePacket(*out.value, c.message)) << split;
      EXPECT_EQ(hex(out.leftover), "c6") << split;
    });
  }
  // The request that travels is the same bytes without the tag; a plan starts with tag 800.
  EXPECT_EQ(hex(encodeClientPacket({InstallPackage{foo}}).concat()).substr(0, 10), "c683025820");
  EXPECT_EQ(hex(encodeClientPacket({SendPlan{p}}).concat()).substr(0, 8), "c7d90320");
}

TEST(ClientPacketCodec, TagsThatNameNoConstructorAreRefused) {
  // c5 followed by a package identifier, c9 followed by a tree: no constructor has these tags.
  struct Case {
    Bytes input;
    std::string message;
  };
  const Case cases[] = {
      {concat({bytesOf({0xc5}), encodeRequest(testing::package()).concat()}), codec::constructorTagMessage(5, 3)},
      {concat({bytesOf({0xc9}), treeBytes(testing::fileTree("x"))}), codec::constructorTagMessage(9, 3)},
      {bytesOf({0x83}), "Invalid CBOR major type (expected 6, got 4)"},
      {concat({bytesOf({0xc7, 0xd9, 0x03, 0x21}), planBytes(samplePlan()).drop(3)}),
       codec::constructorTagMessage(801, 1)},
  };
  for (const auto& c : cases) {
    forEverySplit(decodeClientPacket(), c.input, [&](const auto& out, const std::string& split) {
      EXPECT_FALSE(out.ok()) << hex(c.input) << " " << split;
      EXPECT_EQ(out.message, c.message) << hex(c.input) << " " << split;
    });
  }
}

TEST(PlanReply, IsStreamedPieceByPieceAsTheEncodingOfThePlan) {
  Plan p = samplePlan();
  std::vector<Bytes> pieces;
  sendPlanReply([&](const Bytes& b) { pieces.push_back(b); }, p);
  EXPECT_GT(pieces.size(), 1u);
  EXPECT_EQ(hex(concat(pieces)), hex(planBytes(p)));
  // The reply encoder of the client's questions sends the same.
  std::vector<Bytes> viaEncoder;
  planReplyEncoder([&](const Bytes& b) { viaEncoder.push_back(b); }).sendValue(p);
  EXPECT_EQ(hex(concat(viaEncoder)), hex(planBytes(p)));
}

TEST(PlanReply, AFailingSendStopsTheReply) {
  int calls = 0;
  SendFn failing = [&](const Bytes&) {
    ++calls;
    throw std::runtime_error("broken pipe");
  };
  EXPECT_THROW(sendPlanReply(failing, samplePlan()), std::runtime_error);
  EXPECT_EQ(calls, 1);
}

TEST(PlanReply, IsReadBackThroughAnyConsumer) {
  Plan p = samplePlan();
  Bytes encoded = planBytes(p);
  // The rebuilding consumer, and one whose result is the component name it saw.
  auto names = codec::bindHylo<Plan>(codec::buildHylo<Plan>(), [](Plan q) {
    return codec::pure(std::get<IndirectBuild>(q.planBuild).indirectComponent.name);
  });
  forEverySplit(planReplyDecoder(codec::buildHylo<Plan>()), encoded, [&](const auto& out, const std::string& split) {
    ASSERT_TRUE(out.ok()) << split << ": " << out.message;
    EXPECT_EQ(*out.value, p);
  });
  auto out = codec::testing::feedChunks(planReplyDecoder(names), {encoded});
  ASSERT_TRUE(out.ok()) << out.message;
  EXPECT_EQ(*out.value, "lib");
}

using testing::stdoutOf;

TEST(TracingWrappers, ShowTheBytesOneCharacterPerByte) {
  struct Case {
    Bytes bytes;
    std::string shown;
  };
  const Case cases[] = {
      {Bytes(), "\"\""},
      {Bytes::copy("plain text"), "\"plain text\""},
      {Bytes::copy("a\"b\\c"), "\"a\\\"b\\\\c\""},
      {bytesOf({0x00, 0x0a, 0x7f, 0x1b}), "\"\\NUL\\n\\DEL\\ESC\""},
      // A well-formed UTF-8 sequence is still one character per byte.
      {bytesOf({0xc3, 0xa9, 0x80, 0xff}), "\"\\195\\169\\128\\255\""},
      // A digit after a decimal escape, an H after \SO.
      {bytesOf({0xd9, 0x31, 0x0e, 0x48}), "\"\\217\\&1\\SO\\&H\""},
  };
  for (const auto& c : cases) {
    std::string shown;
    showsBytesLiteral(shown, c.bytes.span());
    EXPECT_EQ(shown, c.shown) << hex(c.bytes);
  }
}

TEST(TracingWrappers, WriteTheirLinesAndPassTheBytesThrough) {
  Bytes b = bytesOf({0xc9, 0xc6, 0x80});
  std::size_t asked = 0;
  RecvFn recv = [&](std::size_t n) {
    asked = n;
    return b;
  };
  Bytes got;
  EXPECT_EQ(stdoutOf([&] { got = recvLogged(recv, 4096); }), "Received bytes : \"\\201\\198\\128\"\n");
  EXPECT_EQ(asked, 4096u);
  EXPECT_EQ(hex(got), "c9c680");

  std::vector<Bytes> sent;
  EXPECT_EQ(stdoutOf([&] { sendLogged([&](const Bytes& x) { sent.push_back(x); }, Bytes::copy("hi")); }),
            "Sending bytes : \"hi\"\n");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(hex(sent[0]), "6869");

  // The line is written before the bytes are sent.
  std::string out = stdoutOf([&] {
    EXPECT_THROW(sendLogged([](const Bytes&) { throw std::runtime_error("closed"); }, Bytes::copy("x")),
                 std::runtime_error);
  });
  EXPECT_EQ(out, "Sending bytes : \"x\"\n");
}

}  // namespace
}  // namespace zarn::vorl
