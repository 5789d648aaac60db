// RecentAnswers: whom a mail service answered lately, so that it answers one address at most once
// within its window: (service, address) pairs with the time of their answer on the site's steady
// clock (Clock::Steady), kept in memory only and at most a bound of them (the oldest forgotten first). A restart
// of the engine forgets them.
#pragma once
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "Clock.h"

class RecentAnswers {
 public:
  RecentAnswers(Clock::Duration window, size_t maxRemembered) : m_window(window), m_max(maxRemembered) {}
  RecentAnswers(const RecentAnswers&) = delete;
  RecentAnswers& operator=(const RecentAnswers&) = delete;

  // True when service answered address less than the window ago; else false, and now is remembered
  // as its answer time.
  bool AnsweredRecently(const std::string& service, const std::string& address);
  // Forgets the answer (one that did not go out after all).
  void Forget(const std::string& service, const std::string& address);

 private:
  const Clock::Duration m_window;
  const size_t m_max;
  std::mutex m_lock;
  std::map<std::pair<std::string, std::string>, Clock::SteadyTime> m_answered;
};
