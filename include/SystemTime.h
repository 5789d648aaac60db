// SYSTEMTIME: a broken-down time of eight 16-bit fields, always local time in this system, and the
// calls that read the current time into it (through Clock, so tests control it).
#pragma once
#include <cstdint>
#include <ctime>

struct SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;      // 1..12
  uint16_t wDayOfWeek;  // 0 = Sunday
  uint16_t wDay;        // 1..31
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};

// The current local time (the zone of TZ) as read from Clock::Now().
void GetLocalTime(SYSTEMTIME* out);
// The current time in UTC.
void GetSystemTime(SYSTEMTIME* out);
// Fills a SYSTEMTIME from a C-runtime broken-down time; milliseconds as given.
void SystemTimeFromTm(SYSTEMTIME* out, const struct tm& tm, uint16_t milliseconds);
