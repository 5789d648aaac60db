// RFC1522Codec: encoded words in header values, converted to UTF-16 with iconv.
#include "RFC1522Codec.h"

#include <errno.h>
#include <iconv.h>

#include <cstdint>

#include "MIMECodecs.h"

namespace {

// Charset names come from the message: only plain names of a sane length reach iconv_open.
bool UsableCharsetName(std::string_view name) {
  // Accepts 1 to 64 bytes of printable ASCII other than '/'. Any control byte, space, DEL or byte
  // with the high bit set rejects the name, and OpenToUtf16 then reports failure without calling
  // iconv_open.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || static_cast<unsigned char>(c) >= 0x7F)
      return false;
  return true;
}

// A rejected name and a name iconv does not know both give iconv's error value, so ToWide treats
// them alike and tries its next charset. Naming little-endian UTF-16 explicitly means the output
// has no byte-order mark, and ToWide can join each byte pair low byte first.
iconv_t OpenToUtf16(std::string_view charset) {
  if (!UsableCharsetName(charset)) return reinterpret_cast<iconv_t>(-1);
  std::string name(charset);
  return iconv_open("UTF-16LE", name.c_str());
}

void AppendCodePoint(std::u16string& out, uint32_t cp) {
  // Code points above the BMP become a surrogate pair. For U+1F600, 0xF600 >> 10 gives the high
  // unit 0xD83D and 0xF600 & 0x3FF gives the low unit 0xDE00.
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// Length of a valid UTF-8 sequence at p (0 when there is none) and its code point.
size_t Utf8Sequence(const unsigned char* p, size_t n, uint32_t& cp) {
  unsigned char c = p[0];
  size_t len;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (p[i] & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are rejected. For example, C0 80 decodes
  // to 0, which is below the two-byte minimum 0x80, so it is not taken as UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Bytes that the declared charset could not convert: UTF-8 where valid, else one Latin-1 byte.
size_t DecodeUndeclared(const unsigned char* p, size_t n, std::u16string& out) {
  uint32_t cp;
  size_t len = Utf8Sequence(p, n, cp);
  // Without a valid sequence, the single byte is taken as Latin-1, whose values equal the first
  // 256 code points. Each call therefore consumes at least one byte, so the callers' loops always
  // advance.
  if (len == 0) {
    out.push_back(static_cast<char16_t>(p[0]));
    return 1;
  }
  AppendCodePoint(out, cp);
  return len;
}

}  // namespace

RFC1522Codec::RFC1522Codec() : default_("us-ascii") {}

void RFC1522Codec::SetDefaultCharset(std::string_view charset) { default_.assign(charset); }

void RFC1522Codec::SetCharset(std::string_view charset) {
  current_.assign(charset);
  hasCurrent_ = true;
}

bool RFC1522Codec::GetCharset(std::string& out) const {
  if (!hasCurrent_) return false;
  out = current_;
  return true;
}

void RFC1522Codec::ToWide(std::string_view charset, std::string_view bytes,
                          std::u16string& out) const {
  // Marks where this call's text begins, so the NUL cut at the end never shortens what out already
  // held.
  const size_t start = out.size();
  iconv_t cd = OpenToUtf16(charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) cd = OpenToUtf16(default_);
  if (cd == reinterpret_cast<iconv_t>(-1)) cd = OpenToUtf16("us-ascii");

  std::string input(bytes);
  // The appended NUL is converted like the rest, so the output always contains one. The final cut
  // then ends the text at the first NUL in bytes, or else at this one.
  input.push_back('\0');
  const unsigned char* base = reinterpret_cast<const unsigned char*>(input.data());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // With no converter at all, every byte goes through the UTF-8-or-Latin-1 decoding.
    for (size_t i = 0; i < input.size();) i += DecodeUndeclared(base + i, input.size() - i, out);
  } else {
    char* in = input.data();
    size_t inLeft = input.size();
    char buffer[4096];
    while (inLeft > 0) {
      char* outp = buffer;
      size_t outLeft = sizeof buffer;
      size_t r = iconv(cd, &in, &inLeft, &outp, &outLeft);
      // Each two bytes of buffer are one UTF-16LE unit, low byte first.
      for (char* q = buffer; q + 1 < outp; q += 2)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(q[0]) |
                                            static_cast<unsigned char>(q[1]) << 8));
      // On success, inLeft is zero and the loop ends. E2BIG only means the buffer filled, so the
      // loop drains it and calls iconv again from where it stopped.
      if (r != static_cast<size_t>(-1) || errno == E2BIG) continue;
      // EILSEQ or EINVAL: decode the offending bytes ourselves and go on after them.
      size_t used = DecodeUndeclared(reinterpret_cast<unsigned char*>(in), inLeft, out);
      in += used;
      inLeft -= used;
      // Resets the converter's shift state before conversion resumes after the bytes decoded by
      // hand.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
  }
  // The text ends at the first NUL (the terminating one at the latest).
  size_t nul = out.find(u'\0', start);
  if (nul != std::u16string::npos) out.resize(nul);
}

bool RFC1522Codec::FindEncodedWord(std::string_view text, size_t from, size_t& begin,
                                   size_t& end) {
  static const BASE64Codec b64;
  static const QCodec q;
  const size_t n = text.size();
  // Tries each "=?" in turn: a charset of at least one token character, then "?", an encoding
  // letter, "?", the payload characters that codec accepts, and "?=". A candidate that fails
  // resumes one byte after its "=?".
  for (size_t pos = from; pos + 1 < n;) {
    size_t at = text.find("=?", pos);
    if (at == std::string_view::npos) return false;
    size_t i = at + 2;
    while (i < n && IsTokenChar(static_cast<unsigned char>(text[i]))) ++i;
    if (i > at + 2 && i + 2 < n && text[i] == '?' && text[i + 2] == '?') {
      char enc = text[i + 1];
      const BQCodedcBase* codec = nullptr;
      if (enc == 'B' || enc == 'b') codec = &b64;
      if (enc == 'Q' || enc == 'q') codec = &q;
      if (codec) {
        size_t p = i + 3;
        p += codec->CountValid(text.substr(p));
        if (p + 1 < n && text[p] == '?' && text[p + 1] == '=') {
          begin = at;
          end = p + 2;
          return true;
        }
      }
    }
    pos = at + 1;
  }
  return false;
}

bool RFC1522Codec::DecodeWord(std::string_view word, std::u16string& out) {
  if (word.size() < 8 || word.substr(0, 2) != "=?") return false;
  size_t q1 = word.find('?', 2);
  if (q1 == std::string_view::npos || q1 + 3 > word.size() - 2 || word[q1 + 2] != '?')
    return false;
  std::string_view charset = word.substr(2, q1 - 2);
  // RFC 2231 adds a language after "*": the charset is what comes before it.
  size_t star = charset.find('*');
  // A charset that begins with '*' is left whole.
  if (star != std::string_view::npos && star > 0) charset = charset.substr(0, star);
  std::string_view payload = word.substr(q1 + 3, word.size() - 2 - (q1 + 3));
  std::string bytes;
  char enc = word[q1 + 1];
  int n;
  if (enc == 'B' || enc == 'b')
    n = BASE64Codec().Decode(payload, bytes);
  else if (enc == 'Q' || enc == 'q')
    n = QCodec().Decode(payload, bytes);
  else
    return false;
  if (n < 0) return false;
  // The word's charset becomes current even when iconv does not know it; ToWide then falls back.
  SetCharset(charset);
  ToWide(current_, bytes, out);
  return true;
}

bool RFC1522Codec::DecodeText(std::string_view value, std::u16string& out) {
  out.clear();
  bool ok = true;
  size_t pos = 0;
  for (;;) {
    size_t b = value.size(), e = value.size();
    bool found = FindEncodedWord(value, pos, b, e);
    if (b > pos) {
      // ok turns false only for a plain run converted before any charset was made current.
      // current_ persists across calls on the same codec, so a word decoded earlier decides the
      // charset of later plain runs.
      if (!hasCurrent_) ok = false;
      ToWide(hasCurrent_ ? current_ : default_, value.substr(pos, b - pos), out);
    }
    if (!found) break;
    // A malformed word is kept as plain text, converted from the current or default charset.
    if (!DecodeWord(value.substr(b, e - b), out))
      ToWide(hasCurrent_ ? current_ : default_, value.substr(b, e - b), out);
    pos = e;
  }
  return ok;
}
