// PartNames (see PartNames.h).
#include "PartNames.h"

#include <cctype>
#include <map>

#include "MIMECodecs.h"
#include "RFC1522Codec.h"

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" to its byte; a '%' without two hex digits stays as it is.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (high >= 0 && low >= 0) {
      out.push_back(static_cast<char>(high << 4 | low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The parameters after the first ';' that is not inside a quoted string: (attribute, value) with
// blanks trimmed and a quoted value unquoted.
std::vector<std::pair<std::string, std::string>> Parameters(std::string value) {
  RemoveLineBreaks(value);
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> items;
  std::string item;
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted && c == '\\' && i + 1 < value.size()) {
      item.push_back(c);
      item.push_back(value[++i]);
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      items.push_back(std::move(item));
      item.clear();
      if (items.size() > kMaxPartParameters) break;
      continue;
    }
    item.push_back(c);
  }
  items.push_back(std::move(item));
  // The first item is the media type or the disposition.
  for (size_t i = 1; i < items.size(); ++i) {
    const size_t eq = items[i].find('=');
    if (eq == std::string::npos) continue;
    std::string attribute = items[i].substr(0, eq);
    std::string text = items[i].substr(eq + 1);
    TrimSpaces(attribute);
    TrimSpaces(text);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') UnquoteString(text);
    out.emplace_back(std::move(attribute), std::move(text));
  }
  return out;
}

// "charset'language'text" of an extended value: its charset and the text after the second quote;
// without the two quotes, the whole value with no charset.
void SplitExtended(const std::string& value, std::string& charset, std::string& text) {
  const size_t first = value.find('\'');
  const size_t second = first == std::string::npos ? std::string::npos : value.find('\'', first + 1);
  if (second == std::string::npos) {
    charset.clear();
    text = value;
    return;
  }
  charset = value.substr(0, first);
  text = value.substr(second + 1);
}

// A plain value with RFC 2047 encoded words. Unlike header text (RFC1522Codec::DecodeText, which keeps
// them), the blanks between two encoded words are dropped: a mail program saving the file joins them.
std::u16string DecodeWords(RFC1522Codec& codec, std::string_view value) {
  std::u16string text;
  size_t pos = 0;
  bool afterWord = false;
  for (size_t b, e; RFC1522Codec::FindEncodedWord(value, pos, b, e); pos = e) {
    const std::string_view gap = value.substr(pos, b - pos);
    if (!(afterWord && gap.find_first_not_of(" \t") == std::string_view::npos)) codec.ToWide("", gap, text);
    afterWord = codec.DecodeWord(value.substr(b, e - b), text);
    if (!afterWord) codec.ToWide("", value.substr(b, e - b), text);
  }
  codec.ToWide("", value.substr(pos), text);
  return text;
}

void AddName(std::u16string name, std::vector<std::u16string>& names) {
  if (!name.empty()) names.push_back(std::move(name));
}

}  // namespace

void CollectPartNames(std::string_view fieldValue, std::string_view attribute, std::vector<std::u16string>& names) {
  RFC1522Codec codec;
  // The continued forms, by their number: whether the piece is percent-encoded, and its text.
  std::map<unsigned long, std::pair<bool, std::string>> pieces;
  for (const auto& [name, value] : Parameters(std::string(fieldValue))) {
    if (name.size() < attribute.size() || !EqualNoCase(std::string_view(name).substr(0, attribute.size()), attribute))
      continue;
    const std::string_view rest = std::string_view(name).substr(attribute.size());
    if (rest.empty()) {  // name=value: RFC 2047 encoded words allowed
      AddName(DecodeWords(codec, value), names);
    } else if (rest == "*") {  // name*=charset'lang'%XX
      std::string charset, text;
      SplitExtended(value, charset, text);
      std::u16string wide;
      codec.ToWide(charset, PercentDecode(text), wide);
      AddName(std::move(wide), names);
    } else if (rest[0] == '*' && rest.size() > 1) {  // name*N= or name*N*=
      std::string_view number = rest.substr(1);
      const bool encoded = number.back() == '*';
      if (encoded) number.remove_suffix(1);
      if (number.empty() || number.size() > 9) continue;
      bool digits = true;
      for (char c : number) digits = digits && c >= '0' && c <= '9';
      if (!digits) continue;
      pieces.emplace(std::stoul(std::string(number)), std::make_pair(encoded, value));  // the first of a number
    }
  }
  if (pieces.empty()) return;
  std::string charset, bytes;
  for (const auto& [number, piece] : pieces) {
    const auto& [encoded, value] = piece;
    if (!encoded) {
      bytes += value;
      continue;
    }
    std::string text = value;
    if (number == pieces.begin()->first) SplitExtended(value, charset, text);
    bytes += PercentDecode(text);
  }
  std::u16string wide;
  codec.ToWide(charset, bytes, wide);
  AddName(std::move(wide), names);
}
