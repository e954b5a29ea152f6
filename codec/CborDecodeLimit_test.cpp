// Strict strings have a length bound: a header past it is refused at once, before any payload
// is taken, so a peer cannot make a decoder hold what it trickles without end.
#include <gtest/gtest.h>

#include <string>

#include "codec/CborDecodeString.hpp"
#include "codec/CodecTesting.hpp"

namespace zarn::codec {
namespace {

using testing::checkTable;
using testing::fails;
using testing::hex;
using testing::needsMore;

using testing::renderBytes;
using testing::renderShort;

TEST(StrictStringBound, AHeaderPastTheBoundIsRefusedBeforeItsPayload) {
  const std::string tooLong = stringTooLongMessage(kMaxStrictStringBytes + 1);
  EXPECT_EQ(tooLong, "CBOR string of 67108865 bytes is longer than the limit of 67108864 bytes");
  // 64 MiB itself is within the bound: the decoder waits for the payload.
  checkTable([] { return getCborText(renderBytes); },
             {fails("7b 00 00 00 00 04 00 00 01 61", tooLong, 9), fails("7a 04 00 00 01", tooLong, 5),
              needsMore("7a 04 00 00 00 61")});
  checkTable([] { return getCborStrictByteString(renderBytes); },
             {fails("5b 00 00 00 00 04 00 00 01 61", tooLong, 9), needsMore("5a 04 00 00 00 61")});
  checkTable([] { return getCborByteString(renderShort); }, {fails("5a 04 00 00 01", tooLong, 5)});
}

}  // namespace
}  // namespace zarn::codec
