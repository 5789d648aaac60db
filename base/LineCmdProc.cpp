// LineCmdProc: command word reading and keyword lookup.
#include "LineCmdProc.h"

#include <cstring>

#include "TextUtil.h"

// Copies the next word, made of bytes above space, into out and returns the position just after
// the copied bytes. A byte of 128 or more reads as negative and ends the word. A word longer than
// size-1 bytes is cut, and the rest is left for the next call.
const char* LineCmdProc::GetToken(const char* text, char* out, size_t size) {
  // out is emptied first, so every null return leaves an empty string behind.
  if (size >= 1) out[0] = '\0';
  if (size <= 1 || !text) return nullptr;
  const char* p = SkipBlanks(text);
  if (!p) return nullptr;
  size_t n = 0;
  while (n + 1 < size && static_cast<signed char>(p[n]) > 32) {
    out[n] = p[n];
    ++n;
  }
  out[n] = '\0';
  return n > 0 ? p + n : nullptr;
}

int LineCmdProc::FindCommand(int count, const LineCmdEntry* table, const char* word,
                             int caseSensitive) {
  // Returns the code of the first entry whose name matches. Entries with a null name are skipped,
  // and a blank word or no match gives -1. Only a caseSensitive of exactly 1 compares exactly; any
  // other value ignores case.
  if (IsBlank(word)) return -1;
  for (int i = 0; i < count; ++i) {
    if (!table[i].name) continue;
    bool same = caseSensitive == 1 ? std::strcmp(table[i].name, word) == 0
                                   : SafeStrICmp(table[i].name, word) == 0;
    if (same) return table[i].code;
  }
  return -1;
}
