// RC6-32/20: key schedule, block functions, the block-by-block stream framing and sealed blocks.
#include "RC6.h"

#include <algorithm>
#include <cstring>

#include "CipherBytes.h"
#include "RandomNumber.h"

namespace {

// These are the standard RC6 magic constants P32 and Q32 that seed the round-key table; kLgW is
// log2 of the 32-bit word size.
constexpr uint32_t kP32 = 0xB7E15163;
constexpr uint32_t kQ32 = 0x9E3779B9;
constexpr int kLgW = 5;

// The rotation count is taken mod 32, and a zero count returns x unchanged because a 32-bit shift
// would be undefined.
inline uint32_t Rotl(uint32_t x, uint32_t n) {
  n &= 31;
  return n ? (x << n) | (x >> (32 - n)) : x;
}
inline uint32_t Rotr(uint32_t x, uint32_t n) {
  n &= 31;
  return n ? (x >> n) | (x << (32 - n)) : x;
}

}  // namespace

// A null key counts as empty, and keys longer than RC6MaxKeyLength are cut to that length. The
// table S is filled arithmetically from P32 and Q32, then mixed with the key words in L.
void RC6KeySchedule(const uint8_t* key, size_t length, uint32_t S[RC6RoundKeyWords]) {
  if (!key) length = 0;
  length = std::min(length, RC6MaxKeyLength);
  // c = max(1, ceil(b / 4)): an empty key still gives one (zero) word to mix.
  size_t c = std::max<size_t>(1, (length + 3) / 4);
  uint32_t L[(RC6MaxKeyLength + 3) / 4] = {};
  // Byte i lands in word i/4 at bit 8*(i%4), so key bytes 01 02 03 04 05 give L[0]=0x04030201 and
  // L[1]=0x05.
  for (size_t i = 0; i < length; ++i) L[i / 4] |= uint32_t(key[i]) << (8 * (i % 4));
  S[0] = kP32;
  for (size_t i = 1; i < RC6RoundKeyWords; ++i) S[i] = S[i - 1] + kQ32;
  uint32_t A = 0, B = 0;
  size_t i = 0, j = 0;
  // Each step advances through S and L cyclically, three passes over whichever array is longer.
  size_t steps = 3 * std::max(c, RC6RoundKeyWords);
  for (size_t s = 0; s < steps; ++s) {
    A = S[i] = Rotl(S[i] + A + B, 3);
    B = L[j] = Rotl(L[j] + A + B, A + B);
    i = (i + 1) % RC6RoundKeyWords;
    j = (j + 1) % c;
  }
  // L holds key material, so it is wiped before returning.
  SecureZero(L, sizeof L);
}

// The block is read as four little-endian words. Each round derives t and u from B and D through
// x*(2x+1) rotated by 5, mixes them into A and C with two round keys, then rotates the registers
// left by one word.
void RC6EncryptBlock(const uint32_t S[RC6RoundKeyWords], const uint8_t in[16], uint8_t out[16]) {
  uint32_t A = LoadLE32(in), B = LoadLE32(in + 4), C = LoadLE32(in + 8), D = LoadLE32(in + 12);
  B += S[0];
  D += S[1];
  for (int r = 1; r <= RC6Rounds; ++r) {
    uint32_t t = Rotl(B * (2 * B + 1), kLgW);
    uint32_t u = Rotl(D * (2 * D + 1), kLgW);
    A = Rotl(A ^ t, u) + S[2 * r];
    C = Rotl(C ^ u, t) + S[2 * r + 1];
    uint32_t a = A;
    A = B;
    B = C;
    C = D;
    D = a;
  }
  A += S[2 * RC6Rounds + 2];
  C += S[2 * RC6Rounds + 3];
  StoreLE32(out, A);
  StoreLE32(out + 4, B);
  StoreLE32(out + 8, C);
  StoreLE32(out + 12, D);
}

// Encryption is run backwards: the final key additions are undone first, and each round, last to
// first, rotates the registers back before recomputing t and u from the same B and D the forward
// round used.
void RC6DecryptBlock(const uint32_t S[RC6RoundKeyWords], const uint8_t in[16], uint8_t out[16]) {
  uint32_t A = LoadLE32(in), B = LoadLE32(in + 4), C = LoadLE32(in + 8), D = LoadLE32(in + 12);
  C -= S[2 * RC6Rounds + 3];
  A -= S[2 * RC6Rounds + 2];
  for (int r = RC6Rounds; r >= 1; --r) {
    uint32_t d = D;
    D = C;
    C = B;
    B = A;
    A = d;
    uint32_t u = Rotl(D * (2 * D + 1), kLgW);
    uint32_t t = Rotl(B * (2 * B + 1), kLgW);
    C = Rotr(C - S[2 * r + 1], t) ^ u;
    A = Rotr(A - S[2 * r], u) ^ t;
  }
  D -= S[1];
  B -= S[0];
  StoreLE32(out, A);
  StoreLE32(out + 4, B);
  StoreLE32(out + 8, C);
  StoreLE32(out + 12, D);
}

// For example, length 21 with block 16 gives 32, and a block of 0 returns the length unchanged.
size_t RoundUpToMultiple(size_t length, size_t block) {
  if (block == 0) return length;
  return (length + block - 1) / block * block;
}

RC6Context::RC6Context() {
  std::memset(roundKeys_, 0, sizeof roundKeys_);
  std::memset(pending_, 0, sizeof pending_);
}

// Round keys and any pending plaintext are wiped on destruction.
RC6Context::~RC6Context() { Wipe(); }

// The copy gets the key and any partial block, so it continues the same stream on its own.
RC6Context::RC6Context(const RC6Context& other) { *this = other; }

RC6Context& RC6Context::operator=(const RC6Context& other) {
  if (this != &other) {
    std::memcpy(roundKeys_, other.roundKeys_, sizeof roundKeys_);
    std::memcpy(pending_, other.pending_, sizeof pending_);
    pendingCount_ = other.pendingCount_;
    keyed_ = other.keyed_;
  }
  return *this;
}

void RC6Context::Wipe() {
  SecureZero(roundKeys_, sizeof roundKeys_);
  SecureZero(pending_, sizeof pending_);
  pendingCount_ = 0;
  keyed_ = false;
}

// Setting a key drops any partial block left from earlier data.
void RC6Context::SetKey(const uint8_t* key, size_t length) {
  RC6KeySchedule(key, length, roundKeys_);
  keyed_ = true;
  Reset();
}

void RC6Context::Reset() {
  SecureZero(pending_, sizeof pending_);
  pendingCount_ = 0;
}

// Whole blocks are transformed straight from data when nothing is pending; other bytes gather in
// pending_ until it fills. Output comes only in 16-byte blocks, and the count written is returned.
// Example: with 10 pending and 20 new bytes, 6 complete a block (16 written) and 14 stay pending.
template <bool Encrypt>
size_t RC6Context::Process(const uint8_t* data, size_t length, uint8_t* out) {
  if (!data) length = 0;
  size_t written = 0;
  while (length > 0) {
    if (pendingCount_ == 0 && length >= RC6BlockSize) {
      if (Encrypt)
        RC6EncryptBlock(roundKeys_, data, out + written);
      else
        RC6DecryptBlock(roundKeys_, data, out + written);
      data += RC6BlockSize;
      length -= RC6BlockSize;
      written += RC6BlockSize;
      continue;
    }
    size_t take = std::min(length, RC6BlockSize - pendingCount_);
    std::memcpy(pending_ + pendingCount_, data, take);
    pendingCount_ += take;
    data += take;
    length -= take;
    if (pendingCount_ == RC6BlockSize) {
      if (Encrypt)
        RC6EncryptBlock(roundKeys_, pending_, out + written);
      else
        RC6DecryptBlock(roundKeys_, pending_, out + written);
      written += RC6BlockSize;
      pendingCount_ = 0;
    }
  }
  return written;
}

size_t RC6Context::EncryptUpdate(const uint8_t* data, size_t length, uint8_t* out) {
  return Process<true>(data, length, out);
}

size_t RC6Context::EncryptFinal(const uint8_t* data, size_t length, uint8_t* out) {
  size_t written = Process<true>(data, length, out);
  // A leftover partial block is padded with 0x80 then zeros and encrypted. Input that ends on a
  // block boundary gets no extra block, so the output is the total input rounded up to 16.
  if (pendingCount_ > 0) {
    pending_[pendingCount_] = 0x80;
    std::memset(pending_ + pendingCount_ + 1, 0, RC6BlockSize - pendingCount_ - 1);
    RC6EncryptBlock(roundKeys_, pending_, out + written);
    written += RC6BlockSize;
  }
  Reset();
  return written;
}

size_t RC6Context::DecryptUpdate(const uint8_t* data, size_t length, uint8_t* out) {
  return Process<false>(data, length, out);
}

// No padding is removed here, and bytes that do not fill a block are discarded by Reset.
size_t RC6Context::DecryptFinal(const uint8_t* data, size_t length, uint8_t* out) {
  size_t written = Process<false>(data, length, out);
  Reset();
  return written;
}

// The sealed form is one random byte, a 4-byte little-endian length n, then the data, all
// encrypted and padded to a multiple of 16. For example, n=20 gives 25 bytes, hence 32. out is
// sized first so both calls write into it.
void SealBlock(RC6Context& context, const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
  if (!data) n = 0;
  context.Reset();
  uint8_t head[5];
  head[0] = uint8_t(SystemRandom.Next());
  StoreLE32(head + 1, uint32_t(n));
  out.assign(RoundUpToMultiple(n + 5, RC6BlockSize), 0);
  size_t written = context.EncryptUpdate(head, sizeof head, out.data());
  written += context.EncryptFinal(data, n, out.data() + written);
  out.resize(written);
}

bool UnsealBlock(RC6Context& context, const uint8_t* sealed, size_t size,
                 std::vector<uint8_t>& out) {
  out.clear();
  if (!sealed || size == 0) return false;
  context.Reset();
  // Trailing bytes past the last whole block are ignored.
  size_t whole = size / RC6BlockSize * RC6BlockSize;
  std::vector<uint8_t> plain(whole);
  size_t got = context.DecryptFinal(sealed, whole, plain.data());
  bool ok = false;
  // The 5-byte head must have been decrypted, and the stated length must fit in what follows it;
  // otherwise the result is false with out empty. The plaintext copy is wiped in both cases.
  if (got >= 5) {
    size_t n = LoadLE32(plain.data() + 1);
    if (n <= got - 5) {  // 5 + n <= got, without overflow
      out.assign(plain.begin() + 5, plain.begin() + 5 + n);
      ok = true;
    }
  }
  SecureZero(plain.data(), plain.size());
  return ok;
}
