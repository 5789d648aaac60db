// LineCmdProc: reading a protocol command word from a line and looking it up in a keyword table
// (the SMTP and POP3 sessions' command tables).
#pragma once
#include <cstddef>

struct LineCmdEntry {
  const char* name;
  int code;
};

class LineCmdProc {
 public:
  virtual ~LineCmdProc() = default;

  // Empties out; skips leading white space and copies up to size - 1 bytes, stopping at the first
  // byte of value 32 or below taken as a signed byte (so bytes 128 to 255 also stop it). Returns the
  // position after the copied word; null when nothing was copied or size is 1 or less.
  static const char* GetToken(const char* text, char* out, size_t size);
  // The code of the first entry whose name equals word (exactly when caseSensitive is 1, ignoring
  // case otherwise); -1 when the word is blank or no entry matches.
  static int FindCommand(int count, const LineCmdEntry* table, const char* word, int caseSensitive);
};
