// RecentAnswers: whom a mail service answered lately (see the header).
#include "Ostrel/services/RecentAnswers.h"

bool RecentAnswers::AnsweredRecently(const std::string& service, const std::string& address) {
  const Clock::SteadyTime now = Clock::Steady();
  std::lock_guard<std::mutex> hold(m_lock);
  // Answers older than the window no longer count.
  for (auto it = m_answered.begin(); it != m_answered.end();) {
    // A pair answered exactly the window ago or earlier is dropped on every call, before the
    // lookup, so it counts as new again.
    if (now - it->second >= m_window)
      it = m_answered.erase(it);
    else
      ++it;
  }
  auto key = std::make_pair(service, address);
  if (m_answered.count(key)) return true;
  // A bound of zero means no bound; otherwise a full map loses the pair with the earliest answer
  // time, found by a linear scan, before the new pair goes in.
  if (m_max && m_answered.size() >= m_max) {
    auto oldest = m_answered.begin();
    for (auto i = m_answered.begin(); i != m_answered.end(); ++i)
      if (i->second < oldest->second) oldest = i;
    m_answered.erase(oldest);
  }
  m_answered[key] = now;
  return false;
}

void RecentAnswers::Forget(const std::string& service, const std::string& address) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_answered.erase(std::make_pair(service, address));
}
