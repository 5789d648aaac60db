// MessageText: the whole stored file of a message, for tests that look into what was stored.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

#include "MessageId.h"

// The file's bytes; empty when it cannot be read.
inline std::string MessageText(const MessageId& id) {
  char* path = id.FilePath();
  std::string text;
  if (FILE* f = path ? std::fopen(path, "rb") : nullptr) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  std::free(path);
  return text;
}
