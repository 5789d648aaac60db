// StringArray: the library's small owning arrays. StringArray holds malloc'ed texts, DWORDArray
// 32-bit values, DelimitToArray the tokens of one owned text split in place. Every array frees what
// it stores. Also SplitTokensInPlace, the in-place tokenizer DelimitToArray is built on.
#pragma once
#include <cstdint>

class BaseArray {
 public:
  BaseArray() = default;
  BaseArray(const BaseArray&) = delete;
  BaseArray& operator=(const BaseArray&) = delete;
  virtual ~BaseArray() = default;

  virtual void RemoveAll() { m_count = 0; }
  virtual void SetSize(uint32_t) { RemoveAll(); }
  virtual uint32_t GetCount() const { return m_count; }
  virtual uint32_t GetSize() const { return m_count; }

 protected:
  uint32_t m_count = 0;
};

class StringArray : public BaseArray {
 public:
  StringArray() = default;
  ~StringArray() override { RemoveAll(); }

  // Frees every text and the pointer array.
  void RemoveAll() override;
  // Empties the array and makes n empty (null) entries; nothing is allocated for 0.
  void SetSize(uint32_t n) override;
  // Frees the old text at index and takes the malloc'ed text over. When the index is not below the
  // count (or there is no array) nothing changes and false is returned: the caller keeps the text.
  virtual bool SetAt(uint32_t index, char* text);
  // The text at index; null beyond the count or for an empty entry.
  virtual const char* GetAt(uint32_t index) const;
  // Empties the array and adopts a malloc'ed array of count malloc'ed texts.
  virtual void Attach(uint32_t count, char** texts);
  // Sets the count alone (never beyond the entries the array holds).
  virtual void SetCount(uint32_t n);
  virtual char** GetData() const { return m_texts; }
  // Makes this array a copy of other (new heap copies of its texts); returns *this.
  virtual StringArray& CopyFrom(const StringArray& other);

 private:
  char** m_texts = nullptr;
  uint32_t m_capacity = 0;  // entries in m_texts; the count never exceeds it
};

class DWORDArray : public BaseArray {
 public:
  DWORDArray() = default;
  ~DWORDArray() override { RemoveAll(); }

  void RemoveAll() override;
  // Empties the array and makes n zero values.
  void SetSize(uint32_t n) override;
  // Ignored beyond the count.
  virtual void SetAt(uint32_t index, uint32_t value);
  // 0 beyond the count.
  virtual uint32_t GetAt(uint32_t index) const;

 private:
  uint32_t* m_values = nullptr;
};

class DelimitToArray : public BaseArray {
 public:
  DelimitToArray() = default;
  ~DelimitToArray() override { RemoveAll(); }

  // Frees the token array and the text.
  void RemoveAll() override;
  // Takes the malloc'ed text over and splits it at tab, LF, VT, FF, CR, space and comma; returns the
  // token count. Null is ignored (the array keeps what it held).
  virtual uint32_t Split(char* text);
  // The token at index; null beyond the count.
  virtual const char* GetAt(uint32_t index) const;

 private:
  char* m_text = nullptr;
  char** m_tokens = nullptr;
};

// Splits text in place: trailing white space is cut off, leading white space skipped, a NUL written
// over every delimiter, and the start of each token (a non-delimiter that follows a delimiter or the
// start) stored in a malloc'ed array given back in *tokens (the caller frees it, not the texts).
// Returns the token count; 0 and no array for a missing text or one of white space or delimiters only.
uint32_t SplitTokensInPlace(char* text, char*** tokens, uint32_t delimiterCount,
                            const char* delimiters);
