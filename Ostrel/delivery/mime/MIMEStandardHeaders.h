// MIMEStandardHeaders: the five decoded (UTF-16) header texts of a message, each with the offset of its
// field's colon from the message's begin (-1 when the field is missing). Filled by the MIME parser, read
// by the header rules, the SMTP session's header checks and the mailing lists.
#pragma once
#include <string>

struct MIMEStandardHeaders {
  std::u16string Subject;
  std::u16string From;
  std::u16string ReplyTo;
  std::u16string To;
  std::u16string CC;
  long SubjectOffset = -1;
  long FromOffset = -1;
  long ReplyToOffset = -1;
  long ToOffset = -1;
  long CCOffset = -1;

  void Clear() { *this = MIMEStandardHeaders(); }
};
