// Filter formatters: FormatFilter (into a caller's buffer) and sqlQueryClass (a growing buffer).
// Conversions: %d %ld (%D %L) a signed decimal; %s a quoted text; %p a quoted text and a width
// (sqlQueryClass only: padded with blanks to the width); %% a percent sign; %l followed by another
// letter is copied as it stands; a percent sign before any other character writes nothing and
// takes no value. Values are typed (FilterArg), so a number and a text can never be confused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>

struct FilterArg {
  enum Kind { Number, Text } kind;
  int64_t number = 0;
  const char* text = nullptr;

  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  FilterArg(T v) : kind(Number), number(static_cast<int64_t>(v)) {}
  FilterArg(const char* t) : kind(Text), text(t) {}
  FilterArg(char* t) : kind(Text), text(t) {}
  FilterArg(const std::string& t) : kind(Text), text(t.c_str()) {}
  FilterArg(std::nullptr_t) : kind(Text), text(nullptr) {}
};

// Formats into buffer (size bytes with the terminator). A %s text goes between single quotes, or
// between double quotes when it holds a single quote. Returns the length written, or -1 for a text
// holding both quote kinds (the buffer is still filled) or a result that does not fit (cut short).
// A null buffer or format gives 0.
int FormatFilterV(char* buffer, size_t size, const char* format, std::initializer_list<FilterArg> args);
template <class... A>
int FormatFilter(char* buffer, size_t size, const char* format, A&&... args) {
  return FormatFilterV(buffer, size, format, {FilterArg(args)...});
}

class sqlQueryClass {
 public:
  explicit sqlQueryClass(size_t size = 1024);
  virtual ~sqlQueryClass();
  sqlQueryClass(const sqlQueryClass&) = delete;
  sqlQueryClass& operator=(const sqlQueryClass&) = delete;

  // Formats the whole text, growing the buffer until it fits; returns the text (owned here).
  template <class... A>
  const char* Format(const char* format, A&&... args) {
    return FormatList(format, {FilterArg(args)...});
  }
  const char* FormatList(const char* format, std::initializer_list<FilterArg> args);
  // One formatting pass into the present buffer: the length needed without the terminator.
  virtual size_t VFormat(const char* format, std::initializer_list<FilterArg> args);

  const char* Text() const { return m_buffer; }
  size_t Capacity() const { return m_size; }

 private:
  char* m_buffer = nullptr;
  size_t m_size = 0;
};
