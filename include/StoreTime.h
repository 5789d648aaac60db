// StoreTime: the one unsigned 32-bit time of the tables (seconds since 1995-01-31 16:00:00 UTC),
// its conversions to and from local SYSTEMTIME, the RFC 822 mail date and minute-of-day helpers.
#pragma once
#include <cstdint>

#include "SystemTime.h"

using StoreTime = uint32_t;

// Seconds between the C-runtime epoch (1970-01-01 UTC) and the StoreTime epoch.
constexpr int64_t kStoreTimeEpoch = 791568000;

// Local time to StoreTime, with daylight saving applied where the zone has it in force, so that
// StoreTimeToSystemTime gives the same local time back (a time in the hour skipped by the spring
// change comes back an hour later; one in the repeated autumn hour reads as one of its two
// instants); day of week and milliseconds are ignored. 0 when the time cannot be converted.
StoreTime SystemTimeToStoreTime(const SYSTEMTIME& time);
// The current time (the clock's, so tests control it) as StoreTime: the same instant the round trip
// through local time gives, without the time-zone file check that mktime makes on every call.
StoreTime StoreTimeNow();
// StoreTime to local time with daylight saving applied where in force. Sets year to second; day of
// week and milliseconds keep their values. The record is left unchanged when conversion fails.
void StoreTimeToSystemTime(SYSTEMTIME* out, StoreTime value);

// Moves a local time by whole days, hours or minutes through StoreTime; n = 0 changes nothing.
void SystemTimeAddDays(SYSTEMTIME* time, int32_t n);
void SystemTimeAddHours(SYSTEMTIME* time, int32_t n);
void SystemTimeAddMinutes(SYSTEMTIME* time, int32_t n);
void SystemTimeSubtractDays(SYSTEMTIME* time, int32_t n);

// The local offset from UTC now, as signed decimal hhmm (+05:30 is 530, -03:30 is -330).
int32_t LocalZoneOffset();
// The current local time as an RFC 822 date, e.g. "Sun, 3 Dec 2006 14:05:09 +0800", in a new
// 48-byte heap text that the caller frees with free(). Null when out of memory.
char* FormatMailDate();

// Minutes of the day: hour * 60 + minute.
uint32_t MinuteOfDayFromHM(uint32_t hour, uint32_t minute);
void MinuteOfDayToHM(uint32_t* hour, uint32_t* minute, uint32_t value);
// a + b as hours and minutes with a carry at 60 (no wrap at 24 hours).
uint32_t MinuteOfDayAdd(uint32_t a, uint32_t b);
// a - b as hours and minutes with a borrow of 60; the hour difference is a 16-bit unsigned number,
// so a < b gives (a - b) + 65536 * 60.
uint32_t MinuteOfDaySubtract(uint32_t a, uint32_t b);
