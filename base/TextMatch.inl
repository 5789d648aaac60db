// Matching shared by the 8-bit and the UTF-16 text helpers.
#pragma once

// '*' any run (also none), '?' any one character, others compared exactly. On a mismatch only the
// last '*' is retried one character further, which is enough for this pattern language and keeps
// the time O(pattern x text).
template <typename Char>
bool WildcardMatchImpl(const Char* pattern, const Char* text) {
  if (!pattern || !text) return false;
  const Char* star = nullptr;
  const Char* resume = nullptr;
  while (*text) {
    if (*pattern == Char('?') || (*pattern && *pattern != Char('*') && *pattern == *text)) {
      ++pattern;
      ++text;
    } else if (*pattern == Char('*')) {
      star = pattern++;
      resume = text;
    } else if (star) {
      pattern = star + 1;
      text = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == Char('*')) ++pattern;
  return *pattern == Char(0);
}

// The first occurrence of part in text, characters compared after fold (lower-casing); null when
// not found or either is missing.
template <typename Char, typename Fold>
const Char* FindFoldedImpl(const Char* text, const Char* part, Fold fold) {
  if (!text || !part) return nullptr;
  for (const Char* start = text;; ++start) {
    const Char* t = start;
    const Char* p = part;
    while (*p && fold(*t) == fold(*p)) ++t, ++p;
    if (!*p) return start;
    if (!*start) return nullptr;
  }
}
