// Reading the current time into a SYSTEMTIME, through Clock so tests control it.
#include "SystemTime.h"

#include <cstring>

#include "Clock.h"

// tm counts years from 1900 and months from 0, so both are shifted to the calendar numbers
// SYSTEMTIME holds.
void SystemTimeFromTm(SYSTEMTIME* out, const struct tm& tm, uint16_t milliseconds) {
  out->wYear = static_cast<uint16_t>(tm.tm_year + 1900);
  out->wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  out->wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  out->wDay = static_cast<uint16_t>(tm.tm_mday);
  out->wHour = static_cast<uint16_t>(tm.tm_hour);
  out->wMinute = static_cast<uint16_t>(tm.tm_min);
  out->wSecond = static_cast<uint16_t>(tm.tm_sec);
  out->wMilliseconds = milliseconds;
}

static void ReadNow(SYSTEMTIME* out, bool local) {
  struct timespec ts = Clock::NowSpec();
  time_t t = ts.tv_sec;
  struct tm tm;
  // Zeroed so the fields are defined even if the conversion fails.
  std::memset(&tm, 0, sizeof tm);
  if (local)
    localtime_r(&t, &tm);
  else
    gmtime_r(&t, &tm);
  // Nanoseconds are truncated to milliseconds: 999999999 ns gives 999.
  SystemTimeFromTm(out, tm, static_cast<uint16_t>(ts.tv_nsec / 1000000));
}

// Local time here; GetSystemTime below gives UTC from the same clock reading path.
void GetLocalTime(SYSTEMTIME* out) { ReadNow(out, true); }

void GetSystemTime(SYSTEMTIME* out) { ReadNow(out, false); }
