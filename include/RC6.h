// RC6-32/20 block cipher, the stream framing of an RC6Context and the sealed-block format used by
// the administration link and the enciphered registry blocks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int RC6Rounds = 20;
constexpr size_t RC6BlockSize = 16;
constexpr size_t RC6RoundKeyWords = 2 * RC6Rounds + 4;  // 44
constexpr size_t RC6MaxKeyLength = 255;

// The published key schedule. A key longer than RC6MaxKeyLength bytes is cut to that length; an
// empty key is scheduled as the published algorithm does (one zero key word).
void RC6KeySchedule(const uint8_t* key, size_t length, uint32_t roundKeys[RC6RoundKeyWords]);
// One block, four little-endian words A, B, C, D. in and out may be the same buffer.
void RC6EncryptBlock(const uint32_t roundKeys[RC6RoundKeyWords], const uint8_t in[16],
                     uint8_t out[16]);
void RC6DecryptBlock(const uint32_t roundKeys[RC6RoundKeyWords], const uint8_t in[16],
                     uint8_t out[16]);

// The least multiple of block not below length.
size_t RoundUpToMultiple(size_t length, size_t block);

// One keyed cipher context with a pending-input block. Blocks are enciphered each on its own (no
// chaining from block to block): stored values depend on that form, so it must not change.
class RC6Context {
 public:
  RC6Context();
  ~RC6Context();
  RC6Context(const RC6Context& other);
  RC6Context& operator=(const RC6Context& other);

  void SetKey(const uint8_t* key, size_t length);
  bool IsKeyed() const { return keyed_; }
  void Reset();

  // Each returns the number of bytes written to out. out must hold the pending bytes plus length,
  // rounded up to 16 (plus one more block for EncryptFinal).
  size_t EncryptUpdate(const uint8_t* data, size_t length, uint8_t* out);
  // A pending partial block is completed with 0x80 and zero bytes; input ending on a block
  // boundary gets no padding block. Resets the context.
  size_t EncryptFinal(const uint8_t* data, size_t length, uint8_t* out);
  size_t DecryptUpdate(const uint8_t* data, size_t length, uint8_t* out);
  // A trailing partial input block is dropped; padding stays in the output. Resets the context.
  size_t DecryptFinal(const uint8_t* data, size_t length, uint8_t* out);

 private:
  template <bool Encrypt>
  size_t Process(const uint8_t* data, size_t length, uint8_t* out);
  void Wipe();

  uint32_t roundKeys_[RC6RoundKeyWords];
  uint8_t pending_[RC6BlockSize];
  size_t pendingCount_ = 0;
  bool keyed_ = false;
};

// Seals n bytes: resets the context and enciphers one random byte, n as a 32-bit little-endian
// number and the bytes as one stream. out gets RoundUpToMultiple(n + 5, 16) bytes.
void SealBlock(RC6Context& context, const uint8_t* data, size_t n, std::vector<uint8_t>& out);
// Opens a sealed block: false (out empty) when it is empty or states more bytes than were
// deciphered; a trailing partial block is ignored and the lead byte is not checked.
bool UnsealBlock(RC6Context& context, const uint8_t* sealed, size_t size, std::vector<uint8_t>& out);
