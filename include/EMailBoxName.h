// EMailBoxName: reads the local part of a mailbox (an RFC 821 dot-string, or a quoted string with
// quoted pairs) from a text cursor into a copy of its own, up to the first of a set of stop
// characters or the end of the text. The copy is the local part as written: a quoted string keeps
// its quotes and its backslashes.
#pragma once
#include <string>
#include <string_view>

class EMailBoxName {
 public:
  // Results of Parse.
  enum Result : int {
    kCopied = 0,       // the local part is copied; the cursor is on its stop character or the end
    kSyntaxError = 1,  // a byte the local part may not hold there; the cursor is on it
    kEndOfText = 2,    // the text ends before a local part is complete; the cursor is on its end
    kEmpty = 4,        // a stop character comes first; the cursor is unchanged
  };

  // The stop characters in any order; they are kept sorted and looked up by binary search. Outside
  // a quoted string they end the local part; inside one they are text like any other.
  explicit EMailBoxName(std::string_view stops = {});
  virtual ~EMailBoxName() = default;

  // Reads the local part at *cursor. The copy is emptied first and holds the local part only after
  // kCopied. A missing cursor or text counts as the end of the text.
  virtual int Parse(const char** cursor);
  // The copy of the last local part read (empty unless the last Parse gave kCopied).
  const std::string& Name() const { return m_name; }
  bool IsStop(char c) const;

 private:
  int ParseQuoted(const char*& p, std::string& name) const;
  int ParseDotString(const char*& p, std::string& name) const;

  std::string m_stops;  // sorted, without repeats
  std::string m_name;
};
