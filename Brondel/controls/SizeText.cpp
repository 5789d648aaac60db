// Size texts of the console (see the header).
#include "Brondel/controls/SizeText.h"

#include <cmath>
#include <cstdio>

std::string FormatSize(uint32_t size) {
  char buf[32];
  if (size < 1024) {
    // Below 1024 the exact number; above it %g keeps six significant digits, so 1536 shows as 1.5K
    // and 5000000 as 4.76837M.
    std::snprintf(buf, sizeof buf, "%u", size);
  } else if (size < 1048576) {
    std::snprintf(buf, sizeof buf, "%gK", size / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%gM", size / 1048576.0);
  }
  return buf;
}

int ParseSizeString::Parse(const char* text) {
  m_value = 0;
  // A null text is read as empty, which parses to 0.
  m_pos = text ? text : "";
  return ParseSize();
}

int ParseSizeString::ParseSize() {
  if (*m_pos == '\0') return kParsed;
  double number = 0;
  // Each step returns the first failure code, so the value stays 0 on any error.
  if (int rc = ParseNumber(number); rc != kParsed) return rc;
  double unit = 1;
  if (int rc = ParseUnit(unit); rc != kParsed) return rc;
  m_value = number * unit;
  return kParsed;
}

int ParseSizeString::ParseNumber(double& number) {
  number = 0;
  const bool integer = ParseInteger(number);
  double fraction = 0;
  const int rc = ParseFraction(fraction);
  if (rc == kBadFraction) return rc;
  // A number needs digits before or after the point: ".5" is 0.5 and "5" is 5, "x" fails as
  // kBadCharacter, and "5." fails as kBadFraction.
  if (!integer && rc != kParsed) return kBadCharacter;
  number += fraction;
  return kParsed;
}

// kParsed with a fraction, kBadCharacter when no '.' follows, kBadFraction for a '.' without digits.
int ParseSizeString::ParseFraction(double& fraction) {
  fraction = 0;
  if (*m_pos != '.') return kBadCharacter;
  ++m_pos;
  int digit = 0;
  const char* start = m_pos;
  if (!ParseDigit(digit)) return kBadFraction;
  // The digit just checked is given back so ParseDecimals reads it with weight 0.1.
  m_pos = start;
  ParseDecimals(fraction);
  return kParsed;
}

void ParseSizeString::ParseDecimals(double& fraction) {
  double weight = 0.1;
  int digit = 0;
  while (ParseDigit(digit)) {
    fraction += digit * weight;
    weight /= 10;
  }
}

bool ParseSizeString::ParseInteger(double& number) {
  int digit = 0;
  bool any = false;
  while (ParseDigit(digit)) {
    number = number * 10 + digit;
    any = true;
  }
  return any;
}

int ParseSizeString::ParseUnit(double& unit) {
  switch (*m_pos) {
    // Example: "5K" gives 5120 and "1.5M" gives 1572864.
    case '\0': unit = 1; return kParsed;
    case 'K':
    case 'k':
      unit = 1024;
      ++m_pos;
      return kParsed;
    case 'M':
    case 'm':
      unit = 1048576;
      ++m_pos;
      return kParsed;
    // Any other character after the number, as in "5x", fails.
    default: return kBadCharacter;
  }
}

bool ParseSizeString::ParseDigit(int& digit) {
  if (*m_pos < '0' || *m_pos > '9') return false;
  digit = *m_pos++ - '0';
  return true;
}

std::string SizeField::Show(uint32_t value) {
  m_value = value;
  m_hasValue = true;
  m_shown = FormatSize(value);
  return m_shown;
}

int SizeField::Read(const std::string& text, uint32_t& value) const {
  // An unchanged text returns the exact value: 5000000, shown as 4.76837M, would otherwise parse
  // back as 4999998.
  if (m_hasValue && text == m_shown) {
    value = m_value;
    return ParseSizeString::kParsed;
  }
  ParseSizeString parser;
  const int rc = parser.Parse(text.c_str());
  if (rc != ParseSizeString::kParsed) return rc;
  const double v = parser.Value();
  // Values at or above the 32-bit maximum become 0xFFFFFFFF, so "5000M" gives 4294967295; a
  // fraction is cut off, so "1.5" gives 1.
  value = v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
  return rc;
}
