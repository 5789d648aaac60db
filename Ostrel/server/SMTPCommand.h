// SMTPCommand: the SMTP server's command table: each verb with its number and the dialogue states
// in which it may come, and the lookup of a command line's verb. Kept apart from the session so
// that parsing can be tested alone.
#pragma once
#include <cstddef>
#include <cstdint>

enum SMTPVerb : int {
  kSMTPHelo = 0,
  kSMTPMail = 1,
  kSMTPRcpt = 2,
  kSMTPData = 3,
  kSMTPRset = 4,
  kSMTPVrfy = 5,
  kSMTPHelp = 6,
  kSMTPNoop = 7,
  kSMTPQuit = 8,
  kSMTPEhlo = 12,
  kSMTPAuth = 13,
  // Results of FindSMTPCommand beyond the table's numbers.
  kSMTPUnknown = -1,
  kSMTPBlank = -2,
};

// Dialogue states of a session, and their bits in SMTPCommandEntry::states.
enum SMTPState : int { kSMTPStart = 0, kSMTPGreeted = 1, kSMTPHaveSender = 2, kSMTPHaveRecipient = 3 };
constexpr uint8_t SMTPStateBit(int state) { return static_cast<uint8_t>(1u << state); }
constexpr uint8_t kSMTPAnyState = 0x0F;

struct SMTPCommandEntry {
  const char* verb;
  int number;
  uint8_t states;  // the states in which the verb is in sequence; others get "503"
};
constexpr size_t kSMTPCommandCount = 11;
extern const SMTPCommandEntry SMTPCommandTable[kSMTPCommandCount];

// The longest verb looked up; a longer first word is an unknown command.
constexpr size_t kSMTPMaxVerb = 49;

// The entry of the line's verb (its first word, compared without regard to case), or null; number
// receives the verb's number, kSMTPUnknown or kSMTPBlank (a line of blanks only). args (when not
// null) receives the text after the verb and the blanks that follow it.
const SMTPCommandEntry* FindSMTPCommand(const char* line, int* number, const char** args);
