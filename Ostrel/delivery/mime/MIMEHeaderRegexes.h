// MIMEHeaderRegexes: the 23 header expressions of the mail code (Perl syntax, "^" at every line
// start), compiled once per process and then shared read-only by every thread.
#pragma once
#include <boost/regex.hpp>

class MIMEHeaderRegexes {
 public:
  enum Id {
    HeaderField = 1,        // name, colon, value line and continuation lines
    FieldName = 2,          // name, colon and blanks: the start of a field's value
    ValueLines = 3,         // a value line and its continuation lines
    From = 4,
    ReplyTo = 5,
    To = 6,
    CC = 7,
    Subject = 8,
    EncodedWord = 9,        // RFC 1522 encoded word
    QuotedMailbox = 10,     // quoted phrase and angle address
    PhraseMailbox = 11,     // plain phrase and angle address
    AngleAddress = 12,
    Address = 13,           // local part @ domain
    QuotedString = 14,
    Phrase = 15,            // phrase without angle brackets (case-sensitive)
    ContentType = 16,
    MediaType = 17,
    Parameter = 18,         // attribute = token or quoted string
    ParameterList = 19,     // any number of ; attribute = value
    TransferEncoding = 20,
    ContentDisposition = 21,
    DispositionParams = 22, // disposition token and its parameter list
    Token = 23,
    Count = 23
  };

  // The compiled expression n (1 to 23).
  static const boost::regex& Get(int n);
  // Compiles every expression now (process start); later calls are free.
  static void Init();
};

// Regex searches that never throw: an expression that runs into Boost's complexity limit counts as
// not matched.
template <class It>
bool SafeRegexSearch(It first, It last, boost::match_results<It>& m, const boost::regex& re,
                     boost::match_flag_type flags = boost::match_default) {
  try {
    return boost::regex_search(first, last, m, re, flags);
  } catch (const std::exception&) {
    return false;
  }
}
