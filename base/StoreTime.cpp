// StoreTime conversions, the RFC 822 mail date and minute-of-day arithmetic.
#include "StoreTime.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Clock.h"

// Converts a local time to seconds since kStoreTimeEpoch, modulo 2^32; the day of week and
// milliseconds are ignored, and mktime normalises fields out of range, so day 32 of January gives
// 1 February.
StoreTime SystemTimeToStoreTime(const SYSTEMTIME& time) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  tm.tm_year = static_cast<int>(time.wYear) - 1900;
  tm.tm_mon = static_cast<int>(time.wMonth) - 1;
  tm.tm_mday = time.wDay;
  tm.tm_hour = time.wHour;
  tm.tm_min = time.wMinute;
  tm.tm_sec = time.wSecond;
  // The zone rules decide whether daylight saving is in force, as StoreTimeToSystemTime does on the
  // way back, so a local time round-trips exactly in summer and winter alike.
  tm.tm_isdst = -1;
  errno = 0;
  time_t t = mktime(&tm);
  // The runtime's 64-bit mktime refuses times before 1970; treat them, like any failure, as no time.
  if (t < 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(t)) - static_cast<uint32_t>(kStoreTimeEpoch);
}

StoreTime StoreTimeNow() {
  return static_cast<uint32_t>(static_cast<uint64_t>(Clock::NowSeconds())) - static_cast<uint32_t>(kStoreTimeEpoch);
}

// On a failed conversion *out is left untouched; the caller's day of week is kept, not recomputed.
void StoreTimeToSystemTime(SYSTEMTIME* out, StoreTime value) {
  time_t t = static_cast<time_t>(static_cast<int64_t>(value) + kStoreTimeEpoch);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return;
  uint16_t dayOfWeek = out->wDayOfWeek;  // kept, as are the milliseconds
  SystemTimeFromTm(out, tm, out->wMilliseconds);
  out->wDayOfWeek = dayOfWeek;
}

// Goes through local time, so adding 86400 across a daylight-saving change moves the clock hour by
// one; a negative count wraps in the unsigned sum and still subtracts.
static void AddSeconds(SYSTEMTIME* time, int64_t seconds) {
  StoreTime base = SystemTimeToStoreTime(*time);
  StoreTimeToSystemTime(time, static_cast<StoreTime>(base + static_cast<uint32_t>(seconds)));
}

void SystemTimeAddDays(SYSTEMTIME* time, int32_t n) {
  if (n != 0) AddSeconds(time, static_cast<int64_t>(n) * 86400);
}

void SystemTimeAddHours(SYSTEMTIME* time, int32_t n) {
  if (n != 0) AddSeconds(time, static_cast<int64_t>(n) * 3600);
}

void SystemTimeAddMinutes(SYSTEMTIME* time, int32_t n) {
  if (n != 0) AddSeconds(time, static_cast<int64_t>(n) * 60);
}

void SystemTimeSubtractDays(SYSTEMTIME* time, int32_t n) {
  if (n != 0) AddSeconds(time, -static_cast<int64_t>(n) * 86400);
}

// Offset for a given instant; the current one is LocalZoneOffset().
static int32_t ZoneOffsetAt(time_t t) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return 0;
  long bias = -tm.tm_gmtoff / 60;  // minutes, UTC = local + bias (daylight included when in force)
  long m = bias < 0 ? -bias : bias;
  // Gives the offset as a decimal ±HHMM: UTC+2 (bias -120) gives 120 + 2 * 40 = 200, UTC-5:30
  // (bias 330) gives -530.
  long hhmm = m + (m / 60) * 40;
  return static_cast<int32_t>(bias > 0 ? -hhmm : hhmm);
}

int32_t LocalZoneOffset() { return ZoneOffsetAt(static_cast<time_t>(Clock::NowSeconds())); }

// Builds a text like "Tue, 3 Jun 2025 14:05:09 +0200", which the caller frees; null if allocation
// fails, and a failed local time is formatted from zeroed fields.
char* FormatMailDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = static_cast<time_t>(Clock::NowSeconds());
  SYSTEMTIME st;
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr) std::memset(&tm, 0, sizeof tm);
  SystemTimeFromTm(&st, tm, 0);
  int32_t zone = ZoneOffsetAt(now);
  char* text = static_cast<char*>(std::malloc(48));
  if (text == nullptr) return nullptr;
  std::snprintf(text, 48, "%s, %d %s %04d %02d:%02d:%02d %c%04d", kDays[st.wDayOfWeek % 7], st.wDay,
                kMonths[(st.wMonth + 11) % 12], st.wYear, st.wHour, st.wMinute, st.wSecond,
                zone < 0 ? '-' : '+', zone < 0 ? -zone : zone);
  return text;
}

uint32_t MinuteOfDayFromHM(uint32_t hour, uint32_t minute) { return hour * 60 + minute; }

void MinuteOfDayToHM(uint32_t* hour, uint32_t* minute, uint32_t value) {
  // Only the low 16 bits count: 65626 (65536 + 90) gives 1:30.
  uint16_t v = static_cast<uint16_t>(value);
  *hour = v / 60;
  *minute = v % 60;
}

// There is no wrap at 24 hours: 1:50 plus 0:20 carries the 70 minutes into 2:10 (130).
uint32_t MinuteOfDayAdd(uint32_t a, uint32_t b) {
  uint32_t hours = a / 60 + b / 60;
  uint32_t minutes = a % 60 + b % 60;
  if (minutes >= 60) {
    minutes -= 60;
    hours += 1;
  }
  return hours * 60 + minutes;
}

uint32_t MinuteOfDaySubtract(uint32_t a, uint32_t b) {
  int32_t hours = static_cast<int32_t>(a / 60) - static_cast<int32_t>(b / 60);
  int32_t minutes = static_cast<int32_t>(a % 60) - static_cast<int32_t>(b % 60);
  if (minutes < 0) {
    minutes += 60;
    hours -= 1;
  }
  // A negative difference wraps through 16 bits: 60 minus 120 gives hours -1, so 65535 * 60 =
  // 3932100.
  uint16_t hourDiff = static_cast<uint16_t>(hours);
  return static_cast<uint32_t>(hourDiff) * 60 + static_cast<uint32_t>(minutes);
}
