// The SMTP command table and the lookup of a command line's verb.
#include "Ostrel/server/SMTPCommand.h"

#include <strings.h>

#include <cstring>

namespace {
// HELO, EHLO and MAIL are allowed in the start and greeted states: bits 0 and 1 give 0x03.
constexpr uint8_t kBeforeMail = SMTPStateBit(kSMTPStart) | SMTPStateBit(kSMTPGreeted);
// RCPT is allowed once a sender is known, in states 2 and 3, which gives 0x0C.
constexpr uint8_t kInMail = SMTPStateBit(kSMTPHaveSender) | SMTPStateBit(kSMTPHaveRecipient);

// Only space and tab end the verb, so a CR or LF left on the line counts as part of it.
bool IsBlankChar(char c) { return c == ' ' || c == '\t'; }
// White space before the verb: blanks and the other control spaces.
bool IsSpaceChar(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

const SMTPCommandEntry SMTPCommandTable[kSMTPCommandCount] = {
    {"HELO", kSMTPHelo, kBeforeMail},
    {"EHLO", kSMTPEhlo, kBeforeMail},
    {"MAIL", kSMTPMail, kBeforeMail},
    {"RCPT", kSMTPRcpt, kInMail},
    {"DATA", kSMTPData, SMTPStateBit(kSMTPHaveRecipient)},
    {"RSET", kSMTPRset, kSMTPAnyState},
    {"VRFY", kSMTPVrfy, kSMTPAnyState},
    {"HELP", kSMTPHelp, kSMTPAnyState},
    {"NOOP", kSMTPNoop, kSMTPAnyState},
    {"QUIT", kSMTPQuit, kSMTPAnyState},
    {"AUTH", kSMTPAuth, kSMTPAnyState},
};

const SMTPCommandEntry* FindSMTPCommand(const char* line, int* number, const char** args) {
  // Both outputs are set first, so every early return leaves defined values.
  if (args) *args = "";
  *number = kSMTPBlank;
  if (!line) return nullptr;
  const char* p = line;
  while (IsSpaceChar(*p)) ++p;
  const char* begin = p;
  while (*p && !IsBlankChar(*p)) ++p;
  const size_t length = size_t(p - begin);
  // A line of white space only ends here, giving kSMTPBlank and null.
  if (length == 0) return nullptr;
  while (IsBlankChar(*p)) ++p;
  // The arguments are set before the verb is checked, so an unknown verb still hands back its
  // argument text.
  if (args) *args = p;
  *number = kSMTPUnknown;
  if (length > kSMTPMaxVerb) return nullptr;
  for (const SMTPCommandEntry& entry : SMTPCommandTable) {
    // The lengths are compared first so that strncasecmp cannot match a prefix: "HELOX" has length
    // 5 and never matches HELO. For "mail FROM:<a@b>", length 4 matches MAIL, number is 1 and args
    // is "FROM:<a@b>".
    if (std::strlen(entry.verb) == length && strncasecmp(entry.verb, begin, length) == 0) {
      *number = entry.number;
      return &entry;
    }
  }
  return nullptr;
}
