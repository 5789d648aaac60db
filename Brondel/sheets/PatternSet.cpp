// File-name pattern settings as sets (see the header).
#include "Brondel/sheets/PatternSet.h"

#include <cctype>

namespace {
// Casting each byte to unsigned char keeps bytes above 0x7F from reaching toupper as negative
// values.
std::string Upper(std::string text) {
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

void LoadPatternSet(const char* text, PatternSet& set) {
  set.clear();
  if (!text) return;
  std::string piece;
  // The terminating '\0' is handled like a ';', so the last piece is inserted before the loop
  // ends. For "*.exe;;*.pif" the empty middle piece is skipped, giving {"*.EXE", "*.PIF"}.
  for (const char* p = text;; ++p) {
    if (*p == ';' || *p == '\0') {
      if (!piece.empty()) set.insert(Upper(piece));
      piece.clear();
      if (*p == '\0') break;
    } else {
      piece += *p;
    }
  }
}

std::string JoinPatternSet(const PatternSet& set) {
  std::string out;
  for (const std::string& text : set) {
    if (!out.empty()) out += ';';
    out += text;
  }
  // Upper-casing the joined text also covers texts put into the set directly rather than through
  // LoadPatternSet; the ';' separators are unchanged by it.
  return Upper(out);
}
