// EMailBoxName: the local-part reader (see EMailBoxName.h).
#include "EMailBoxName.h"

#include <algorithm>

#include "RFC821Syntax.h"

EMailBoxName::EMailBoxName(std::string_view stops) : m_stops(stops) {
  std::sort(m_stops.begin(), m_stops.end());
  m_stops.erase(std::unique(m_stops.begin(), m_stops.end()), m_stops.end());
}

bool EMailBoxName::IsStop(char c) const { return std::binary_search(m_stops.begin(), m_stops.end(), c); }

int EMailBoxName::Parse(const char** cursor) {
  m_name.clear();
  if (!cursor || !*cursor || **cursor == '\0') return kEndOfText;
  const char* p = *cursor;
  if (IsStop(*p)) return kEmpty;
  std::string name;
  const int rc = *p == '"' ? ParseQuoted(p, name) : ParseDotString(p, name);
  *cursor = p;
  if (rc == kCopied) m_name = std::move(name);
  return rc;
}

// "..." of q-chars and quoted pairs, at least one; after the closing quote a stop or the end.
int EMailBoxName::ParseQuoted(const char*& p, std::string& name) const {
  name += *p++;
  while (*p != '"') {
    if (*p == '\0') return kEndOfText;
    if (*p == '\\') {
      char quoted = 0;
      if (RFC821SYNTAX::ParseQuotedPair(&p, &quoted) == 2) return kEndOfText;
      name += '\\';
      name += quoted;
      continue;
    }
    if (!RFC821SYNTAX::IsQChar(static_cast<uint8_t>(*p))) return kSyntaxError;
    name += *p++;
  }
  if (name.size() == 1) return kSyntaxError;  // "" holds no character
  name += *p++;
  return *p == '\0' || IsStop(*p) ? kCopied : kSyntaxError;
}

// Words of local characters joined by single dots, neither first nor last.
int EMailBoxName::ParseDotString(const char*& p, std::string& name) const {
  bool afterDot = true;  // at the start, as after a dot, a local character must come
  for (; *p != '\0' && !IsStop(*p); name += *p++) {
    if (*p == '.') {
      if (afterDot) return kSyntaxError;
      afterDot = true;
    } else if (RFC821SYNTAX::IsLocalChar(static_cast<uint8_t>(*p))) {
      afterDot = false;
    } else {
      return kSyntaxError;
    }
  }
  if (afterDot) {
    // A trailing dot: the cursor goes back onto it.
    --p;
    return kSyntaxError;
  }
  return kCopied;
}
