// Byte helpers of the digest and cipher sources: little- and big-endian words, wiping of secrets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

inline uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The input side of a digest over 64-byte blocks: completes the pending block (of which `used` bytes
// are held), runs transform on every whole block, and keeps the rest pending.
template <class Transform>
void FeedBlocks(uint8_t (&pending)[64], size_t used, const uint8_t* in, size_t length, Transform transform) {
  if (used) {
    const size_t take = 64 - used < length ? 64 - used : length;
    std::memcpy(pending + used, in, take);
    in += take;
    length -= take;
    if (used + take < 64) return;
    transform(pending);
  }
  for (; length >= 64; in += 64, length -= 64) transform(in);
  if (length) std::memcpy(pending, in, length);
}

// Clears memory that held key material or plain secrets; volatile stores are not optimised away.
inline void SecureZero(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}
