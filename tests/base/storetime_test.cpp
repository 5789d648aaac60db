// StoreTime conversions under POSIX TZ zones with and without daylight saving, the mail date, the
// minute-of-day arithmetic and the dial-up time list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "Clock.h"
#include "ModeParam.h"
#include "StoreTime.h"
#include "support/ScopedTimeZone.h"

namespace {

constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";  // -05:00, daylight -04:00
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

SYSTEMTIME Make(int y, int mo, int d, int h, int mi, int s, int dow = 0, int ms = 0) {
  SYSTEMTIME t{};
  t.wYear = static_cast<uint16_t>(y);
  t.wMonth = static_cast<uint16_t>(mo);
  t.wDay = static_cast<uint16_t>(d);
  t.wHour = static_cast<uint16_t>(h);
  t.wMinute = static_cast<uint16_t>(mi);
  t.wSecond = static_cast<uint16_t>(s);
  t.wDayOfWeek = static_cast<uint16_t>(dow);
  t.wMilliseconds = static_cast<uint16_t>(ms);
  return t;
}

// StoreTime of a UTC instant, computed independently of the code under test.
StoreTime Utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<StoreTime>(timegm(&tm) - kStoreTimeEpoch);
}

void ExpectFields(const SYSTEMTIME& t, int y, int mo, int d, int h, int mi, int s) {
  EXPECT_EQ(t.wYear, y);
  EXPECT_EQ(t.wMonth, mo);
  EXPECT_EQ(t.wDay, d);
  EXPECT_EQ(t.wHour, h);
  EXPECT_EQ(t.wMinute, mi);
  EXPECT_EQ(t.wSecond, s);
}

TEST(StoreTime, EpochAndFirstDayInUtc) {
  ScopedTimeZone tz("UTC0");
  EXPECT_EQ(SystemTimeToStoreTime(Make(1995, 1, 31, 16, 0, 0)), 0u);
  EXPECT_EQ(SystemTimeToStoreTime(Make(1995, 2, 1, 16, 0, 0)), 86400u);
}

TEST(StoreTime, LargestValueIsMarch2131) {
  {
    ScopedTimeZone tz("UTC0");
    SYSTEMTIME t = Make(1, 1, 1, 0, 0, 0, 3, 999);
    StoreTimeToSystemTime(&t, 0xFFFFFFFFu);
    ExpectFields(t, 2131, 3, 9, 22, 28, 15);
    EXPECT_EQ(t.wDayOfWeek, 3);  // kept
    EXPECT_EQ(t.wMilliseconds, 999);
  }
  {
    ScopedTimeZone tz("IST-5:30");
    SYSTEMTIME t{};
    StoreTimeToSystemTime(&t, 0xFFFFFFFFu);
    ExpectFields(t, 2131, 3, 10, 3, 58, 15);
  }
}

// Local time -> StoreTime applies daylight saving where it is in force, as the way back does, so
// every existing local time round-trips exactly, on both sides of each change.
TEST(StoreTime, RoundTripsWithAndWithoutDaylightSaving) {
  struct Case {
    const char* zone;
    SYSTEMTIME local;
    StoreTime expected;  // the instant the local time is read as
    SYSTEMTIME back;     // what comes back
  } cases[] = {
      // No daylight saving at all.
      {"UTC0", Make(2026, 7, 15, 10, 0, 0), Utc(2026, 7, 15, 10, 0, 0), Make(2026, 7, 15, 10, 0, 0)},
      {"IST-5:30", Make(2026, 7, 15, 10, 0, 0), Utc(2026, 7, 15, 4, 30, 0), Make(2026, 7, 15, 10, 0, 0)},
      {"NST3:30", Make(2026, 1, 1, 0, 15, 0), Utc(2026, 1, 1, 3, 45, 0), Make(2026, 1, 1, 0, 15, 0)},
      // Winter and summer in zones with daylight saving.
      {kNewYork, Make(2026, 1, 15, 10, 0, 0), Utc(2026, 1, 15, 15, 0, 0), Make(2026, 1, 15, 10, 0, 0)},
      {kBerlin, Make(2026, 12, 31, 23, 59, 59), Utc(2026, 12, 31, 22, 59, 59), Make(2026, 12, 31, 23, 59, 59)},
      {kNewYork, Make(2026, 7, 15, 10, 0, 0), Utc(2026, 7, 15, 14, 0, 0), Make(2026, 7, 15, 10, 0, 0)},
      {kBerlin, Make(2026, 6, 30, 23, 30, 0), Utc(2026, 6, 30, 21, 30, 0), Make(2026, 6, 30, 23, 30, 0)},
      // Both sides of the spring change (New York 2026-03-08 02:00 -> 03:00; Berlin 2026-03-29).
      {kNewYork, Make(2026, 3, 8, 1, 59, 59), Utc(2026, 3, 8, 6, 59, 59), Make(2026, 3, 8, 1, 59, 59)},
      {kNewYork, Make(2026, 3, 8, 3, 0, 0), Utc(2026, 3, 8, 7, 0, 0), Make(2026, 3, 8, 3, 0, 0)},
      {kBerlin, Make(2026, 3, 29, 1, 59, 59), Utc(2026, 3, 29, 0, 59, 59), Make(2026, 3, 29, 1, 59, 59)},
      {kBerlin, Make(2026, 3, 29, 3, 0, 0), Utc(2026, 3, 29, 1, 0, 0), Make(2026, 3, 29, 3, 0, 0)},
      // Both sides of the autumn change (New York 2026-11-01 02:00 -> 01:00; Berlin 2026-10-25).
      {kNewYork, Make(2026, 11, 1, 0, 59, 59), Utc(2026, 11, 1, 4, 59, 59), Make(2026, 11, 1, 0, 59, 59)},
      {kNewYork, Make(2026, 11, 1, 2, 0, 0), Utc(2026, 11, 1, 7, 0, 0), Make(2026, 11, 1, 2, 0, 0)},
      {kBerlin, Make(2026, 10, 25, 1, 59, 59), Utc(2026, 10, 24, 23, 59, 59), Make(2026, 10, 25, 1, 59, 59)},
      {kBerlin, Make(2026, 10, 25, 3, 0, 0), Utc(2026, 10, 25, 2, 0, 0), Make(2026, 10, 25, 3, 0, 0)},
      // In the spring-forward gap (02:30 does not exist in New York): comes back an hour later.
      {kNewYork, Make(2026, 3, 8, 2, 30, 0), Utc(2026, 3, 8, 7, 30, 0), Make(2026, 3, 8, 3, 30, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.local.wMonth) + "/" + std::to_string(c.local.wDay));
    ScopedTimeZone tz(c.zone);
    StoreTime st = SystemTimeToStoreTime(c.local);
    EXPECT_EQ(st, c.expected);
    SYSTEMTIME back = Make(1, 1, 1, 0, 0, 0, 6, 123);
    StoreTimeToSystemTime(&back, st);
    ExpectFields(back, c.back.wYear, c.back.wMonth, c.back.wDay, c.back.wHour, c.back.wMinute, c.back.wSecond);
  }
}

// The current time is the clock's instant in any zone: in summer, and in the repeated autumn hour,
// where a round trip through local time may read the other of the two instants.
TEST(StoreTime, NowIsTheClocksInstantInEveryZone) {
  const struct {
    const char* zone;
    StoreTime now;
  } cases[] = {
      {"UTC0", Utc(2026, 7, 15, 10, 0, 0)},
      {kNewYork, Utc(2026, 1, 15, 15, 0, 0)},
      {kNewYork, Utc(2026, 7, 15, 14, 0, 0)},
      {kBerlin, Utc(2026, 6, 30, 21, 30, 0)},
      {kNewYork, Utc(2026, 11, 1, 5, 30, 0)},  // 01:30 daylight, the first of the two 01:30s
      {kNewYork, Utc(2026, 11, 1, 6, 30, 0)},  // 01:30 standard, the second
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.now));
    ScopedTimeZone tz(c.zone);
    Clock::ScopedFixedTime fixed(int64_t(c.now) + kStoreTimeEpoch);
    EXPECT_EQ(c.now, StoreTimeNow());
  }
}

TEST(StoreTime, TimesThatCannotBeConvertedGiveZero) {
  ScopedTimeZone tz("UTC0");
  EXPECT_EQ(SystemTimeToStoreTime(SYSTEMTIME{}), 0u);  // a cleared record
  EXPECT_EQ(SystemTimeToStoreTime(Make(1969, 12, 31, 23, 59, 59)), 0u);
}

TEST(StoreTime, AddAndSubtractMoveThroughStoreTime) {
  ScopedTimeZone tz(kNewYork);
  SYSTEMTIME t = Make(2026, 2, 28, 23, 0, 0, 5, 250);
  SYSTEMTIME same = t;
  SystemTimeAddMinutes(&same, 0);
  SystemTimeAddDays(&same, 0);
  EXPECT_EQ(0, memcmp(&same, &t, sizeof t));  // n = 0 leaves every field alone

  SystemTimeAddMinutes(&t, 90);
  ExpectFields(t, 2026, 3, 1, 0, 30, 0);
  EXPECT_EQ(t.wDayOfWeek, 5);  // day of week and milliseconds are not recomputed
  EXPECT_EQ(t.wMilliseconds, 250);
  SystemTimeAddHours(&t, -1);
  ExpectFields(t, 2026, 2, 28, 23, 30, 0);
  SystemTimeAddDays(&t, 3);
  ExpectFields(t, 2026, 3, 3, 23, 30, 0);
  SystemTimeSubtractDays(&t, 3);
  ExpectFields(t, 2026, 2, 28, 23, 30, 0);

  // The repeated autumn hour reads as one of its instants and comes back as the same wall time.
  {
    SYSTEMTIME r = Make(2026, 11, 1, 1, 30, 0);
    const StoreTime st = SystemTimeToStoreTime(r);
    EXPECT_TRUE(st == Utc(2026, 11, 1, 5, 30, 0) || st == Utc(2026, 11, 1, 6, 30, 0)) << st;
    SYSTEMTIME back{};
    StoreTimeToSystemTime(&back, st);
    ExpectFields(back, 2026, 11, 1, 1, 30, 0);
  }
  // A day is 86 400 seconds: across the spring change it comes back an hour later on the clock.
  SYSTEMTIME s = Make(2026, 3, 7, 12, 0, 0);
  SystemTimeAddDays(&s, 1);
  ExpectFields(s, 2026, 3, 8, 13, 0, 0);
}

TEST(StoreTime, LocalZoneOffsetAndMailDate) {
  struct Case {
    const char* zone;
    int64_t now;  // seconds since 1970
    int32_t offset;
    const char* date;
  } cases[] = {
      {"CST-8", 1165125909, 800, "Sun, 3 Dec 2006 14:05:09 +0800"},
      {"IST-5:30", 1165125909, 530, "Sun, 3 Dec 2006 11:35:09 +0530"},
      {"NST3:30", 1165125909, -330, "Sun, 3 Dec 2006 02:35:09 -0330"},
      {"UTC0", 1165125909, 0, "Sun, 3 Dec 2006 06:05:09 +0000"},
      {kNewYork, 1165125909, -500, "Sun, 3 Dec 2006 01:05:09 -0500"},
      {kNewYork, 1784109600, -400, "Wed, 15 Jul 2026 06:00:00 -0400"},  // daylight time in force
      {"XXX-13:45", 946684800, 1345, "Sat, 1 Jan 2000 13:45:00 +1345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ScopedTimeZone tz(c.zone);
    Clock::ScopedFixedTime fixed(c.now);
    EXPECT_EQ(LocalZoneOffset(), c.offset);
    char* date = FormatMailDate();
    ASSERT_NE(date, nullptr);
    EXPECT_STREQ(date, c.date);
    std::free(date);
  }
}

TEST(MinuteOfDay, Arithmetic) {
  EXPECT_EQ(MinuteOfDayFromHM(23, 59), 1439u);
  uint32_t h, m;
  MinuteOfDayToHM(&h, &m, 1439);
  EXPECT_EQ(h, 23u);
  EXPECT_EQ(m, 59u);
  MinuteOfDayToHM(&h, &m, 0x10000u + 61);  // only the low 16 bits count
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(m, 1u);

  struct Case {
    uint32_t a, b, sum, diff;
  } cases[] = {
      {10, 80, 90, 3932090},  // a < b: the 16-bit hour difference wraps
      {80, 10, 90, 70},
      {1430, 20, 1450, 1410},  // no wrap at 24 hours
      {125, 59, 184, 66},      // borrow of 60
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MinuteOfDayAdd(c.a, c.b), c.sum) << c.a << "+" << c.b;
    EXPECT_EQ(MinuteOfDaySubtract(c.a, c.b), c.diff) << c.a << "-" << c.b;
  }
}

uint16_t* MakeList(std::initializer_list<uint16_t> values) {
  auto* list = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * (values.size() + 1)));
  list[0] = static_cast<uint16_t>(values.size());
  int i = 1;
  for (uint16_t v : values) list[i++] = v;
  return list;
}

TEST(ModeParam, SortTimesSortsAndRemovesRepeats) {
  uint32_t mask = 0x80000000u;
  uint16_t* list = MakeList({600, 60, 600, 1439, 0, 60});
  ModeParam view(&mask, &list);
  EXPECT_FALSE(view.UsesHourMask());
  view.SortTimes();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(view.GetTimeCount(), 4);
  EXPECT_EQ(view.TimeAt(0), 0);
  EXPECT_EQ(view.TimeAt(1), 60);
  EXPECT_EQ(view.TimeAt(2), 600);
  EXPECT_EQ(view.TimeAt(3), 1439);
  EXPECT_EQ(view.TimeAt(4), 0);
  std::free(list);
}

TEST(ModeParam, EmptyListIsFreedAndMissingSettingsCountZero) {
  uint32_t mask = 0x00FFFF00u;
  uint16_t* list = MakeList({});
  ModeParam view(&mask, &list);
  EXPECT_TRUE(view.UsesHourMask());
  view.SortTimes();
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(view.GetTimeCount(), 0);
  view.SortTimes();  // nothing to do without a list

  ModeParam detached;
  EXPECT_EQ(detached.GetTimeCount(), 0);
  detached.SortTimes();
}

TEST(ClockSeam, FixedTimeDrivesLocalTime) {
  ScopedTimeZone tz(kBerlin);
  Clock::ScopedFixedTime fixed(1798757999);  // 2026-12-31 23:59:59 in Berlin
  SYSTEMTIME t;
  GetLocalTime(&t);
  ExpectFields(t, 2026, 12, 31, 23, 59, 59);
  Clock::Advance(std::chrono::seconds(1));
  GetLocalTime(&t);
  ExpectFields(t, 2027, 1, 1, 0, 0, 0);
  EXPECT_EQ(t.wDayOfWeek, 5);
  GetSystemTime(&t);
  ExpectFields(t, 2026, 12, 31, 23, 0, 0);
}

}  // namespace
