// MIMECodecs: the small codecs of the mail code: hexadecimal, the quoted-printable form, encoded-word
// payload codecs (B and Q), the part-body Base64 decoder, and header-text trimming and unquoting.
// Every function reports malformed input through its result (-1 or 255) and never throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// "0"-"9", "A"-"F", "a"-"f" -> 0..15, anything else 255.
uint8_t HexValue(int c);
// 0..15 -> "0"-"9", "A"-"F"; other values 255.
int HexDigit(int value);

// "=XX" becomes the byte XX; any other "=" stays with the two bytes after it; a "=" among the last two
// bytes stays. Returns the number of bytes written to out (out is replaced).
int QuotedPrintableDecode(std::string_view text, std::string& out);
// Every byte >= 0x80 and every "=" becomes "=XX" (upper-case digits); nothing else changes.
int QuotedPrintableEncode(std::string_view text, std::string& out);

// False for 0x00..0x20 and ( ) , . / : ; < = > ? @ [ ].
bool IsTokenChar(int c);

// When the whole text is one encoded word ("=?charset?B|Q?payload?="), replaces it by its decoded
// bytes and returns their count; -1 when it is not an encoded word.
int DecodeEncodedWordInPlace(std::string& text);

// Removes bytes of value 0x20 and below at both ends.
void TrimSpaces(std::string& text);
// Removes every CR and LF.
void RemoveLineBreaks(std::string& text);
// Removes one pair of surrounding double quotes; \" becomes " and \\ becomes \.
void UnquoteString(std::string& text);

// The payload codecs of encoded words.
class BQCodedcBase {
 public:
  virtual ~BQCodedcBase() = default;
  // Number of leading characters of the text that the codec accepts.
  virtual size_t CountValid(std::string_view text) const;
  // Decodes a payload into bytes (out replaced); the byte count or -1.
  virtual int Decode(std::string_view payload, std::string& out) const = 0;
  virtual bool IsValidChar(int c) const = 0;
};

class BASE64Codec : public BQCodedcBase {
 public:
  int Decode(std::string_view payload, std::string& out) const override;
  bool IsValidChar(int c) const override;
};

// "Q" encoding: "_" is a space, "=XX" a byte; accepts printable ASCII except "?".
class QCodec : public BQCodedcBase {
 public:
  int Decode(std::string_view payload, std::string& out) const override;
  bool IsValidChar(int c) const override;
};

// Decoder of a part's Base64 body: characters outside the alphabet (line breaks...) are skipped.
class MIMEPart_Base64 : public BASE64Codec {
 public:
  // Decodes the text and hands the bytes to sink(const char* data, size_t n) -> bool (false stops).
  // Returns the number of bytes produced, or -1 when the sink refused them.
  template <class Sink>
  long long DecodeToStream(std::string_view text, Sink&& sink) const {
    char quad[4];
    int have = 0;
    long long total = 0;
    uint8_t out[3];
    for (char c : text) {
      if (!IsValidChar(static_cast<unsigned char>(c))) continue;
      quad[have++] = c;
      if (have == 4) {
        int n = DecodeQuad(quad, out);
        if (n > 0 && !sink(reinterpret_cast<const char*>(out), static_cast<size_t>(n))) return -1;
        total += n;
        have = 0;
      }
    }
    if (have > 0) {
      while (have < 4) quad[have++] = '=';
      int n = DecodeQuad(quad, out);
      if (n > 0 && !sink(reinterpret_cast<const char*>(out), static_cast<size_t>(n))) return -1;
      total += n;
    }
    return total;
  }
  // Four characters -> (non-"=" characters x 3) / 4 bytes.
  int DecodeQuad(const char quad[4], uint8_t out[3]) const;
};
