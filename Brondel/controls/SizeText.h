// Size texts of the console: the formatter ("512", "1.5K", "4.76837M"), the parser of what the
// administrator types ("512K", "1.5M", "2k"), and a field that keeps the exact value it shows so that
// a size the administrator did not touch comes back unchanged (the short text rounds).
#pragma once
#include <cstdint>
#include <string>

// Below 1024 the number; below 1048576 "%gK" of size / 1024; else "%gM" of size / 1048576.
std::string FormatSize(uint32_t size);

class ParseSizeString {
 public:
  enum Result { kParsed = 0, kBadCharacter = 1, kBadFraction = 2 };

  virtual ~ParseSizeString() = default;
  // Parses a size: digits with an optional fraction, then nothing, "K"/"k" (x1024) or "M"/"m"
  // (x1048576); characters after the unit are not examined. An empty text is 0.
  virtual int Parse(const char* text);
  virtual double Value() const { return m_value; }

 protected:
  virtual int ParseSize();
  virtual int ParseNumber(double& number);
  virtual int ParseFraction(double& fraction);
  virtual void ParseDecimals(double& fraction);
  virtual bool ParseInteger(double& number);
  virtual int ParseUnit(double& unit);
  virtual bool ParseDigit(int& digit);

  const char* m_pos = nullptr;
  double m_value = 0;
};

// A size shown in an edit: Show() gives the text for a value; Read() gives the value back, exactly
// as shown when the text is still the one shown, else parsed from the edited text.
class SizeField {
 public:
  std::string Show(uint32_t value);
  // 0 and the value, or the parser's result (1 or 2) for a text that does not parse.
  int Read(const std::string& text, uint32_t& value) const;

 private:
  std::string m_shown;
  uint32_t m_value = 0;
  bool m_hasValue = false;
};
