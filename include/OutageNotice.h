// OutageNotice: tells the operator, in the trace log and the event log, once when a part of the site
// stops working (the first failure of a run of them, with its reason) and once when it works again;
// the failures and successes in between say nothing more.
#pragma once
#include <mutex>
#include <string>

class OutageNotice {
 public:
  // what: the part, as the start of a sentence ("The message store").
  explicit OutageNotice(std::string what) : m_what(std::move(what)) {}

  // A failure: said (with why) when the part was working until now.
  void Failed(const std::string& why);
  // A success: said when the part was out until now.
  void Works();
  bool Out() const;

 private:
  const std::string m_what;
  mutable std::mutex m_lock;
  bool m_out = false;
};
