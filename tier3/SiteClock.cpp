// The site's own count of time for the sweeps that count ages (see SiteClock.h).
#include "SiteClock.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "Clock.h"
#include "SiteRecord.h"
#include "TraceLog.h"

namespace {

// Seconds of Clock::Steady, used only as differences between two readings.
int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::Steady().time_since_epoch()).count();
}

std::string DateText(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

// Rounds down to whole units: 172 799 seconds give 47 hours, and 7 199 seconds give 119 minutes.
std::string Span(int64_t seconds) {
  if (seconds >= 2 * 86400) return std::to_string(seconds / 86400) + " days";
  if (seconds >= 2 * 3600) return std::to_string(seconds / 3600) + " hours";
  return std::to_string(seconds / 60) + " minutes";
}

}  // namespace

// A failed read leaves the time unknown, so TrustedNow gives no time. A read of 0 anchors the
// count at the recorded time, and any other result starts it from the clock's present time.
int SiteClock::Load() {
  std::string value, why;
  const int read = SiteRecord::ReadLastSeen(value, &why);
  std::lock_guard<std::mutex> hold(m_mutex);
  m_loaded = true;
  m_holding = false;
  m_margin = kStartMargin;
  m_lastRecordSteady.reset();
  m_anchorSteady = SteadySeconds();
  if (read < 0) {
    m_known = false;
    TraceAndWarn(TRACE_ERROR, "The time the site last saw cannot be read (" + why +
                                  "): old mail is not expired until it can be");
    return -1;
  }
  m_known = true;
  // The recorded value is parsed as decimal seconds; text that does not parse gives 0.
  m_anchorWall = read == 0 ? std::strtoll(value.c_str(), nullptr, 10) : Clock::NowSeconds();
  return 0;
}

// Counted time is the anchor's wall time plus the steady seconds since then: with an anchor of
// 1000 and 60 steady seconds, counted is 1060. A clock that is behind, or at most m_margin ahead,
// is taken and re-anchors the count. A larger lead gives the counted time until that lead has held
// within kRunningMargin of itself for kConfirmAfter steady seconds.
std::optional<int64_t> SiteClock::TrustedNow() {
  std::lock_guard<std::mutex> hold(m_mutex);
  const int64_t wall = Clock::NowSeconds();
  if (!m_loaded) return wall;
  if (!m_known) return std::nullopt;
  const int64_t steady = SteadySeconds();
  const int64_t counted = m_anchorWall + (steady - m_anchorSteady);
  const int64_t lead = wall - counted;
  if (lead <= m_margin) {
    if (m_holding)
      TraceAndWarn(TRACE_WARNING, "The clock agrees with the site's own count of time again: old mail is expired "
                                  "by the clock");
    m_holding = false;
    m_anchorWall = wall;
    m_anchorSteady = steady;
    m_margin = kRunningMargin;
    return wall;
  }
  // A lead that moves by more than kRunningMargin since the hold began restarts the wait.
  if (!m_holding || std::llabs(lead - m_holdLead) > kRunningMargin) {
    // A new lead (or one that moved): counted from now.
    if (!m_holding)
      TraceAndWarn(TRACE_WARNING,
                   "The clock (" + DateText(wall) + ") is " + Span(lead) + " ahead of the site's own count of time (" +
                       DateText(counted) + ", from the last time it saw): old mail is expired by that count until "
                       "the clock has kept its lead for a day; set the clock right if it is wrong");
    m_holding = true;
    m_holdSince = steady;
    m_holdLead = lead;
    return counted;
  }
  if (steady - m_holdSince < kConfirmAfter) return counted;
  TraceAndWarn(TRACE_WARNING, "The clock has kept its lead of " + Span(lead) +
                                  " over the site's own count of time for a day: its time is taken");
  m_holding = false;
  m_anchorWall = wall;
  m_anchorSteady = steady;
  m_margin = kRunningMargin;
  return wall;
}

// Returns 1 when the time is unknown or, unless forced, when a record was made less than
// kRecordEvery steady seconds ago. The stamp is set before writing, so after a failed write the
// next try also waits for the next interval.
int SiteClock::Record(bool force) {
  const std::optional<int64_t> now = TrustedNow();
  if (!now) return 1;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    const int64_t steady = SteadySeconds();
    if (!force && m_lastRecordSteady && steady - *m_lastRecordSteady < kRecordEvery) return 1;
    m_lastRecordSteady = steady;
  }
  if (SiteRecord::RecordLastSeen(std::to_string(*now)) == 0) return 0;
  TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot record the time the site last saw in %s", SiteRecord::kTableName);
  return -1;
}
