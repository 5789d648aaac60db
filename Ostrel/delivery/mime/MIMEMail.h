// MIMEMail: a whole message: a MIMEPart that also extracts its standard header texts (Subject, From,
// Reply-To, To, CC) decoded to UTF-16.
#pragma once
#include <string>
#include <vector>

#include "MIMEPart.h"
#include "MIMEStandardHeaders.h"

template <class It>
class MIMEMail : public MIMEPart<It> {
 public:
  MIMEMail(It begin, It end) : MIMEPart<It>(begin, end) {}

  // Subject, From, To, CC and Reply-To, in this order.
  virtual void ExtractHeaders() {
    ExtractSubject();
    ExtractFrom();
    ExtractTo();
    ExtractCC();
    ExtractReplyTo();
  }
  virtual bool ExtractSubject() {
    return Extract(MIMEHeaderRegexes::Subject, headers_.Subject, headers_.SubjectOffset);
  }
  virtual bool ExtractFrom() {
    return Extract(MIMEHeaderRegexes::From, headers_.From, headers_.FromOffset);
  }
  virtual bool ExtractReplyTo() {
    return Extract(MIMEHeaderRegexes::ReplyTo, headers_.ReplyTo, headers_.ReplyToOffset);
  }
  virtual bool ExtractTo() { return Extract(MIMEHeaderRegexes::To, headers_.To, headers_.ToOffset); }
  virtual bool ExtractCC() { return Extract(MIMEHeaderRegexes::CC, headers_.CC, headers_.CCOffset); }

  // Every copy of a standard field (expression 4 to 8), in the header's order, each decoded as the
  // Extract functions decode the first copy; empty when the message has no such field.
  std::vector<std::u16string> ExtractEveryCopy(int expression) {
    std::vector<std::u16string> copies;
    this->ForEachHeader(MIMEHeaderRegexes::Get(expression), [&](const std::string& raw, long) {
      std::u16string text;
      this->DecodeHeader(raw, text, nullptr);
      copies.push_back(std::move(text));
    });
    return copies;
  }

  const MIMEStandardHeaders& headers() const { return headers_; }
  MIMEStandardHeaders& headers() { return headers_; }

 private:
  bool Extract(int expression, std::u16string& text, long& offset) {
    return this->GetHeaderText(MIMEHeaderRegexes::Get(expression), text, nullptr, offset);
  }

  MIMEStandardHeaders headers_;
};

// Maps the message file read-only and decodes its Subject and From (with their field offsets) into out,
// without parsing the content headers; the other texts stay empty. 0 on success; -1 when the file cannot
// be read, and then every text is empty.
int ReadSubjectAndFrom(const char* path, MIMEStandardHeaders& out);
