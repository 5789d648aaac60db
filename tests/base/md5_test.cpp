// MD5 against the RFC 1321 test suite, fed whole and in every two-piece split.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "MD5.h"

namespace {

struct Md5Case {
  const char* text;
  const char* hex;
};

// Inputs and digests from the RFC 1321 test suite, from the empty string up to the 80-digit
// string.
const Md5Case kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

std::string Hex(const uint8_t digest[16]) {
  // 32 hex characters plus the terminator.
  char out[33];
  Md5HexDigest(out, digest);
  return out;
}

}  // namespace

TEST(MD5, Rfc1321SuiteWhole) {
  for (const auto& c : kRfc1321Suite) {
    uint8_t digest[16];
    Md5OfText(c.text, digest);
    EXPECT_EQ(Hex(digest), c.hex) << '"' << c.text << '"';
  }
}

TEST(MD5, Rfc1321SuiteInEverySplit) {
  for (const auto& c : kRfc1321Suite) {
    size_t n = std::strlen(c.text);
    // The cut runs from 0 to n inclusive, so one piece may be empty. For the 80-byte text, some
    // splits fall on either side of the 64-byte block boundary. ASSERT ends the test at the first
    // failing split.
    for (size_t cut = 0; cut <= n; ++cut) {
      MD5Class md5;
      md5.Update(c.text, cut);
      md5.Update(c.text + cut, n - cut);
      uint8_t digest[16];
      md5.Final(digest);
      ASSERT_EQ(Hex(digest), c.hex) << '"' << c.text << "\" cut at " << cut;
    }
  }
}

TEST(MD5, LengthsAroundThePaddingBoundary) {
  // 55, 56 and 64 bytes put the length field in the same block, the next one, and after a full one.
  const struct {
    size_t n;
    const char* hex;
  } cases[] = {{55, "ef1772b6dff9a122358552954ad0df65"},
               {56, "3b0c8ac703f828b04c6c197006d17218"},
               {64, "014842d480b571495a4a0363793f7367"}};
  for (const auto& c : cases) {
    // 55 + 1 padding byte + 8 length bytes is exactly 64, one block; 56 bytes needs a second
    // block.
    std::string text(c.n, 'a');
    uint8_t digest[16];
    Md5OfText(text.c_str(), digest);
    EXPECT_EQ(Hex(digest), c.hex) << c.n;
  }
}

TEST(MD5, NullDataAndReuseAfterInit) {
  MD5Class md5;
  // A null pointer is treated as no data, whatever the length, and so is a zero length; the result
  // is the digest of the empty string.
  md5.Update(nullptr, 10);
  md5.Update("abc", 0);
  uint8_t digest[16];
  md5.Final(digest);
  EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
  // Init resets the object after Final so it can be reused for a new digest.
  md5.Init();
  md5.Update("abc", 3);
  md5.Final(digest);
  EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
  Md5OfText(nullptr, digest);
  EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}
