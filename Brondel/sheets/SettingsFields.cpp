// Helpers of the settings pages (see the header).
#include "Brondel/sheets/SettingsFields.h"

#include <cstdlib>
#include <cstring>

QString SettingText(const char* text) { return text ? QString::fromUtf8(text) : QString(); }

void StoreText(char*& field, const QString& text) {
  std::free(field);
  // Unlike StoreTextBlankRule, an empty text is stored as an empty string, not as absent.
  field = strdup(text.toUtf8().constData());
}

bool IsBlankText(const QString& text) {
  for (QChar c : text) {
    // Control characters count as blank as well as the space, so " \t" is blank.
    if (c.unicode() > ' ') return false;
  }
  return true;
}

void StoreTextBlankRule(char*& field, const QString& text) {
  if (IsBlankText(text)) {
    std::free(field);
    field = nullptr;
  } else {
    StoreText(field, text);
  }
}

bool FlagBit(int32_t flags, int bit) { return (uint32_t(flags) >> bit) & 1u; }

void SetFlagBit(int32_t& flags, int bit, bool on) {
  const uint32_t mask = 1u << bit;
  // The mask is applied in uint32_t, so bit 31 can be set or cleared without signed overflow.
  flags = int32_t(on ? uint32_t(flags) | mask : uint32_t(flags) & ~mask);
}

int32_t NumberOf(const QString& text) {
  const QByteArray bytes = text.trimmed().toLatin1();
  int64_t value = 0;
  int i = 0;
  bool negative = false;
  if (i < bytes.size() && (bytes[i] == '-' || bytes[i] == '+')) negative = bytes[i++] == '-';
  for (; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9'; ++i) {
    value = value * 10 + (bytes[i] - '0');
    // Clamping after each digit keeps the value from overflowing: "99999999999" gives 2147483647
    // and "-99999999999" gives -2147483647. Parsing stops at the first non-digit, so "12ab" gives
    // 12.
    if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
  }
  return int32_t(negative ? -value : value);
}
