// ListMailCopy: the filtered copy of a posted message (see the header).
#include "Ostrel/services/ListMailCopy.h"

#include <string>
#include <strings.h>

#include <cstring>

#include "MainMsgService.h"
#include "Ostrel/delivery/mime/MailTextScanner.h"

// Entry i answers to bit 1 << i of the drop mask, so "FROM" at index 2 is kDropFrom (0x04).
const char ListCopyHeaderTable[kListCopyFieldCount][kListCopyFieldWidth] = {
    "CC", "DATE", "FROM", "MESSAGE-ID", "REPLY-TO", "RETURN-PATH", "RETURN-RECEIPT-TO", "TO",
};

int CopyMessageFiltered(FILE* output, FILE* input, uint8_t dropMask) {
  if (!output || !input) return -1;
  uint8_t actions[kListCopyFieldCount];
  // For example, mask 0x05 gives actions {1,0,1,0,...}: CC and FROM are dropped.
  for (int i = 0; i < kListCopyFieldCount; ++i) actions[i] = (dropMask >> i) & 1 ? 1 : 0;
  MailTextScanner scanner;
  int found = 0;
  std::string out;
  bool ended = false;
  char buffer[16384];
  while (!ended) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, input);
    if (n == 0) break;
    out.clear();
    // A negative scan result means the scanner met the input's end-of-data line, so reading stops
    // after this block's output is written.
    ended = ScanBuffer(scanner, buffer, n, out, [&](int c) {
              return scanner.ScanHeaderFields(c, kListCopyFieldCount, kListCopyFieldWidth,
                                              &ListCopyHeaderTable[0][0], actions, found);
            }) < 0;
    if (!out.empty() && std::fwrite(out.data(), 1, out.size(), output) != out.size()) return -1;
  }
  if (std::ferror(input)) return -1;
  // The input ran out without an end-of-data line: -1 flushes the scanner's held bytes before the
  // line is appended.
  if (!ended) {
    out.clear();
    scanner.ScanHeaderFields(-1, kListCopyFieldCount, kListCopyFieldWidth, &ListCopyHeaderTable[0][0], actions,
                             found);
    scanner.TakeAll(out);
    out += "\r\n.\r\n";
    if (std::fwrite(out.data(), 1, out.size(), output) != out.size()) return -1;
  }
  return std::fflush(output) == 0 ? 0 : -1;
}

int HasLoopMark(const char* path, const std::string& mark) {
  bool found = false;
  const int read = ForEachMessageHeaderField(path, "X-Loop", [&](const std::string& value) {
    size_t e = value.size();
    while (e > 0 && static_cast<unsigned char>(value[e - 1]) <= ' ') --e;
    found = strcasecmp(value.substr(0, e).c_str(), mark.c_str()) == 0;
    // Returning false stops the walk at the first matching field.
    return !found;
  });
  if (found) return 1;
  return read < 0 ? -1 : 0;
}
