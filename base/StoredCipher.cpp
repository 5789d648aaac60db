// StoredCipher: the four keyed contexts and the enciphered text and block forms.
#include "StoredCipher.h"

#include <cstdlib>
#include <cstring>

#include "Base64.h"
#include "CipherBytes.h"
#include "RandomNumber.h"
#include "TextUtil.h"

namespace {

// Holds one context per index, keyed by Init and reset by Clear; the functions below only ever
// work on copies of these, so enciphering never advances the shared contexts.
RC6Context g_contexts[StoredCipher::ContextCount];

// Returns an empty string on the heap that the caller frees, or null if calloc fails.
char* EmptyHeapText() { return static_cast<char*>(std::calloc(1, 1)); }

// Enciphers a random lead byte followed by the bytes; returns a heap block or null.
uint8_t* EncipherWithLead(RC6Context work, const void* bytes, size_t size, size_t* outSize) {
  *outSize = 0;
  // An unkeyed context yields null with *outSize already set to 0.
  if (!work.IsKeyed()) return nullptr;
  // The lead byte counts toward the size, so with 16-byte blocks a 20-byte input needs 21 bytes
  // and gets a 32-byte buffer.
  size_t total = RoundUpToMultiple(size + 1, RC6BlockSize);
  auto* out = static_cast<uint8_t*>(std::malloc(total));
  if (!out) return nullptr;
  // Resetting the copy makes each call start from the key's initial state, whatever the copy was
  // used for before.
  work.Reset();
  // The lead byte is the first enciphered byte; DecipherBlock drops it again.
  uint8_t lead = uint8_t(SystemRandom.Next());
  size_t written = work.EncryptUpdate(&lead, 1, out);
  // The lead byte and the bytes go through one running context, so the output is a single
  // enciphered stream whose total length is returned in *outSize.
  written += work.EncryptFinal(static_cast<const uint8_t*>(bytes), size, out + written);
  *outSize = written;
  return out;
}

}  // namespace

// Keys each context from its own row of keys; the result is always 0.
int StoredCipher::Init(const uint8_t keys[ContextCount][KeySize]) {
  for (int k = 0; k < ContextCount; ++k) g_contexts[k].SetKey(keys[k], KeySize);
  return 0;
}

void StoredCipher::Clear() {
  for (auto& context : g_contexts) context = RC6Context();
}

// Only the first context is checked, so this reports whether Init has run since the last Clear.
bool StoredCipher::IsInitialized() { return g_contexts[0].IsKeyed(); }

RC6Context StoredCipher::CopyContext(int k) {
  // An index out of range gives an unkeyed context, so the callers fail as they would before Init.
  if (k < 0 || k >= ContextCount) return RC6Context();
  return g_contexts[k];
}

char* StoredCipher::EncipherText(int k, const char* text) {
  return EncipherText(CopyContext(k), text);
}

char* StoredCipher::EncipherText(const RC6Context& context, const char* text) {
  // A null text is enciphered as the empty text.
  if (!text) text = "";
  size_t size = 0;
  // The terminating NUL is enciphered too; DecipherWholeText requires it to find the end of the
  // text.
  uint8_t* block = EncipherWithLead(context, text, std::strlen(text) + 1, &size);
  if (!block) return nullptr;
  // The caller frees the Base64 text; it is null if either allocation fails.
  auto* out = static_cast<char*>(std::malloc(Base64EncodedSize(size)));
  if (out) Base64Encode(block, size, out);
  std::free(block);
  return out;
}

char* StoredCipher::DecipherText(int k, const char* text) {
  return DecipherText(CopyContext(k), text);
}

char* StoredCipher::DecipherText(const RC6Context& context, const char* text) {
  // Unkeyed context or null text gives an empty heap string, not null; null comes back only when
  // the decode buffer cannot be allocated.
  if (!text || !context.IsKeyed()) return EmptyHeapText();
  size_t capacity = Base64DecodedSizeOf(text);
  auto* coded = static_cast<uint8_t*>(std::malloc(capacity));
  if (!coded) return nullptr;
  int codedSize = Base64Decode(text, coded);
  char* result = nullptr;
  // A decoded size of zero or less counts as bad input; every failure past this point yields an
  // empty heap string.
  const int rc = codedSize > 0 ? DecipherWholeText(context, coded, size_t(codedSize), &result) : 1;
  std::free(coded);
  return rc == 0 ? result : EmptyHeapText();
}

// Returns 0 with *out set to a heap copy of the text, 1 for input that is not a well-formed
// enciphered text, and -1 for an unkeyed context or a failed allocation.
int StoredCipher::DecipherWholeText(const RC6Context& context, const void* block, size_t size, char** out) {
  if (!context.IsKeyed()) return -1;
  // Bytes past the last whole block were never written by the cipher.
  if (!block || size == 0 || size % RC6BlockSize != 0) return 1;
  size_t plainSize = 0;
  uint8_t* plain = DecipherBlock(context, block, size, &plainSize);
  if (!plain) return -1;
  // The text ends at the first NUL; a block with no NUL is rejected.
  const auto* nul = static_cast<const uint8_t*>(std::memchr(plain, 0, plainSize));
  int rc = 1;
  if (nul) {
    const size_t length = size_t(nul - plain);
    // After the NUL: nothing, or the cipher's padding of a last partial block (0x80, then zeros).
    const size_t rest = plainSize - length - 1;
    bool padded = rest == 0;
    // With 16-byte blocks, a 2-character text deciphers to 15 bytes: 2 characters, the NUL and 12
    // more, so rest is 12 and nul[1] through nul[12] must be 0x80 followed by zeros.
    if (rest > 0 && rest < RC6BlockSize && nul[1] == 0x80) {
      padded = true;
      for (size_t i = 2; i <= rest; ++i) padded = padded && nul[i] == 0;
    }
    // Only valid UTF-8 is accepted; the copy takes length + 1 bytes so the NUL comes along.
    if (padded && IsUtf8Text(reinterpret_cast<const char*>(plain), length)) {
      char* copy = static_cast<char*>(std::malloc(length + 1));
      if (copy) {
        std::memcpy(copy, plain, length + 1);
        *out = copy;
        rc = 0;
      } else {
        rc = -1;
      }
    }
  }
  // The deciphered bytes are zeroed before being freed so the plain text is not left in released
  // memory.
  SecureZero(plain, plainSize);
  std::free(plain);
  return rc;
}

uint8_t* StoredCipher::EncipherBlock(int k, const void* bytes, size_t size, size_t* outSize) {
  return EncipherBlock(CopyContext(k), bytes, size, outSize);
}

uint8_t* StoredCipher::EncipherBlock(const RC6Context& context, const void* bytes, size_t size,
                                     size_t* outSize) {
  // A null pointer is enciphered as zero bytes, so the block holds only the lead byte.
  if (!bytes) size = 0;
  return EncipherWithLead(context, bytes, size, outSize);
}

uint8_t* StoredCipher::DecipherBlock(int k, const void* block, size_t size, size_t* outSize) {
  return DecipherBlock(CopyContext(k), block, size, outSize);
}

uint8_t* StoredCipher::DecipherBlock(const RC6Context& context, const void* block, size_t size,
                                     size_t* outSize) {
  *outSize = 0;
  // The size is rounded down to whole blocks: with 16-byte blocks, 40 bytes become 32.
  size_t whole = size / RC6BlockSize * RC6BlockSize;
  if (!block || whole == 0 || !context.IsKeyed()) return nullptr;
  auto* plain = static_cast<uint8_t*>(std::malloc(whole));
  if (!plain) return nullptr;
  RC6Context work = context;
  work.Reset();
  // The returned buffer is the caller's to free and starts with the bytes that followed the lead
  // byte.
  size_t got = work.DecryptFinal(static_cast<const uint8_t*>(block), whole, plain);
  // Everything after the lead byte; a trailing partial block was never deciphered and is not
  // returned.
  std::memmove(plain, plain + 1, got - 1);
  *outSize = got - 1;
  return plain;
}
