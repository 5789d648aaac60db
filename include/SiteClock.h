// SiteClock: the time that the site's own history vouches for, for the sweeps that count ages
// (the expiry of old mail). The site keeps the last time it saw in its database (SiteRecord); from
// there it counts on with the monotonic clock. The wall clock is taken while it is no further ahead
// of that count than a margin (a day at a start, which covers a stop of that long; a few minutes
// while the site runs); a clock further ahead (set wrong, a lost battery, a bad time server) is not
// taken until it has kept its lead steadily for a day: until then ages are counted to the site's own
// count, which is never later than the true time, and that is said once in the trace and the system
// log. A clock set back is taken at once (mail then looks younger: nothing is expired early).
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>

class SiteClock {
 public:
  static constexpr int64_t kStartMargin = 86400;   // a lead over the last time seen taken at a start
  static constexpr int64_t kRunningMargin = 600;   // a step taken while the site runs
  static constexpr int64_t kConfirmAfter = 86400;  // a steady lead is taken after this long
  static constexpr int64_t kRecordEvery = 600;     // the time seen is written at most this often

  // Reads the last time seen from the site's record on the calling thread's database and counts on
  // from it (none recorded, a new site or an older version's database: from the wall clock now).
  // 0, or -1 when the record cannot be read (no time is vouched for then; traced).
  int Load();
  // Seconds since 1970 that ages may be counted to now; none when the history could not be read.
  std::optional<int64_t> TrustedNow();
  // Writes the trusted time into the site's record when kRecordEvery has passed since the last write
  // (always when forced): 0, 1 nothing written, or -1.
  int Record(bool force);

 private:
  std::mutex m_mutex;
  bool m_loaded = false;
  bool m_known = false;
  int64_t m_anchorWall = 0;    // a trusted wall-clock time ...
  int64_t m_anchorSteady = 0;  // ... and the monotonic time it was taken at
  int64_t m_margin = kStartMargin;
  bool m_holding = false;      // the wall clock is ahead of the count and not taken yet
  int64_t m_holdSince = 0;     // monotonic time the present lead began
  int64_t m_holdLead = 0;      // that lead, in seconds
  std::optional<int64_t> m_lastRecordSteady;
};
