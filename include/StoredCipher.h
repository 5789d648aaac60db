// StoredCipher: the cipher of secrets kept at rest (mailbox passwords, the POP3 robot's passwords,
// enciphered settings). Four RC6 contexts keyed once at start from the installation's four stored
// 16-byte keys; every operation works on a private copy of a context, so after Init they may run on
// any thread at once. Texts and blocks returned are heap buffers that the caller frees with free().
#pragma once
#include <cstddef>
#include <cstdint>

#include "RC6.h"

class StoredCipher {
 public:
  static constexpr size_t KeySize = 16;
  static constexpr int ContextCount = 4;
  // Context 0: mailbox passwords (CIPPASSWD); 1: the POP3 robot's passwords (POP3PASS); 2, 3:
  // keyed but unused by stored data. keys[k] is stored key k + 1.
  enum Context { AccountPassword = 0, RobotPassword = 1 };

  // Keys the four contexts; call before any other thread starts. Returns 0.
  static int Init(const uint8_t keys[ContextCount][KeySize]);
  // Forgets the keys (the contexts become unkeyed).
  static void Clear();
  static bool IsInitialized();

  // A copy of keyed context k (0 to 3); an unkeyed context for any other k or before Init.
  static RC6Context CopyContext(int k);

  // A random lead byte, the text and its NUL, enciphered and returned as a Base64 heap text; a null
  // text counts as empty. Null when the context is not keyed (secrets are never stored unciphered)
  // or memory runs out.
  static char* EncipherText(int k, const char* text);
  static char* EncipherText(const RC6Context& context, const char* text);
  // The text deciphered from Base64 (DecipherWholeText), as a new heap text. A null text, malformed
  // Base64, an unkeyed context or a value that is not a whole enciphered text gives a new empty text.
  static char* DecipherText(int k, const char* text);
  static char* DecipherText(const RC6Context& context, const char* text);

  // The text enciphered in size bytes by EncipherText's block form (a lead byte, the text, its NUL
  // and the cipher's padding, in whole blocks), as a new heap text into *out: 0; 1 when the bytes are
  // not such a text under this context (not whole blocks, no NUL, other bytes after it than the
  // padding, text that is not UTF-8: bytes enciphered under another key, or no enciphered text at
  // all); -1 out of memory or an unkeyed context. *out is untouched unless 0.
  static int DecipherWholeText(const RC6Context& context, const void* block, size_t size, char** out);
  // A random lead byte and the bytes, enciphered into a new block of RoundUpToMultiple(size + 1, 16)
  // bytes (*outSize). Null (size 0) when the context is not keyed.
  static uint8_t* EncipherBlock(int k, const void* bytes, size_t size, size_t* outSize);
  static uint8_t* EncipherBlock(const RC6Context& context, const void* bytes, size_t size,
                                size_t* outSize);
  // Deciphers the whole 16-byte blocks of block and returns everything after the lead byte,
  // padding included (*outSize = whole blocks x 16 - 1). Null (size 0) for a missing block, fewer
  // than 16 bytes or an unkeyed context.
  static uint8_t* DecipherBlock(int k, const void* block, size_t size, size_t* outSize);
  static uint8_t* DecipherBlock(const RC6Context& context, const void* block, size_t size,
                                size_t* outSize);
};
