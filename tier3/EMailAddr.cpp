// Mail addresses: normal form, copies and comparisons, and the envelope path recogniser.
#include "EMailAddr.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "RFC821Syntax.h"
#include "TextUtil.h"
#include "WideText.h"

namespace {

// A part is kept when it is not blank, not longer than limit and holds no byte of 0x20 or below.
bool PartAcceptable(const char* part, size_t limit) {
  // n counts the bytes already checked, so a part of exactly limit bytes passes and one of limit+1
  // bytes fails.
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(part); *p; ++p, ++n) {
    if (*p <= 0x20 || n >= limit) return false;
  }
  // An empty part is refused.
  return n > 0;
}

// The caller owns the malloc'd copy and must free it; a failed allocation gives null.
char* DupRange(const char* begin, size_t length) {
  char* text = static_cast<char*>(std::malloc(length + 1));
  if (!text) return nullptr;
  std::memcpy(text, begin, length);
  text[length] = '\0';
  return text;
}

// The uint8_t argument keeps isspace in its defined range for bytes above 0x7F.
bool IsSpace(uint8_t c) { return std::isspace(c) != 0; }

}  // namespace

// Set copies both texts, so the constructor never takes ownership of the caller's strings.
EMailAddr::EMailAddr(const char* local, const char* host) { Set(local, host); }

EMailAddr::~EMailAddr() {
  std::free(m_local);
  std::free(m_host);
}

// Unlike Detach, Clear frees both parts; Detach only forgets them once another object owns them.
void EMailAddr::Clear() {
  std::free(m_local);
  std::free(m_host);
  m_local = m_host = nullptr;
}

void EMailAddr::Detach() { m_local = m_host = nullptr; }

// A blank or unacceptable local part empties the whole address, and a blank host becomes
// "localhost"; for example "Bob" with an empty host becomes "bob@localhost", and a host holding a
// space empties the address.
void EMailAddr::Normalize() {
  if (IsBlank(m_local) || !PartAcceptable(m_local, kMaxLocalPart)) {
    Clear();
    return;
  }
  LowerCaseInPlace(m_local);
  if (IsBlank(m_host)) {
    std::free(m_host);
    m_host = strdup("localhost");
    // If strdup fails the address is cleared rather than left without a host.
    if (!m_host) Clear();
    return;
  }
  if (!PartAcceptable(m_host, kMaxHost)) {
    Clear();
    return;
  }
  LowerCaseInPlace(m_host);
}

// Takes ownership of two malloc'd texts; the identity checks keep a re-attach of the current
// pointers from freeing them.
void EMailAddr::Attach(char* local, char* host) {
  if (local != m_local) std::free(m_local);
  if (host != m_host) std::free(m_host);
  m_local = local;
  m_host = host;
  Normalize();
}

// When either copy fails, both copies are freed and the address is cleared, so it never ends half
// set.
void EMailAddr::Set(const char* local, const char* host) {
  char* l = local ? strdup(local) : nullptr;
  char* h = host ? strdup(host) : nullptr;
  if ((local && !l) || (host && !h)) {
    std::free(l);
    std::free(h);
    Clear();
    return;
  }
  Attach(l, h);
}

bool EMailAddr::IsEmpty() const { return IsBlank(m_local); }

// Moves both texts to target, then Detaches so this object does not free them; a move to itself
// does nothing.
void EMailAddr::MoveTo(EMailAddr& target) {
  if (&target == this) return;
  target.Clear();
  target.m_local = m_local;
  target.m_host = m_host;
  Detach();
}

// Null parts compare as empty and the comparison ignores case, so "Bob@X" equals "bob@x".
bool EMailAddr::Equals(const EMailAddr& other) const {
  auto same = [](const char* a, const char* b) {
    return strcasecmp(a ? a : "", b ? b : "") == 0;
  };
  return same(m_local, other.m_local) && same(m_host, other.m_host);
}

std::u16string EMailAddr::ToWide() const {
  std::u16string out;
  // Both parts are needed: an address without a host gives an empty string, as ToString does.
  if (!m_local || !m_host) return out;
  AnsiToWideString(out, ToString().c_str());
  return out;
}

std::string EMailAddr::ToString() const {
  if (!m_local || !m_host) return std::string();
  return std::string(m_local) + "@" + m_host;
}

// One step of the recogniser for "<local@host>" or "<local@[d.d.d.d]>": 1 before '<', 2 after '<',
// 4 the local part, 5 spaces after it, 6 after '@', 7 at the start of a literal group, 8 a host
// name, 9 spaces after a host, 10 the closing '>', 11 to 13 the digits of a group, 14 spaces
// before ']', 15 after ']'; any other byte gives StateSyntaxError.
int EMailAddr::PathState(int state, uint8_t c) {
  const bool space = IsSpace(c);
  const bool digit = std::isdigit(c) != 0;
  const bool alnum = std::isalnum(c) != 0;
  switch (state) {
    case 1:
      if (c == ' ') return 1;
      if (c == '<') return 2;
      break;
    case 2:
      if (space) return 2;
      if (c == '@') return 3;
      if (c == '>') return 10;
      if (RFC821SYNTAX::IsPathChar(c)) return 4;
      break;
    case 3:
      // State 3 is reached only by an '@' right after '<', the start of a source route.
      return StateSourceRoute;
    case 4:
      if (RFC821SYNTAX::IsPathChar(c) || c == '.') return 4;
      if (space) return 5;
      if (c == '@') return 6;
      if (c == '>') return 10;
      break;
    case 5:
      if (space) return 5;
      if (c == '@') return 6;
      if (c == '>') return 10;
      break;
    case 6:
      if (space) return 6;
      if (c == '[') return 7;
      if (c == '>') return 10;
      if (alnum) return 8;
      break;
    case 7:
      if (space) return 7;
      if (digit) return 11;
      break;
    case 8:
      if (alnum || c == '-' || c == '.') return 8;
      if (space) return 9;
      if (c == '>') return 10;
      break;
    case 9:
    case 15:
      if (space) return 9;
      if (c == '>') return 10;
      break;
    case 11:
    case 12:
      // In 11 and 12 a digit moves to the next state, so a group holds at most three digits:
      // "[192" runs 7, 11, 12, 13, and a fourth digit in 13 is a syntax error.
      if (digit) return state + 1;
      [[fallthrough]];
    case 13:
      // A dot starts the next group at state 7.
      if (c == '.') return 7;
      if (c == ']') return 15;
      if (space) return 14;
      break;
    case 14:
      if (space) return 14;
      if (c == ']') return 15;
      break;
    default:
      break;
  }
  return StateSyntaxError;
}

int EMailAddr::ParsePath(const char* text) { return Parse(text, true); }

int EMailAddr::ParseAddress(const char* text) { return Parse(text, false); }

// Renders the address and parses it back as a bare address; it is well formed only when that parse
// succeeds and gives the same parts.
bool EMailAddr::IsWellFormed() const {
  if (IsEmpty() || IsBlank(m_host)) return false;
  EMailAddr parsed;
  return parsed.ParseAddress(ToString().c_str()) == PathOk && parsed.Equals(*this);
}

// Clears first, so every failure leaves the address empty. Path mode starts at state 1 and needs
// "<...>"; address mode starts at state 2 and refuses brackets. The parts are cut out by watching
// states 4 and 8 begin and end.
int EMailAddr::Parse(const char* text, bool path) {
  Clear();
  if (!text) return PathSyntaxError;
  int state = path ? 1 : 2;
  const char* localBegin = nullptr;
  const char* localEnd = nullptr;
  const char* hostBegin = nullptr;
  const char* hostEnd = nullptr;
  bool closed = false;
  const char* p = text;
  for (; *p; ++p) {
    const int next = PathState(state, uint8_t(*p));
    // An '@' right after '<' is reported as a source route without reading further.
    if (next == 3 || next == StateSourceRoute) return PathSourceRoute;
    if (next == StateSyntaxError) return PathSyntaxError;
    if (next == 4 && state != 4) localBegin = p;
    if (state == 4 && next != 4) localEnd = p;
    if (next == 7 && state == 6) hostBegin = p;
    if (next == 15) hostEnd = p + 1;
    if (next == 8 && state != 8) hostBegin = p;
    if (state == 8 && next != 8) hostEnd = p;
    if (next == 10) {
      if (!path) return PathSyntaxError;  // a bare address has no brackets
      // An empty path "<>" gives PathNull.
      if (state == 2) return PathNull;
      closed = true;
      break;
    }
    state = next;
  }
  if (path && !closed) return PathSyntaxError;
  if (!path) {
    // The end of the text ends the part in progress.
    if (state == 4) localEnd = p;
    if (state == 8) hostEnd = p;
    if (!localBegin || !localEnd || !hostBegin || !hostEnd) return PathSyntaxError;
    if (state != 8 && state != 9 && state != 15) return PathSyntaxError;
  }
  // A path may lack a host: "<bob>" leaves the host null.
  if (!localBegin || !localEnd) return PathSyntaxError;
  char* local = DupRange(localBegin, size_t(localEnd - localBegin));
  char* host = hostBegin && hostEnd ? DupRange(hostBegin, size_t(hostEnd - hostBegin)) : nullptr;
  if (!local || (hostBegin && hostEnd && !host)) {
    std::free(local);
    std::free(host);
    return PathSyntaxError;
  }
  Attach(local, host);  // no host: "localhost"
  // Normalize may have emptied the address, for a control byte or an overlong part, which counts
  // as a syntax error.
  if (IsEmpty() || IsBlank(m_host)) {
    Clear();
    return PathSyntaxError;
  }
  return PathOk;
}

// Takes ownership of both texts; when Normalize leaves the address empty the constructor throws
// the int 1.
MailSender::MailSender(char* local, char* host) {
  Attach(local, host);
  if (IsEmpty()) throw 1;
}

// Does the same as the constructor, but gives -1 for an empty address instead of throwing.
int MailSender::AttachGuarded(char* local, char* host) {
  Attach(local, host);
  return IsEmpty() ? -1 : 0;
}
