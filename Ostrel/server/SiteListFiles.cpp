// The classified-domains and header-rules files of the DB folder (see SiteListFiles.h).
#include "Ostrel/server/SiteListFiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "DomainNameArchive.h"
#include "FileSync.h"
#include "TraceLog.h"
#include "Ostrel/delivery/MailHeaderRules.h"

namespace {

constexpr size_t kDomainPiece = 1022;  // characters per piece of a classified-domains line
constexpr size_t kRulePiece = 2046;    // 16-bit characters per piece of a rules line

// The whole file into bytes; false when it cannot be opened or read.
bool ReadBytes(const std::string& path, std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
  const bool read = !std::ferror(f);
  std::fclose(f);
  return read;
}

// The decimal number at the start of a text after leading blanks, with an optional sign; 0 when none.
template <class Char>
int32_t LeadingNumber(const Char* p, const Char* end) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  int64_t value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

template <class Char>
bool IsSpaceChar(Char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Trims trailing white space of [begin, end) and answers the new end.
template <class Char>
const Char* TrimEnd(const Char* begin, const Char* end) {
  while (end > begin && IsSpaceChar(end[-1])) --end;
  return end;
}

template <class Char>
const Char* SkipSpace(const Char* p, const Char* end) {
  while (p < end && IsSpaceChar(*p)) ++p;
  return p;
}

// Splits a text into the pieces a line reader with a buffer of `piece` characters gives: each ends
// after a line feed or when `piece` characters were read.
template <class Char, class Fn>
void ForEachPiece(const std::basic_string<Char>& text, size_t piece, Fn&& fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && end - start < piece) {
      if (text[end++] == Char('\n')) break;
    }
    fn(text.data() + start, text.data() + end);
    start = end;
  }
}

}  // namespace

int SiteListFiles::LoadClassifiedDomains(const std::string& folder, DomainNameArchive& archive) {
  RemoveLeftovers(folder + kClassifiedDomainsFile);
  std::string text;
  if (!ReadBytes(folder + kClassifiedDomainsFile, text)) return -1;
  AutoWriteLock hold(archive);
  archive.RemoveAll();
  ForEachPiece(text, kDomainPiece, [&archive](const char* begin, const char* end) {
    end = TrimEnd(begin, end);
    if (SkipSpace(begin, end) == end) return;
    const char* comma = static_cast<const char*>(std::memchr(begin, ',', size_t(end - begin)));
    if (!comma) return;
    const int32_t value = LeadingNumber(begin, comma);
    const char* domain = SkipSpace(comma + 1, end);
    if (domain == end) return;
    archive.Add(std::string(domain, end).c_str(), uint32_t(value));
  });
  return 0;
}

int SiteListFiles::SaveClassifiedDomains(const std::string& folder, DomainNameArchive& archive) {
  std::string text;
  {
    AutoReadLock hold(archive);
    archive.ForEach(
        [](const char* name, uint32_t value, void* context) {
          std::string& out = *static_cast<std::string*>(context);
          out += std::to_string(int32_t(value));
          out += ',';
          out += name;
          out += "\r\n";
          return 1;  // go on
        },
        &text);
  }
  return Save(folder + kClassifiedDomainsFile, text);
}

int SiteListFiles::LoadHeaderRules(const std::string& folder, MailHeaderRules& rules) {
  RemoveLeftovers(folder + kHeaderRulesFile);
  std::string bytes;
  if (!ReadBytes(folder + kHeaderRulesFile, bytes)) return -1;
  std::u16string text;
  text.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(char16_t(uint8_t(bytes[i]) | uint16_t(uint8_t(bytes[i + 1])) << 8));
  AutoWriteLock hold(rules);
  rules.Clear();
  int result = 0;
  ForEachPiece(text, kRulePiece, [&](const char16_t* begin, const char16_t* end) {
    end = TrimEnd(begin, end);
    if (SkipSpace(begin, end) == end) return;
    const char16_t* comma = begin;
    while (comma < end && *comma != u',') ++comma;
    if (comma == end) return;
    const int32_t selector = LeadingNumber(begin, comma);
    const char16_t* pattern = SkipSpace(comma + 1, end);
    if (rules.AddRule(selector, std::u16string(pattern, end)) != 0) result = -1;
  });
  return result;
}

int SiteListFiles::SaveHeaderRules(const std::string& folder, const std::vector<HeaderRule>& rules) {
  std::string bytes;
  auto put = [&bytes](char16_t c) {
    bytes.push_back(char(c & 0xFF));
    bytes.push_back(char(c >> 8));
  };
  for (const HeaderRule& rule : rules) {
    for (char c : std::to_string(rule.selector)) put(char16_t(c));
    put(u',');
    for (char16_t c : rule.pattern) put(c);
    put(u'\r');
    put(u'\n');
  }
  return Save(folder + kHeaderRulesFile, bytes);
}

void SiteListFiles::RemoveLeftovers(const std::string& path) {
  if (const int removed = RemoveReplaceFileLeftovers(path); removed > 0)
    TraceLog(TRACE_CORE, TRACE_INFO, "Removed %d unfinished new file%s of %s, left by a save that was cut short",
             removed, removed == 1 ? "" : "s", path.c_str());
}

int SiteListFiles::Save(const std::string& path, const std::string& bytes) {
  ReplaceFileOptions options;
  // A file keeps the permissions it has; a new one gets those of the process's new files.
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) options.mode = st.st_mode & 07777;
  if (ReplaceFile(path, bytes, options) == 0) return 0;
  TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot write %s (%s)", path.c_str(), std::strerror(errno));
  return -1;
}
