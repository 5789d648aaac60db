// Object RPC values added for byte arrays and handed-out objects: they travel exactly, under any
// segmentation, and a byte array whose length runs past its frame is refused.
#include <gtest/gtest.h>

#include "platform/com/ComWire.h"

namespace {

ComFrame Reply() {
  ComFrame reply;
  reply.kind = kComReply;
  reply.callId = 7;
  reply.outs = {ComValue::Blob(std::string("\x00\x01\xFF" "abc", 6)), ComValue::Handle(42),
                ComValue::Blob(""), ComValue::Blob(std::string(70000, 'z'))};
  return reply;
}

TEST(ComValues, BytesAndObjectsRoundTripInAnyPieces) {
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(EncodeComFrame(Reply(), bytes));
  for (size_t piece : {1u, 2u, 5u, 10u, 100u, 100000u}) {
    ComFrameAssembler assembler;
    ComFrame got;
    int r = 0;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      assembler.Append(bytes.data() + at, std::min(piece, bytes.size() - at));
      r = assembler.Next(got);
      if (r != 0) break;
    }
    ASSERT_EQ(r, 1) << piece;
    ASSERT_EQ(got.outs.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(*got.outs[i], *Reply().outs[i]) << i;
  }
}

TEST(ComValues, ByteArrayLongerThanItsFrameIsRefused) {
  std::vector<uint8_t> bytes;
  ComFrame reply;
  reply.kind = kComReply;
  reply.outs = {ComValue::Blob("abcd")};
  ASSERT_TRUE(EncodeComFrame(reply, bytes));
  // body: kind, call id, result, count, written, type, length (32 bits), bytes
  std::vector<uint8_t> body(bytes.begin() + 4, bytes.end());
  ComFrame got;
  ASSERT_TRUE(DecodeComFrame(body.data(), body.size(), got));
  size_t lengthAt = body.size() - 4 - 4;
  body[lengthAt + 3] = 5;  // one byte more than there is
  EXPECT_FALSE(DecodeComFrame(body.data(), body.size(), got));
  body[lengthAt] = 0x7F;  // far above the largest frame
  EXPECT_FALSE(DecodeComFrame(body.data(), body.size(), got));
  EXPECT_FALSE(EncodeComFrame([] {
    ComFrame big;
    big.kind = kComReply;
    big.outs = {ComValue::Blob(std::string(kComMaxFrame + 1, 'x'))};
    return big;
  }(), bytes));
}

}  // namespace
