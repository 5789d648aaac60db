// The SMTP command table and the parsing of a command line's verb: verbs in any case after any
// blanks, the argument after the verb's blanks, unknown and blank lines, and the states each verb
// is in sequence in (lines refused whole: tests/base/socket_wire_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "Ostrel/server/SMTPCommand.h"

namespace {

TEST(SmtpCommand, VerbAndArgument) {
  struct Case {
    std::string line;
    int number;
    std::string args;
  };
  const Case cases[] = {
      {"HELO client.example", kSMTPHelo, "client.example"},
      {"ehlo x", kSMTPEhlo, "x"},
      {"  \tMail   FROM:<a@b>", kSMTPMail, "FROM:<a@b>"},
      {"RCPT\tTO:<a@b>  ", kSMTPRcpt, "TO:<a@b>  "},
      {"data", kSMTPData, ""},
      {"rset", kSMTPRset, ""},
      {"VRFY bob", kSMTPVrfy, "bob"},
      {"HELP", kSMTPHelp, ""},
      {"NOOP", kSMTPNoop, ""},
      {"QUIT now", kSMTPQuit, "now"},
      {"AUTH LOGIN", kSMTPAuth, "LOGIN"},
      {"MAILX FROM:<a@b>", kSMTPUnknown, "FROM:<a@b>"},
      {"MAI", kSMTPUnknown, ""},
      {std::string(50, 'A'), kSMTPUnknown, ""},
      {"", kSMTPBlank, ""},
      {" \t \v", kSMTPBlank, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int number = 99;
    const char* args = nullptr;
    const SMTPCommandEntry* entry = FindSMTPCommand(c.line.c_str(), &number, &args);
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(std::string(args), c.args);
    EXPECT_EQ(entry != nullptr, c.number >= 0);
    if (entry) {
      EXPECT_EQ(entry->number, c.number);
    }
  }
}

TEST(SmtpCommand, StatesEachVerbIsInSequenceIn) {
  auto states = [](const char* verb) {
    int number = 0;
    const SMTPCommandEntry* entry = FindSMTPCommand(verb, &number, nullptr);
    return entry ? entry->states : 0;
  };
  const uint8_t beforeMail = SMTPStateBit(kSMTPStart) | SMTPStateBit(kSMTPGreeted);
  EXPECT_EQ(states("HELO"), beforeMail);
  EXPECT_EQ(states("EHLO"), beforeMail);
  EXPECT_EQ(states("MAIL"), beforeMail);  // MAIL needs no HELO before it
  EXPECT_EQ(states("RCPT"), SMTPStateBit(kSMTPHaveSender) | SMTPStateBit(kSMTPHaveRecipient));
  EXPECT_EQ(states("DATA"), SMTPStateBit(kSMTPHaveRecipient));
  for (const char* any : {"RSET", "VRFY", "HELP", "NOOP", "QUIT", "AUTH"}) EXPECT_EQ(states(any), kSMTPAnyState) << any;
}

}  // namespace
