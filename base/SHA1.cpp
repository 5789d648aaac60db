// SHA-1 (FIPS 180-1): the compression function over 64-byte blocks, and the padding.
#include "SHA1.h"

#include <cstring>

#include "CipherBytes.h"

namespace {

// It is only called with n of 1, 5 and 30, so the 32 - n shift stays in range.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

SHA1Class::~SHA1Class() = default;

void SHA1Class::Reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xEFCDAB89;
  state_[2] = 0x98BADCFE;
  state_[3] = 0x10325476;
  state_[4] = 0xC3D2E1F0;
  byteCount_ = 0;
  std::memset(buffer_, 0, sizeof buffer_);
}

// The block is expanded into 80 schedule words. Four 20-step stages follow, each with its own
// mixing function and constant, and the working variables are then added back into the state.
void SHA1Class::Transform(const uint8_t block[64]) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = LoadBE32(block + 4 * t);
  for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t temp = Rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = temp;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
}

void SHA1Class::Update(const void* data, size_t length) {
  if (!data || length == 0) return;
  // byteCount_ & 63 is the number of bytes already held in buffer_ from earlier calls, and
  // FeedBlocks is given it so the new data continues after them.
  const size_t used = size_t(byteCount_ & 63);
  byteCount_ += length;
  FeedBlocks(buffer_, used, static_cast<const uint8_t*>(data), length, [this](const uint8_t* block) { Transform(block); });
}

void SHA1Class::Final(uint8_t digest[DigestSize]) {
  // The message length in bits, big-endian, after a 0x80 byte and the zeros that bring it to 56 mod 64.
  const uint64_t bits = byteCount_ << 3;
  uint8_t lengthBytes[8];
  StoreBE32(lengthBytes, uint32_t(bits >> 32));
  StoreBE32(lengthBytes + 4, uint32_t(bits));
  const size_t used = size_t(byteCount_ & 63);
  static const uint8_t kPad[64] = {0x80};
  // For example, 20 bytes used gets 36 pad bytes to reach 56. 60 used gets 60 to reach 120, that
  // is 56 in the next block. The 8 length bytes then complete the last block.
  Update(kPad, used < 56 ? 56 - used : 120 - used);
  Update(lengthBytes, 8);
  for (int i = 0; i < 5; ++i) StoreBE32(digest + 4 * i, state_[i]);
  // The object is reset after the digest is written, so it is ready for a new message.
  Reset();
}
