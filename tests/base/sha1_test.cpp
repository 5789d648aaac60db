// SHA-1 against the FIPS 180-1 messages, the lengths around the padding boundary, and input fed in
// pieces of every size from 1 to 70 bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "SHA1.h"

namespace {

std::string Hex(const uint8_t digest[SHA1Class::DigestSize]) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < SHA1Class::DigestSize; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string Digest(const std::string& text) {
  SHA1Class sha;
  sha.Update(text.data(), text.size());
  uint8_t digest[SHA1Class::DigestSize];
  sha.Final(digest);
  return Hex(digest);
}

// Feeds the text in pieces whose sizes come from next(), which is called once per piece.
template <class NextSize>
std::string DigestInPieces(const std::string& text, NextSize next) {
  SHA1Class sha;
  for (size_t done = 0; done < text.size();) {
    const size_t n = std::min(next(), text.size() - done);
    sha.Update(text.data() + done, n);
    done += n;
  }
  uint8_t digest[SHA1Class::DigestSize];
  sha.Final(digest);
  return Hex(digest);
}

const std::string kOneBlock = "abc";
const std::string kTwoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kMillionA(1000000, 'a');

}  // namespace

TEST(SHA1, Fips180Messages) {
  EXPECT_EQ(Digest(kOneBlock), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Digest(kTwoBlock), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(Digest(kMillionA), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(SHA1, LengthsAroundThePaddingBoundary) {
  // Empty; 55 and 56 bytes put the length in the last block or the next; 63 and 64 fill a block.
  const struct {
    size_t n;
    const char* hex;
  } cases[] = {{0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
               {55, "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
               {56, "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
               {63, "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
               {64, "0098ba824b5c16427bd7a1122a5a442a25ec644d"}};
  for (const auto& c : cases) EXPECT_EQ(Digest(std::string(c.n, 'a')), c.hex) << c.n;
}

TEST(SHA1, PiecesOfEverySizeGiveTheSameDigest) {
  // 1000 bytes of every value, so that a piece boundary at any offset of a block is met.
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>((i * 37 + 11) % 256);
  const std::string whole = "2c4169b2993df842a68ce33d5a1120339ab1057f";
  ASSERT_EQ(Digest(text), whole);
  for (size_t size = 1; size <= 70; ++size) {
    EXPECT_EQ(DigestInPieces(text, [&] { return size; }), whole) << "pieces of " << size;
    EXPECT_EQ(DigestInPieces(kTwoBlock, [&] { return size; }), "84983e441c3bd26ebaae4aa1f95129e5e54670f1")
        << "pieces of " << size;
  }
  // The million 'a' in pieces of 1, 2, ... 70, 1, 2 ... bytes.
  size_t next = 0;
  EXPECT_EQ(DigestInPieces(kMillionA, [&] { return next++ % 70 + 1; }), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(SHA1, FinalStartsANewDigestAndEmptyInputChangesNothing) {
  SHA1Class sha;
  sha.Update(nullptr, 10);
  sha.Update("abc", 0);
  sha.Update("ab", 2);
  sha.Update("c", 1);
  uint8_t digest[SHA1Class::DigestSize];
  sha.Final(digest);
  EXPECT_EQ(Hex(digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // After Final the context holds nothing of the last message.
  sha.Update(kTwoBlock.data(), kTwoBlock.size());
  sha.Final(digest);
  EXPECT_EQ(Hex(digest), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // Reset drops what was fed.
  sha.Update("xyz", 3);
  sha.Reset();
  sha.Final(digest);
  EXPECT_EQ(Hex(digest), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}
