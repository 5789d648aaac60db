// The classified-domains and header-rules files of the DB folder (see SiteListFiles.h).
#include "Ostrel/server/SiteListFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "DomainNameArchive.h"
#include "FileSync.h"
#include "TraceLog.h"
#include "WideText.h"
#include "Ostrel/delivery/MailHeaderRules.h"

namespace {

constexpr size_t kDomainPiece = 1022;  // characters per piece of a classified-domains line
constexpr size_t kRulePiece = 2046;    // 16-bit characters per piece of a rules line

// The whole file into bytes: 0, or the errno of the failed open or read (ENOENT: no such file).
int ReadBytes(const std::string& path, std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return errno ? errno : EIO;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
  const int error = std::ferror(f) ? (errno ? errno : EIO) : 0;
  std::fclose(f);
  return error;
}

// The number [begin, end) holds between blanks: an optional sign and decimal digits, within the
// 32-bit range; false for anything else.
template <class Char>
bool ParseNumber(const Char* p, const Char* end, int32_t& out) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  while (end > p && (end[-1] == ' ' || end[-1] == '\t')) --end;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  if (p == end) return false;
  int64_t value = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > int64_t(0x80000000)) return false;
  }
  if (negative) value = -value;
  if (value > 0x7FFFFFFF) return false;
  out = static_cast<int32_t>(value);
  return true;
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

// Walks a text line by line; each line is read in the pieces a line reader with a buffer of `piece`
// characters gives (each ends after a line feed or when `piece` characters were read).
// usePiece(begin, end, use) answers why a piece is not understood (empty when it is, or is blank): it
// is called on every piece of a line to check it (use false), and, only when every piece is
// understood, again on every piece to use it (use true). A line is used whole or not at all: one
// with a piece not understood goes to keepLine(its number from 1, its text without the line end, the
// first reason), and is written back as it stood.
template <class Char, class PieceFn, class LineFn>
void ForEachLine(const std::basic_string<Char>& text, size_t piece, PieceFn&& usePiece, LineFn&& keepLine) {
  size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    const size_t feed = text.find(Char('\n'), start);
    const size_t next = feed == std::basic_string<Char>::npos ? text.size() : feed + 1;
    std::string why;
    for (const bool use : {false, true}) {
      for (size_t p = start; p < next && why.empty(); p += piece)
        why = usePiece(text.data() + p, text.data() + std::min(p + piece, next), use);
      if (!why.empty()) break;
    }
    if (!why.empty()) {
      size_t stop = feed == std::basic_string<Char>::npos ? text.size() : feed;
      if (stop > start && text[stop - 1] == Char('\r')) --stop;
      keepLine(number, text.substr(start, stop - start), why);
    }
    start = next;
  }
}

// Says, in the trace and the system log, that a line is not used and stays in its file (a long line
// shown by its start).
void ReportKeptLine(const std::string& path, int number, const std::string& why, const std::string& line) {
  constexpr size_t kShown = 200;
  const std::string text = path + ", line " + std::to_string(number) + ", is not used (" + why +
                           ") and stays in the file as it is: " +
                           (line.size() > kShown ? line.substr(0, kShown) + "..." : line);
  TraceAndWarn(TRACE_WARNING, text);
}

}  // namespace

template <class Line>
bool SiteListFiles::ReadFailed(const std::string& path, Kept<Line>& kept) {
  const int error = errno;
  if (error == ENOENT) {
    // A file that could not be read and is now gone (its administrator took it away) is a missing
    // file: the list is used as it stands, and the file is written again at the next save.
    if (kept.unreadable) {
      const std::string text = path + " is no longer there: its list is used as it stands";
      TraceLog(TRACE_CORE, TRACE_INFO, "%s", text.c_str());
      WriteEventLog(true, ("Quorvex " + text).c_str());
    }
    kept = {};
    return false;
  }
  kept.unreadable = true;
  const std::string text = "Cannot read " + path + " (" + std::strerror(error) +
                           "): its list is not used until the file can be read (it is tried again every minute), "
                           "and the file stays as it is until the list is changed";
  if (text == kept.said) return false;
  kept.said = text;
  TraceAndWarn(TRACE_ERROR, text);
  return true;
}

template <class Line>
void SiteListFiles::ReadAgain(const std::string& path, Kept<Line>& kept) {
  if (!kept.said.empty()) {
    const std::string text = path + " is read again: its list is used";
    TraceLog(TRACE_CORE, TRACE_INFO, "%s", text.c_str());
    WriteEventLog(true, ("Quorvex " + text).c_str());
  }
  kept = {};
}

bool SiteListFiles::DomainsUnread() {
  std::lock_guard<std::mutex> keep(m_mutex);
  return m_domains.unreadable;
}

int SiteListFiles::LoadClassifiedDomains(const std::string& folder, DomainNameArchive& archive) {
  const std::string path = folder + kClassifiedDomainsFile;
  RemoveLeftovers(path);
  std::string text;
  std::lock_guard<std::mutex> keep(m_mutex);
  if (const int error = ReadBytes(path, text); error != 0) {
    errno = error;
    ReadFailed(path, m_domains);
    return -1;
  }
  ReadAgain(path, m_domains);
  AutoWriteLock hold(archive);
  archive.RemoveAll();
  ForEachLine(
      text, kDomainPiece,
      [&archive](const char* begin, const char* end, bool use) -> std::string {
        end = TrimEnd(begin, end);
        if (SkipSpace(begin, end) == end) return "";
        const char* comma = static_cast<const char*>(std::memchr(begin, ',', size_t(end - begin)));
        if (!comma) return "it has no comma";
        int32_t value = 0;
        if (!ParseNumber(begin, comma, value)) return "its class value is not a number";
        const char* domain = SkipSpace(comma + 1, end);
        if (domain == end) return "its domain is blank";
        const std::string name(domain, end);
        if (use ? !archive.Add(name.c_str(), uint32_t(value)) : archive.Find(name.c_str(), nullptr))
          return "its domain is listed before";
        return "";
      },
      [this, &path](int number, const std::string& line, const std::string& why) {
        ReportKeptLine(path, number, why, line);
        m_domains.lines.push_back(line);
      });
  return 0;
}

int SiteListFiles::SaveClassifiedDomains(const std::string& folder, DomainNameArchive& archive, bool change) {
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
  std::lock_guard<std::mutex> keep(m_mutex);
  if (m_domains.unreadable && !change) return 0;
  for (const std::string& line : m_domains.lines) text += line + "\r\n";
  if (Save(folder + kClassifiedDomainsFile, text) != 0) return -1;
  m_domains.unreadable = false;
  return 0;
}

int SiteListFiles::LoadHeaderRules(const std::string& folder, MailHeaderRules& rules) {
  const std::string path = folder + kHeaderRulesFile;
  RemoveLeftovers(path);
  std::string bytes;
  std::lock_guard<std::mutex> keep(m_mutex);
  if (const int error = ReadBytes(path, bytes); error != 0) {
    errno = error;
    const bool told = ReadFailed(path, m_rules);
    if (m_rules.unreadable) {
      // Rules that are not known cannot be passed: mail they would check waits until they are.
      rules.SetUnreadable("cannot read " + path + ": " + std::strerror(error));
      if (told)
        TraceAndWarn(TRACE_ERROR, "Mail that the header rules check is refused for now (451) until " + path +
                                      " can be read or the rules are changed");
    } else if (rules.Unreadable()) {
      rules.Replace(rules.Rules());  // known again: the rules as they stand
    }
    return -1;
  }
  ReadAgain(path, m_rules);
  std::u16string text;
  text.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(char16_t(uint8_t(bytes[i]) | uint16_t(uint8_t(bytes[i + 1])) << 8));
  // An odd number of bytes ends in half a character: the file cannot be read whole. The lines before
  // its last are read; the last, which the half character ends, is not used; and the start's save
  // leaves the file as it is (its last byte with it).
  std::u16string lastLine;
  const bool halfCharacter = bytes.size() % 2 != 0;
  if (halfCharacter) {
    const size_t feed = text.rfind(u'\n');
    const size_t cut = feed == std::u16string::npos ? 0 : feed + 1;
    lastLine = text.substr(cut);
    text.resize(cut);
  }
  std::vector<HeaderRule> loaded;
  int result = 0;
  auto keepLine = [this, &path](int number, const std::u16string& line, const std::string& why) {
    std::string shown;
    WideToAnsiString(shown, line.c_str());
    ReportKeptLine(path, number, why, shown);
    if (!line.empty()) m_rules.lines.push_back(line);
  };
  ForEachLine(
      text, kRulePiece,
      [&](const char16_t* begin, const char16_t* end, bool use) -> std::string {
        end = TrimEnd(begin, end);
        if (SkipSpace(begin, end) == end) return "";
        const char16_t* comma = begin;
        while (comma < end && *comma != u',') ++comma;
        if (comma == end) return "it has no comma";
        int32_t selector = 0;
        if (!ParseNumber(begin, comma, selector)) return "its field is not a number";
        const char16_t* pattern = SkipSpace(comma + 1, end);
        if (use) loaded.push_back({selector, std::u16string(pattern, end)});
        return "";
      },
      keepLine);
  // The rules read go in place of the old ones at once.
  if (rules.Replace(loaded) != 0) result = -1;
  if (halfCharacter) {
    m_rules.unreadable = true;
    keepLine(int(std::count(text.begin(), text.end(), u'\n')) + 1, lastLine,
             "it ends in half a character: the file holds an odd number of bytes, and is not written over until "
             "the list is changed");
  }
  return result;
}

int SiteListFiles::SaveHeaderRules(const std::string& folder, const std::vector<HeaderRule>& rules, bool change) {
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
  std::lock_guard<std::mutex> keep(m_mutex);
  if (m_rules.unreadable && !change) return 0;
  for (const std::u16string& line : m_rules.lines) {
    for (char16_t c : line) put(c);
    put(u'\r');
    put(u'\n');
  }
  if (Save(folder + kHeaderRulesFile, bytes) != 0) return -1;
  m_rules.unreadable = false;
  return 0;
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
