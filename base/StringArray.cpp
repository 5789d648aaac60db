// StringArray, DWORDArray, DelimitToArray and SplitTokensInPlace (see StringArray.h).
#include "StringArray.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

// ---- StringArray ----

void StringArray::RemoveAll() {
  // Every slot up to the capacity is freed, not just up to the count, because SetCount can lower
  // the count while later slots still hold strings.
  if (m_texts) {
    for (uint32_t i = 0; i < m_capacity; ++i) std::free(m_texts[i]);
    std::free(m_texts);
  }
  m_texts = nullptr;
  m_capacity = 0;
  m_count = 0;
}

void StringArray::SetSize(uint32_t n) {
  RemoveAll();
  if (n == 0) return;
  // calloc leaves every slot null, which SetAt's free and RemoveAll rely on; if allocation fails
  // the array stays empty.
  m_texts = static_cast<char**>(std::calloc(n, sizeof(char*)));
  if (!m_texts) return;
  m_capacity = n;
  m_count = n;
}

// On success the array owns text and frees the previous string at that index; on false the caller
// still owns text.
bool StringArray::SetAt(uint32_t index, char* text) {
  if (!m_texts || index >= m_count) return false;
  std::free(m_texts[index]);
  m_texts[index] = text;
  return true;
}

const char* StringArray::GetAt(uint32_t index) const {
  if (!m_texts || index >= m_count) return nullptr;
  return m_texts[index];
}

// The array takes ownership of texts and of every string in it, releasing them with free; a null
// texts leaves the array empty.
void StringArray::Attach(uint32_t count, char** texts) {
  RemoveAll();
  if (!texts) return;
  m_texts = texts;
  m_capacity = count;
  m_count = count;
}

// The count is clamped to the capacity: with capacity 5, SetCount(9) gives 5. Strings beyond the
// count stay allocated until RemoveAll.
void StringArray::SetCount(uint32_t n) { m_count = n <= m_capacity ? n : m_capacity; }

StringArray& StringArray::CopyFrom(const StringArray& other) {
  // Copying into itself would free the source strings in SetSize before they were duplicated.
  if (&other == this) return *this;
  SetSize(other.GetCount());
  for (uint32_t i = 0; i < m_count; ++i) {
    const char* text = other.GetAt(i);
    // A failed strdup leaves that slot null without reporting it.
    m_texts[i] = text ? strdup(text) : nullptr;
  }
  return *this;
}

// ---- DWORDArray ----

void DWORDArray::RemoveAll() {
  std::free(m_values);
  m_values = nullptr;
  m_count = 0;
}

void DWORDArray::SetSize(uint32_t n) {
  RemoveAll();
  if (n == 0) return;
  // Values start at zero; if allocation fails the array stays empty.
  m_values = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
  if (m_values) m_count = n;
}

void DWORDArray::SetAt(uint32_t index, uint32_t value) {
  if (m_values && index < m_count) m_values[index] = value;
}

// An index out of range reads as 0, which cannot be told apart from a stored 0.
uint32_t DWORDArray::GetAt(uint32_t index) const {
  return m_values && index < m_count ? m_values[index] : 0;
}

// ---- DelimitToArray ----

namespace {
const char kDelimiters[] = "\t\n\v\f\r ,";  // ascending byte order
}

void DelimitToArray::RemoveAll() {
  std::free(m_tokens);
  std::free(m_text);
  m_tokens = nullptr;
  m_text = nullptr;
  m_count = 0;
}

uint32_t DelimitToArray::Split(char* text) {
  // A null text keeps the previous split; otherwise the object takes ownership of text, and the
  // tokens point into it until the next Split or RemoveAll.
  if (!text) return m_count;
  RemoveAll();
  m_text = text;
  // The length leaves out the string's terminator, so only the listed characters separate tokens.
  m_count = SplitTokensInPlace(m_text, &m_tokens, sizeof(kDelimiters) - 1, kDelimiters);
  return m_count;
}

const char* DelimitToArray::GetAt(uint32_t index) const {
  return m_tokens && index < m_count ? m_tokens[index] : nullptr;
}

// ---- SplitTokensInPlace ----

uint32_t SplitTokensInPlace(char* text, char*** tokens, uint32_t delimiterCount,
                            const char* delimiters) {
  // *tokens is cleared first so that every zero result comes with a null list.
  if (tokens) *tokens = nullptr;
  if (!text || !tokens) return 0;
  // The delimiter test is a table indexed by the unsigned byte value, so bytes above 127 are
  // looked up correctly.
  bool isDelimiter[256] = {};
  for (uint32_t i = 0; delimiters && i < delimiterCount; ++i)
    isDelimiter[static_cast<unsigned char>(delimiters[i])] = true;
  auto delim = [&](char c) { return isDelimiter[static_cast<unsigned char>(c)]; };
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };

  size_t end = std::strlen(text);
  while (end > 0 && space(text[end - 1])) --end;
  text[end] = '\0';
  char* start = text;
  while (*start && space(*start)) ++start;

  uint32_t count = 0;
  // The first pass counts token starts: a non-delimiter at the start or after a delimiter. With
  // comma and space as delimiters, "a,,b c" counts 3, because runs of delimiters make no empty
  // tokens.
  for (char* p = start; *p; ++p)
    if (!delim(*p) && (p == start || delim(p[-1]))) ++count;
  if (count == 0) return 0;

  char** list = static_cast<char**>(std::malloc(count * sizeof(char*)));
  if (!list) return 0;
  uint32_t n = 0;
  bool inToken = false;
  // The second pass overwrites each delimiter with NUL and records each token start, so it finds
  // the same tokens the first pass counted.
  for (char* p = start; *p; ++p) {
    if (delim(*p)) {
      *p = '\0';
      inToken = false;
    } else if (!inToken) {
      list[n++] = p;
      inToken = true;
    }
  }
  *tokens = list;
  return n;
}
