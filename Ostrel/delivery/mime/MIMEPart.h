// MIMEPart: one MIME entity over a byte range held in memory (a whole message file or one part of it):
// its header block, header lookups with the header expressions, encoded-word decoding of header values
// to UTF-16, the content headers, and the byte ranges of a multipart body's parts. The parser works in
// place and never copies a part; every scan stays inside [begin, end).
//
// The engine uses byte pointers (MIMEPart<const char*>), the console iterators of a byte string.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "MIMECodecs.h"
#include "MIMEHeaderRegexes.h"
#include "RFC1522Codec.h"

// Bounds that keep hostile messages from exhausting the parser and its callers.
constexpr int kMaxMIMEParts = 4096;  // parts recorded per split; SplitParts leaves the rest in the last part
constexpr int kMaxMIMEDepth = 32;    // multipart nesting that the walks over a message descend

// The fixed texts of the parser.
struct MIMEStringConstants {
  static constexpr std::string_view HeaderEnd = "\r\n\r\n";
  static constexpr std::string_view LineEnd = "\r\n";
  static constexpr std::string_view ClosingEnd = "--\r\n";
};

// The parsed content headers of an entity.
struct MIMEPartInfo {
  std::string mediaType;          // "type/subtype" as written
  std::string transferEncoding;
  std::string boundary;
  std::string charset;
  std::string name;               // Content-Type name= as written
  std::u16string nameW;           // ... decoded
  std::string disposition;
  std::string fileName;           // Content-Disposition filename= as written
  std::u16string fileNameW;       // ... decoded
};

template <class It>
class MIMEPart {
 public:
  MIMEPart(It begin, It end) : begin_(begin), end_(end), body_(end), pos_(begin) {}
  virtual ~MIMEPart() = default;

  // True when "\r\n\r\n" occurs; the body begins right after it. Otherwise the body is empty (it
  // begins at the end) and header lookups search the whole text.
  virtual bool FindHeaderEnd() {
    It at = Search(begin_, end_, MIMEStringConstants::HeaderEnd);
    if (at == end_) {
      body_ = end_;
      return false;
    }
    body_ = std::next(at, 4);
    return true;
  }

  // Content-Type, Content-Transfer-Encoding and Content-Disposition into info(); always true.
  virtual bool ParseContentHeaders() {
    std::string value;
    long offset;
    if (FindHeader(MIMEHeaderRegexes::Get(MIMEHeaderRegexes::ContentType), value, offset)) {
      TrimSpaces(value);
      ParseContentType(value);
    }
    if (FindHeader(MIMEHeaderRegexes::Get(MIMEHeaderRegexes::TransferEncoding), value, offset)) {
      TrimSpaces(value);
      UnquoteString(value);
      info_.transferEncoding = value;
    }
    if (FindHeader(MIMEHeaderRegexes::Get(MIMEHeaderRegexes::ContentDisposition), value, offset)) {
      TrimSpaces(value);
      ParseContentDisposition(value);
    }
    parsed_ = true;
    return true;
  }

  // Records the delimiter lines of a multipart body; returns PartCount(). A body that begins with its
  // first delimiter (no preamble) keeps that part, and a body without a closing delimiter keeps its
  // last part up to the end of the entity. At most kMaxMIMEParts parts are recorded: the rest stays in
  // the last part (ForEachPart walks them all).
  virtual int SplitParts() { return SplitWindow(LineStartSearchFrom(), nullptr); }

  // Calls fn(begin, end) for every part of a multipart body, however many: the body is split in
  // windows of at most kMaxMIMEParts parts, each going on from where the previous one stopped with the
  // same boundary, so the work stays linear in the body and the offsets held never pass one window.
  // Each part ends where the next one begins (the last at the closing delimiter, or at the end of the
  // entity without one): the parts are the same as one split without a bound would give. The number
  // of parts; afterwards PartCount and GetPartRange give the last window.
  template <class Fn>
  long long ForEachPart(Fn&& fn) {
    long long total = 0;
    for (It from = LineStartSearchFrom();;) {
      It stopped = end_;
      const int count = SplitWindow(from, &stopped);
      for (int i = 0; i < count; ++i) {
        It b, e;
        if (GetPartRange(i, b, e)) fn(b, e);
      }
      total += count;
      if (stopped == end_) return total;
      from = stopped;
    }
  }

  virtual int PartCount() const {
    return parts_.size() < 2 ? 0 : static_cast<int>(parts_.size()) - 1;
  }

  // [delimiter line of part i, delimiter line of part i + 1).
  virtual bool GetPartRange(int index, It& begin, It& end) const {
    if (index < 0 || index >= PartCount()) return false;
    begin = std::next(begin_, static_cast<std::ptrdiff_t>(parts_.at(index)));
    end = std::next(begin_, static_cast<std::ptrdiff_t>(parts_.at(index + 1)));
    return true;
  }

  // The part's default charset (used when an encoded word names none).
  virtual void SetCharset(std::string_view charset) { charset_.assign(charset); }

  // FindHeader, then DecodeHeader. False when the field is missing, or when exactly one of the raw
  // value and the decoded text is empty.
  virtual bool GetHeaderText(const boost::regex& expression, std::u16string& text,
                             RFC1522Codec* codec, long& offset) {
    std::string raw;
    text.clear();
    if (!FindHeader(expression, raw, offset)) return false;
    DecodeHeader(raw, text, codec);
    return raw.empty() == text.empty();
  }

  // Finds a field with the expression in the header block: its value (continuation lines included,
  // with their CR LF, without the field's last CR LF) and the offset of its colon from the entity's
  // begin. Not found: empty value, offset -1, false.
  virtual bool FindHeader(const boost::regex& expression, std::string& value, long& offset) {
    It fieldEnd;
    return FindHeaderFrom(begin_, expression, value, offset, fieldEnd);
  }

  // FindHeader for every field the expression finds, in the header's order (a field repeated is
  // found at each of its copies): visit(value, offset) for each. The number of fields found.
  template <class Visit>
  size_t ForEachHeader(const boost::regex& expression, Visit&& visit) {
    size_t count = 0;
    std::string value;
    long offset;
    for (It from = begin_, fieldEnd; FindHeaderFrom(from, expression, value, offset, fieldEnd);) {
      ++count;
      visit(value, offset);
      if (fieldEnd == from) break;
      from = fieldEnd;
    }
    return count;
  }

  // The n-th (from 1) delimiter line "\r\n--boundary" of the body: closing is set when "--" follows
  // (the search stops there); begin is the boundary text, end the end of the line.
  virtual bool FindBoundary(int n, bool& closing, It& begin, It& end) {
    closing = false;
    if (info_.boundary.empty() || n < 1) return false;
    const std::string line = "\r\n--" + info_.boundary;
    It from = LineStartSearchFrom();
    for (int found = 0;;) {
      It at = Search(from, end_, line);
      if (at == end_) return false;
      It after = std::next(at, static_cast<std::ptrdiff_t>(line.size()));
      bool isClosing = Follows(after, "--");
      bool isLine = Follows(PastBlanks(after), "\r\n");
      if (isClosing || isLine) {
        if (++found == n || isClosing) {
          if (found != n) return false;
          closing = isClosing;
          begin = std::next(at, 4);
          It lineEnd = Search(after, end_, MIMEStringConstants::LineEnd);
          end = lineEnd == end_ ? end_ : std::next(lineEnd, 2);
          return true;
        }
      }
      from = std::next(at, 2);
    }
  }

  // Media type and the boundary, charset and name parameters.
  virtual void ParseContentType(const std::string& value) {
    boost::match_results<std::string::const_iterator> m;
    if (!SafeRegexSearch(value.cbegin(), value.cend(), m,
                         MIMEHeaderRegexes::Get(MIMEHeaderRegexes::MediaType),
                         boost::match_continuous))
      return;
    info_.mediaType.assign(m[0].first, m[0].second);
    ForEachParameter(value, m[0].second, [this](const std::string& attr, std::string& val) {
      if (EqualNoCase(attr, "boundary")) {
        info_.boundary = val;
      } else if (EqualNoCase(attr, "charset")) {
        info_.charset = val;
      } else if (EqualNoCase(attr, "name")) {
        info_.name = val;
        DecodeHeader(val, info_.nameW, nullptr);
      }
    });
  }

  // Disposition token and the filename parameter.
  virtual void ParseContentDisposition(const std::string& value) {
    boost::match_results<std::string::const_iterator> m;
    if (!SafeRegexSearch(value.cbegin(), value.cend(), m,
                         MIMEHeaderRegexes::Get(MIMEHeaderRegexes::Token),
                         boost::match_continuous))
      return;
    info_.disposition.assign(m[0].first, m[0].second);
    boost::match_results<std::string::const_iterator> all;
    if (!SafeRegexSearch(value.cbegin(), value.cend(), all,
                         MIMEHeaderRegexes::Get(MIMEHeaderRegexes::DispositionParams),
                         boost::match_continuous))
      return;
    ForEachParameter(value, m[0].second, [this](const std::string& attr, std::string& val) {
      if (EqualNoCase(attr, "filename")) {
        info_.fileName = val;
        DecodeHeader(val, info_.fileNameW, nullptr);
      }
    });
  }

  // Removes CR and LF and decodes the value to UTF-16. Without a codec a new one is used, whose
  // default charset is the part's and whose charset is the charset parameter, else the part's; when
  // there is no charset parameter the last encoded word's charset becomes the part's afterwards.
  virtual bool DecodeHeader(const std::string& raw, std::u16string& text, RFC1522Codec* codec) {
    std::string value = raw;
    RemoveLineBreaks(value);
    RFC1522Codec own;
    if (!codec) {
      codec = &own;
      if (!charset_.empty()) own.SetDefaultCharset(charset_);
      if (!info_.charset.empty())
        own.SetCharset(info_.charset);
      else if (!charset_.empty())
        own.SetCharset(charset_);
    }
    bool ok = codec->DecodeText(value, text);
    if (info_.charset.empty()) {
      std::string last;
      if (codec->GetCharset(last)) charset_ = last;
    }
    return ok;
  }

  const MIMEPartInfo& info() const { return info_; }
  bool contentParsed() const { return parsed_; }
  It begin() const { return begin_; }
  It end() const { return end_; }
  It bodyBegin() const { return body_; }
  It position() const { return pos_; }
  void setPosition(It p) { pos_ = p; }
  const std::string& charset() const { return charset_; }

 protected:
  // FindHeader over the header block from `from` (a line start) on; fieldEnd is where the field found
  // ends (the start of the line after it).
  bool FindHeaderFrom(It from, const boost::regex& expression, std::string& value, long& offset,
                      It& fieldEnd) {
    value.clear();
    offset = -1;
    fieldEnd = from;
    boost::match_results<It> m;
    if (from == body_ || !SafeRegexSearch(from, body_, m, expression)) return false;
    It fieldBegin = m[0].first;
    // Walk to the field's end: continuation lines begin with a blank or a tab.
    fieldEnd = fieldBegin;
    It lastLineEnd = body_;
    for (It p = fieldBegin; p != body_;) {
      It cr = std::find(p, body_, '\r');
      if (cr == body_) {
        fieldEnd = body_;
        break;
      }
      It lf = std::next(cr);
      if (lf == body_) {
        fieldEnd = body_;
        break;
      }
      if (*lf != '\n') {
        p = lf;
        continue;
      }
      It next = std::next(lf);
      lastLineEnd = cr;
      fieldEnd = next;
      if (next == body_ || (*next != ' ' && *next != '\t')) break;
      p = next;
    }
    boost::match_results<It> name;
    if (!SafeRegexSearch(fieldBegin, fieldEnd, name, MIMEHeaderRegexes::Get(MIMEHeaderRegexes::FieldName),
                         boost::match_continuous))
      return false;
    It valueBegin = name[0].second;
    It valueEnd = fieldEnd;
    if (lastLineEnd != body_ && std::distance(valueBegin, lastLineEnd) >= 0 &&
        std::next(lastLineEnd, 2) == fieldEnd)
      valueEnd = lastLineEnd;
    value.assign(valueBegin, valueEnd);
    offset = static_cast<long>(std::distance(begin_, name[1].second));
    return true;
  }
  static It Search(It from, It to, std::string_view needle) {
    if (from == to) return to;
    return std::search(from, to, std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
  }
  bool Follows(It at, std::string_view text) const {
    for (char c : text) {
      if (at == end_ || *at != c) return false;
      ++at;
    }
    return true;
  }
  // Records up to kMaxMIMEParts delimiter lines found from `from` on. Without `stopped` the closing
  // delimiter ends the last part, which then holds any parts beyond the bound. With it, a split that
  // reaches the bound ends its last part at the next delimiter and sets `stopped` to where that
  // delimiter's search match begins (a next window starts there); otherwise `stopped` stays end_.
  int SplitWindow(It from, It* stopped) {
    parts_.clear();
    if (info_.boundary.empty() || body_ == end_) return 0;
    const std::string delimiter = "\r\n--" + info_.boundary;
    const std::string closing = "\r\n--" + info_.boundary + "--";
    int number = 0;
    for (;;) {
      It at = FindLine(from, delimiter, false);
      if (at == end_) break;
      if (number >= kMaxMIMEParts) {
        if (stopped) {
          *stopped = at;
          parts_[number] = static_cast<size_t>(std::distance(begin_, at)) + 2;
          return PartCount();
        }
        break;
      }
      parts_[number++] = static_cast<size_t>(std::distance(begin_, at)) + 2;
      from = std::next(at, 2);
    }
    if (number == 0) return 0;
    // Closing delimiter: "--boundary--" followed by a line end or by the end of the entity.
    It closeAt = end_;
    if (It at = FindLine(from, closing, true); at != end_) closeAt = std::next(at, 2);
    parts_[number] = static_cast<size_t>(std::distance(begin_, closeAt));
    return PartCount();
  }
  // The first match of text (a line end, then the line's start) from `from` on whose line goes on
  // with blanks only (the transport padding a delimiter line may carry) up to its line end, or up to
  // the entity's end when atEnd allows it: where the match begins, or end_.
  It FindLine(It from, const std::string& text, bool atEnd) const {
    for (;;) {
      It at = Search(from, end_, text);
      if (at == end_) return end_;
      It after = PastBlanks(std::next(at, static_cast<std::ptrdiff_t>(text.size())));
      if ((atEnd && after == end_) || Follows(after, "\r\n")) return at;
      from = std::next(at, 2);
    }
  }
  It PastBlanks(It at) const {
    while (at != end_ && (*at == ' ' || *at == '\t')) ++at;
    return at;
  }
  // Where delimiter searches start: two bytes before the body when those are the line end of the
  // header block's empty line, so that a first delimiter without preamble is found.
  It LineStartSearchFrom() const {
    if (body_ == end_ || std::distance(begin_, body_) < 2) return body_;
    It lineEnd = std::prev(body_, 2);
    return (*lineEnd == '\r' && *std::next(lineEnd) == '\n') ? lineEnd : body_;
  }
  static bool EqualNoCase(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
  }
  // The parameter list (expression 19) after from, taken apart with expression 18; attribute and
  // value trimmed, the value unquoted.
  template <class Fn>
  void ForEachParameter(const std::string& value, std::string::const_iterator from, Fn&& fn) {
    boost::match_results<std::string::const_iterator> list;
    if (!SafeRegexSearch(from, value.cend(), list,
                         MIMEHeaderRegexes::Get(MIMEHeaderRegexes::ParameterList),
                         boost::match_continuous))
      return;
    const boost::regex& param = MIMEHeaderRegexes::Get(MIMEHeaderRegexes::Parameter);
    auto p = list[0].first;
    const auto listEnd = list[0].second;
    boost::match_results<std::string::const_iterator> m;
    int count = 0;
    while (p != listEnd && count++ < kMaxMIMEParts && SafeRegexSearch(p, listEnd, m, param)) {
      std::string whole(m[0].first, m[0].second);
      size_t eq = whole.find('=');
      std::string attr = whole.substr(0, eq);
      std::string val(m[3].first, m[3].second);
      TrimSpaces(attr);
      TrimSpaces(val);
      UnquoteString(val);
      fn(attr, val);
      if (m[0].second == p) break;
      p = m[0].second;
    }
  }

  std::string charset_;
  MIMEPartInfo info_;
  It begin_, end_, body_, pos_;
  bool parsed_ = false;
  std::map<int, size_t> parts_;
};

// Calls visit(part, depth) for every leaf entity of a message: multiparts are split (every part, however
// many) and descended up to kMaxMIMEDepth levels; a multipart without parts, or one at the depth bound,
// counts as a leaf.
template <class It, class Visit>
void ForEachMIMELeaf(It begin, It end, Visit&& visit, int depth = 0) {
  MIMEPart<It> part(begin, end);
  part.FindHeaderEnd();
  part.ParseContentHeaders();
  const std::string& type = part.info().mediaType;
  bool multipart = type.size() >= 10 && std::equal(type.begin(), type.begin() + 10, "multipart/",
                                                   [](char a, char b) {
                                                     return std::tolower(static_cast<unsigned char>(a)) == b;
                                                   });
  if (multipart && depth < kMaxMIMEDepth &&
      part.ForEachPart([&](It b, It e) { ForEachMIMELeaf(b, e, visit, depth + 1); }) > 0)
    return;
  visit(part, depth);
}
