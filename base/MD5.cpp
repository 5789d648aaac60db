// MD5 (RFC 1321): the compression function, padding and the hex/text helpers.
#include "MD5.h"

#include <cstring>

#include "CipherBytes.h"

namespace {

// n is between 4 and 23 here, so neither shift is by 0 or 32.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Per-step shift amounts and the sine-derived constants of RFC 1321.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

MD5Class::~MD5Class() = default;

// Resets the chaining values, the bit count and the partial block to the starting state of RFC
// 1321.
void MD5Class::Init() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  bitCount_ = 0;
  std::memset(buffer_, 0, sizeof buffer_);
}

// Processes one 64-byte block. The block is read as 16 little-endian words, then mixed in four
// rounds of 16 steps, each round with its own function and word order, and the result is added
// into the state.
void MD5Class::Transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      // For example, step 17 reads word (85+1)&15 = 6.
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      // For example, step 33 reads word (99+5)&15 = 8.
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      // For example, step 50 reads word 350&15 = 14.
      g = (7 * i) & 15;
    }
    // Rotates the registers: a takes the old d, d the old c, c the old b, and b the new mixed
    // value.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + kSine[i] + x[g], kShift[i]);
    a = t;
  }
  // The block's result is added to the state modulo 2^32, which chains the blocks together.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void MD5Class::Update(const void* data, size_t length) {
  if (!data || length == 0) return;
  // Bytes already waiting in the buffer are the byte count mod 64, taken before the count grows;
  // after 70 bytes there are 6.
  const size_t used = size_t(bitCount_ >> 3) & 63;
  bitCount_ += uint64_t(length) << 3;
  // Transform runs on each full 64-byte block that FeedBlocks hands to the callback.
  FeedBlocks(buffer_, used, static_cast<const uint8_t*>(data), length, [this](const uint8_t* block) { Transform(block); });
}

void MD5Class::Final(uint8_t digest[DigestSize]) {
  uint8_t lengthBytes[8];
  // The length is captured before padding, because feeding the padding through Update also raises
  // bitCount_.
  StoreLE32(lengthBytes, uint32_t(bitCount_));
  StoreLE32(lengthBytes + 4, uint32_t(bitCount_ >> 32));
  size_t used = size_t(bitCount_ >> 3) & 63;
  static const uint8_t kPad[64] = {0x80};
  // Pads with 0x80 and zeros up to 56 mod 64, which leaves 8 bytes for the length. With 10 bytes
  // used, 46 are added; with 60 used, 60 are added and the padding runs into a second block.
  Update(kPad, used < 56 ? 56 - used : 120 - used);
  Update(lengthBytes, 8);
  for (int i = 0; i < 4; ++i) StoreLE32(digest + 4 * i, state_[i]);
  // The state is wiped, so the object must be reset with Init before it computes another digest.
  std::memset(state_, 0, sizeof state_);
  std::memset(buffer_, 0, sizeof buffer_);
  bitCount_ = 0;
}

// out needs 33 bytes: 32 lowercase hex digits and a terminator.
void Md5HexDigest(char* out, const uint8_t digest[MD5Class::DigestSize]) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < MD5Class::DigestSize; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[2 * MD5Class::DigestSize] = '\0';
}

void Md5OfText(const char* text, uint8_t out[MD5Class::DigestSize]) {
  MD5Class md5;
  // A null text hashes like the empty string.
  if (text) md5.Update(text, std::strlen(text));
  md5.Final(out);
}
