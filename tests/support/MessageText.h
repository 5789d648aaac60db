// MessageText: the whole stored file of a message, for tests that look into what was stored.
#pragma once
#include <cstdlib>
#include <string>

#include "MessageId.h"
#include "support/FileText.h"

// The file's bytes; empty when it cannot be read.
inline std::string MessageText(const MessageId& id) {
  char* path = id.FilePath();
  std::string text = path ? FileText(path) : std::string();
  std::free(path);
  return text;
}
