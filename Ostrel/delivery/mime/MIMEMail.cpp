// MIMEMail: reading the Subject and From of a message file.
#include "MIMEMail.h"

#include <exception>

#include "MappedFile.h"

int ReadSubjectAndFrom(const char* path, MIMEStandardHeaders& out) {
  // Cleared first, so every text is empty when -1 is returned.
  out.Clear();
  if (!path) return -1;
  MappedFile file;
  try {
    // Open reports failure by throwing, which becomes -1 here.
    file.Open(path);
  } catch (const std::exception&) {
    return -1;
  }
  const char* begin = reinterpret_cast<const char*>(file.Begin());
  // The parser reads the mapped bytes directly, so file must stay open until the texts are copied
  // below.
  MIMEMail<const char*> mail(begin, begin + file.Size());
  mail.FindHeaderEnd();
  mail.ExtractSubject();
  mail.ExtractFrom();
  out.Subject = mail.headers().Subject;
  out.SubjectOffset = mail.headers().SubjectOffset;
  out.From = mail.headers().From;
  out.FromOffset = mail.headers().FromOffset;
  return 0;
}
