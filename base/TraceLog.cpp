// Interim TraceLog body: writes each line to standard error until the daily-file writer lands.
#include "TraceLog.h"

#include <cstdarg>
#include <cstdio>

void TraceLog(uint32_t classMask, uint32_t levelMask, const char* format, ...) {
  (void)classMask;
  (void)levelMask;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}
