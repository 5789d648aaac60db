// RC6-32/20 against the published vectors, the block-by-block stream framing and sealed blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RC6.h"

namespace {

// Parses two hex digits per byte with std::stoi. The loop needs i + 1 < size, so an odd trailing
// digit is dropped: "0a1" gives {0x0a}. A non-hex pair makes std::stoi throw.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes the high nibble first, in lowercase, so the output compares directly with the lowercase
// vectors in the tests below. For example, 0x4f becomes "4f".
std::string ToHex(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 15]);
  }
  return s;
}

// Returns a context already keyed from the hex key. The tests then use only its streaming and
// sealing calls, never the raw schedule.
RC6Context Keyed(const std::string& hexKey) {
  auto key = FromHex(hexKey);
  RC6Context context;
  context.SetKey(key.data(), key.size());
  return context;
}

}  // namespace

// Each case schedules the key, enciphers a single 16-byte block and compares the result with the
// listed ciphertext. It then deciphers that output with the same schedule to check the round trip.
TEST(RC6, PublishedVectors) {
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      // The RC6 paper's appendix: 128-, 192- and 256-bit keys.
      {"00000000000000000000000000000000", "00000000000000000000000000000000",
       "8fc3a53656b1f778c129df4e9848a41e"},
      {"0123456789abcdef0112233445566778", "02132435465768798a9bacbdcedfe0f1",
       "524e192f4715c6231f51f6367ea43f18"},
      {"000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
       "6cd61bcb190b30384e8a3f168690ae82"},
      {"0123456789abcdef0112233445566778899aabbccddeeff0", "02132435465768798a9bacbdcedfe0f1",
       "688329d019e505041e52e92af95291d4"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "00000000000000000000000000000000", "8f5fbd0510d15fa893fa3fda6e857ec2"},
      {"0123456789abcdef0112233445566778899aabbccddeeff01032547698badcfe",
       "02132435465768798a9bacbdcedfe0f1", "c8241816f0d7e48920ad16a1674e5d48"},
      // Submission reference vectors (single-bit keys and plaintexts).
      {"00000000000000000000000000000000", "80000000000000000000000000000000",
       "f71f65e7b80c0c6966fee607984b5cdf"},
      {"00000001000000000000000000000000", "00000000000000000000000000000000",
       "8a380594d7396453771a1dfbe2914c8e"},
  };
  for (const auto& c : cases) {
    auto key = FromHex(c.key);
    auto plain = FromHex(c.plain);
    // The block functions take only this round-key array, so one schedule serves both directions.
    uint32_t S[RC6RoundKeyWords];
    RC6KeySchedule(key.data(), key.size(), S);
    uint8_t out[16], back[16];
    RC6EncryptBlock(S, plain.data(), out);
    EXPECT_EQ(ToHex(out, 16), c.cipher) << "key " << c.key;
    RC6DecryptBlock(S, out, back);
    EXPECT_EQ(ToHex(back, 16), c.plain) << "key " << c.key;
  }
}

// A null key pointer and a non-null pointer with length 0 must schedule the same key. The output
// must also differ from the input, which shows the cipher still runs with an empty key.
TEST(RC6, EmptyKeyIsScheduledWithoutFault) {
  RC6Context a, b;
  a.SetKey(nullptr, 0);
  uint8_t zero = 0;
  b.SetKey(&zero, 0);
  // Only the first three bytes are set; the other thirteen are zero by aggregate initialisation.
  uint8_t plain[16] = {1, 2, 3}, x[16], y[16], back[16];
  a.EncryptFinal(plain, 16, x);
  b.EncryptFinal(plain, 16, y);
  EXPECT_EQ(ToHex(x, 16), ToHex(y, 16));
  EXPECT_NE(ToHex(x, 16), ToHex(plain, 16));
  a.DecryptFinal(x, 16, back);
  EXPECT_EQ(ToHex(back, 16), ToHex(plain, 16));
}

TEST(RC6, StreamFramingHasNoChainingAndPadsPartialBlocks) {
  RC6Context context = Keyed("0123456789abcdef0112233445566778");
  // Equal plain blocks at different positions give equal enciphered blocks.
  std::vector<uint8_t> plain(48);
  // Blocks 0 and 2 get the same bytes and block 1 is all 0xEE. The checks below can then tell
  // whether each block is enciphered on its own.
  for (size_t i = 0; i < 16; ++i) plain[i] = plain[32 + i] = uint8_t(i * 7);
  for (size_t i = 16; i < 32; ++i) plain[i] = 0xEE;
  std::vector<uint8_t> out(64);
  // Fed in uneven pieces: the pending block joins them.
  size_t n = context.EncryptUpdate(plain.data(), 5, out.data());
  n += context.EncryptUpdate(plain.data() + 5, 20, out.data() + n);
  // The pieces are 5 + 20 + 23 = 48 bytes, exactly three blocks. Adding each returned count to n
  // places the next output right after the previous one.
  n += context.EncryptFinal(plain.data() + 25, 23, out.data() + n);
  ASSERT_EQ(n, 48u) << "input on a block boundary gets no padding block";
  // Equal input blocks give equal output at offsets 0 and 32, which shows no chaining between
  // blocks.
  EXPECT_EQ(ToHex(out.data(), 16), ToHex(out.data() + 32, 16));
  EXPECT_NE(ToHex(out.data(), 16), ToHex(out.data() + 16, 16));

  // A partial block is completed with 0x80 and zeros; deciphering leaves the padding in place.
  n = context.EncryptFinal(plain.data(), 3, out.data());
  ASSERT_EQ(n, 16u);
  std::vector<uint8_t> back(16);
  ASSERT_EQ(context.DecryptFinal(out.data(), 16, back.data()), 16u);
  // The expected hex is 6 data digits, then "80", then 24 zeros: 32 digits, or 16 bytes.
  EXPECT_EQ(ToHex(back.data(), 16), ToHex(plain.data(), 3) + "80" + std::string(24, '0'));

  // A trailing partial input block is dropped by DecryptFinal.
  EXPECT_EQ(context.DecryptFinal(out.data(), 15, back.data()), 0u);
}

// Zero stays zero and exact multiples are unchanged; anything past a multiple moves up to the next
// one.
TEST(RC6, RoundUpToMultiple) {
  EXPECT_EQ(RoundUpToMultiple(0, 16), 0u);
  EXPECT_EQ(RoundUpToMultiple(1, 16), 16u);
  EXPECT_EQ(RoundUpToMultiple(16, 16), 16u);
  EXPECT_EQ(RoundUpToMultiple(17, 16), 32u);
}

TEST(SealBlock, SizesAndRoundTrip) {
  RC6Context context = Keyed("00112233445566778899aabbccddeeff");
  // Sealing adds five bytes before rounding up to a whole block. So 11 seals to exactly 16 and 12
  // to 32; 27 seals to 32 and 28 to 48.
  for (size_t n : {0, 1, 11, 12, 27, 28, 100}) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i + 1);
    std::vector<uint8_t> sealed, opened;
    SealBlock(context, data.data(), n, sealed);
    EXPECT_EQ(sealed.size(), RoundUpToMultiple(n + 5, 16)) << n;
    ASSERT_TRUE(UnsealBlock(context, sealed.data(), sealed.size(), opened)) << n;
    EXPECT_EQ(opened, data);
  }
  std::vector<uint8_t> sealed;
  // A null pointer with a nonzero length seals like n = 0: 0 + 5 rounds up to one block.
  SealBlock(context, nullptr, 11, sealed);  // missing data seals as empty
  EXPECT_EQ(sealed.size(), 16u);
}

TEST(UnsealBlock, StatedLengthMustFitTheDecipheredBytes) {
  RC6Context context = Keyed("00112233445566778899aabbccddeeff");
  uint32_t S[RC6RoundKeyWords];
  auto key = FromHex("00112233445566778899aabbccddeeff");
  RC6KeySchedule(key.data(), key.size(), S);
  // Builds one sealed block by hand. Byte 0 is 0x5A, bytes 1 to 4 hold the stated length least
  // significant first, and the rest is filler. It is enciphered with a schedule from the same key,
  // so the context can open it.
  auto sealedStating = [&](uint32_t n) {
    uint8_t plain[16] = {0x5A};
    for (int i = 0; i < 4; ++i) plain[1 + i] = uint8_t(n >> (8 * i));
    for (int i = 5; i < 16; ++i) plain[i] = uint8_t(i);
    std::vector<uint8_t> sealed(16);
    RC6EncryptBlock(S, plain, sealed.data());
    return sealed;
  };
  // One block leaves 16 - 5 = 11 data bytes, so 11 fits and 12 does not. The stated lengths
  // 0xFFFFFFFF and 0xFFFFFFFC wrap around when 5 is added in 32 bits (0xFFFFFFFC + 5 = 1), and
  // both must still be refused.
  const struct {
    uint32_t stated;
    bool ok;
    size_t size;
  } cases[] = {{12, false, 0}, {11, true, 11}, {0, true, 0}, {0xFFFFFFFF, false, 0},
               {0xFFFFFFFC, false, 0}};
  for (const auto& c : cases) {
    auto sealed = sealedStating(c.stated);
    // out starts non-empty, so an expected size of 0 shows that UnsealBlock empties it on failure.
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_EQ(UnsealBlock(context, sealed.data(), sealed.size(), out), c.ok) << c.stated;
    EXPECT_EQ(out.size(), c.size) << c.stated;
  }
  std::vector<uint8_t> out{1};
  // A null input with length 0 fails and still clears the output.
  EXPECT_FALSE(UnsealBlock(context, nullptr, 0, out));
  EXPECT_TRUE(out.empty());
  // A trailing partial block is ignored.
  auto sealed = sealedStating(11);
  // Seventeen bytes: the one byte after the full block is ignored, and the block alone is opened.
  sealed.push_back(0x99);
  EXPECT_TRUE(UnsealBlock(context, sealed.data(), sealed.size(), out));
  EXPECT_EQ(out.size(), 11u);
  // Shorter than one block: nothing deciphered.
  EXPECT_FALSE(UnsealBlock(context, sealed.data(), 15, out));
}
