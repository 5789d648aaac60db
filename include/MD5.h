// MD5 message digest (RFC 1321) and the two digest helpers built on it.
#pragma once
#include <cstddef>
#include <cstdint>

class MD5Class {
 public:
  static constexpr size_t DigestSize = 16;

  MD5Class() { Init(); }
  virtual ~MD5Class();

  virtual void Init();
  // Adds bytes to the digest; nothing for null data or length 0.
  virtual void Update(const void* data, size_t length);
  // Writes the 16-byte digest and clears the context (Init must run before it is used again).
  virtual void Final(uint8_t digest[DigestSize]);

 private:
  void Transform(const uint8_t block[64]);

  uint32_t state_[4];
  uint64_t bitCount_;
  uint8_t buffer_[64];
};

// 32 lower-case hexadecimal digits of a digest, NUL-terminated (out holds at least 33 bytes).
void Md5HexDigest(char* out, const uint8_t digest[MD5Class::DigestSize]);
// MD5 of a text's bytes without its NUL; a null text counts as empty.
void Md5OfText(const char* text, uint8_t out[MD5Class::DigestSize]);
