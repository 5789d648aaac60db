// SHA-1 message digest (FIPS 180-1): a context fed in pieces of any size, giving 20 bytes.
#pragma once
#include <cstddef>
#include <cstdint>

class SHA1Class {
 public:
  static constexpr size_t DigestSize = 20;

  SHA1Class() { Reset(); }
  virtual ~SHA1Class();

  // Starts a new digest.
  virtual void Reset();
  // Adds bytes to the digest; nothing for null data or length 0.
  virtual void Update(const void* data, size_t length);
  // Writes the 20-byte digest (the five words big-endian) and resets the context.
  virtual void Final(uint8_t digest[DigestSize]);

 private:
  void Transform(const uint8_t block[64]);

  uint32_t state_[5];
  uint64_t byteCount_;
  uint8_t buffer_[64];
};
