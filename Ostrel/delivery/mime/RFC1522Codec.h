// RFC1522Codec: decodes header values holding RFC 1522 encoded words ("=?charset?B|Q?payload?=") into
// UTF-16 text through iconv. Plain runs are converted from the current charset (the default charset
// when none is set); bytes that the charset cannot convert are decoded as UTF-8 where they form a valid
// sequence and as Latin-1 otherwise, so no text of a header is ever dropped.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

class RFC1522Codec {
 public:
  RFC1522Codec();
  virtual ~RFC1522Codec() = default;

  virtual void SetDefaultCharset(std::string_view charset);
  // Makes the charset current (the same operation as MIMEPart::SetCharset).
  virtual void SetCharset(std::string_view charset);
  // The current charset, when one is set.
  virtual bool GetCharset(std::string& out) const;
  // Decodes a header value (line breaks already removed) into out (replaced). True unless a plain run
  // had to be converted with the default charset.
  virtual bool DecodeText(std::string_view value, std::u16string& out);
  // Converts bytes from the charset to UTF-16 and appends them to out; an unknown charset falls back
  // to the default charset, then to "us-ascii". The text ends at the first NUL.
  virtual void ToWide(std::string_view charset, std::string_view bytes, std::u16string& out) const;

  // The next encoded word of the text at or after from: [begin, end). False when there is none.
  static bool FindEncodedWord(std::string_view text, size_t from, size_t& begin, size_t& end);
  // Decodes one encoded word (as found by FindEncodedWord), makes its charset current and appends the
  // text to out. False when the word is malformed.
  bool DecodeWord(std::string_view word, std::u16string& out);

 private:
  std::string current_;
  bool hasCurrent_ = false;
  std::string default_;
};
