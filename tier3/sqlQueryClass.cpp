// Filter formatters: quoting of text values so that any text can stand in a filter expression.
#include "sqlQueryClass.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Collects output; counts everything, stores what fits.
struct Sink {
  char* buf;
  size_t cap;  // bytes available for characters (terminator excluded)
  size_t len = 0;
  void Put(char c) {
    if (len < cap) buf[len] = c;
    ++len;
  }
  void Put(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(s[i]);
  }
};

struct ArgReader {
  std::initializer_list<FilterArg> args;
  const FilterArg* next = args.begin();
  const FilterArg* Take() { return next != args.end() ? next++ : nullptr; }
};

void PutNumber(Sink& out, const FilterArg* a) {
  std::string digits;
  if (a && a->kind == FilterArg::Number)
    digits = std::to_string(a->number);
  else if (a && a->text)
    digits = a->text;
  out.Put(digits.data(), digits.size());
}

// The joining rule: open with the quote the text does not start needing; on meeting the quote in
// use, close, join with +, reopen with the other quote.
void PutJoined(Sink& out, const char* text, size_t width, bool pad) {
  size_t n = std::strlen(text);
  const char* firstQuote = std::strpbrk(text, "'\"");
  char quote = firstQuote && *firstQuote == '\'' ? '"' : '\'';
  out.Put(quote);
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == quote) {
      out.Put(quote);
      out.Put('+');
      quote = quote == '\'' ? '"' : '\'';
      out.Put(quote);
    }
    out.Put(text[i]);
  }
  if (pad)
    for (size_t i = n; i < width; ++i) out.Put(' ');
  out.Put(quote);
}

// One pass over the format. joined: sqlQueryClass's conversions (%s joined, %p); else FormatFilter's.
// Returns false when a %s text cannot be quoted (FormatFilter: both quote kinds).
bool Pass(Sink& out, const char* format, std::initializer_list<FilterArg> args, bool joined) {
  ArgReader reader{args};
  bool ok = true;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out.Put(*p);
      continue;
    }
    char c = p[1];
    if (c == 0) break;
    ++p;
    switch (c) {
      case 'd':
      case 'D':
        PutNumber(out, reader.Take());
        break;
      case 'l':
      case 'L':
        if (p[1] == 'd' || p[1] == 'D') {
          ++p;
          PutNumber(out, reader.Take());
        } else if (std::isalpha(static_cast<unsigned char>(p[1]))) {
          out.Put('%');
          out.Put(c);
          out.Put(p[1]);
          ++p;
        } else {
          out.Put('%');
          out.Put(c);
        }
        break;
      case 's': {
        const FilterArg* a = reader.Take();
        std::string number;
        const char* text = nullptr;
        if (a && a->kind == FilterArg::Text) {
          text = a->text;
        } else if (a) {
          number = std::to_string(a->number);
          text = number.c_str();
        }
        if (!text) break;
        if (joined) {
          PutJoined(out, text, 0, false);
          break;
        }
        bool single = std::strchr(text, '\'') != nullptr;
        bool dbl = std::strchr(text, '"') != nullptr;
        if (single && dbl) ok = false;
        char quote = single && !dbl ? '"' : '\'';
        out.Put(quote);
        out.Put(text, std::strlen(text));
        out.Put(quote);
        break;
      }
      case 'p':
      case 'P': {
        if (!joined) break;  // not a conversion of FormatFilter: nothing written, no value taken
        const FilterArg* a = reader.Take();
        const FilterArg* w = reader.Take();
        int64_t width = w && w->kind == FilterArg::Number ? w->number : 0;
        if (a && a->kind == FilterArg::Text && a->text)
          PutJoined(out, a->text, width > 0 ? static_cast<size_t>(width) : 0, true);
        break;
      }
      case '%':
        out.Put('%');
        break;
      default:
        break;  // nothing written, no value taken
    }
  }
  return ok;
}

}  // namespace

int FormatFilterV(char* buffer, size_t size, const char* format, std::initializer_list<FilterArg> args) {
  if (!buffer || !format || size == 0) return 0;
  Sink out{buffer, size - 1};
  bool ok = Pass(out, format, args, false);
  buffer[std::min(out.len, size - 1)] = 0;
  if (!ok || out.len >= size) return -1;
  return static_cast<int>(out.len);
}

sqlQueryClass::sqlQueryClass(size_t size) : m_size(size == 0 ? 1024 : size) {
  m_buffer = static_cast<char*>(std::calloc(m_size, 1));
  if (!m_buffer) m_size = 0;
}

sqlQueryClass::~sqlQueryClass() { std::free(m_buffer); }

size_t sqlQueryClass::VFormat(const char* format, std::initializer_list<FilterArg> args) {
  Sink out{m_buffer, m_size ? m_size - 1 : 0};
  if (format) Pass(out, format, args, true);
  if (m_size) m_buffer[std::min(out.len, m_size - 1)] = 0;
  return out.len;
}

const char* sqlQueryClass::FormatList(const char* format, std::initializer_list<FilterArg> args) {
  for (;;) {
    size_t needed = VFormat(format, args);
    if (needed + 1 <= m_size) return m_buffer;
    // Grow by the shortfall plus one byte and format again.
    size_t bigger = m_size + (needed + 1 - m_size) + 1;
    char* grown = static_cast<char*>(std::realloc(m_buffer, bigger));
    if (!grown) return m_buffer;  // the text stays cut short
    m_buffer = grown;
    m_size = bigger;
  }
}
