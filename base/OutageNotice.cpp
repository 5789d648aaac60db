// OutageNotice (see OutageNotice.h): the one place that says a part of the site stopped and resumed.
#include "OutageNotice.h"

#include "TraceLog.h"

void OutageNotice::Failed(const std::string& why) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_out) return;
    m_out = true;
  }
  TraceAndWarn(TRACE_ERROR, m_what + " stopped working: " + why);
}

void OutageNotice::Works() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_out) return;
    m_out = false;
  }
  const std::string text = m_what + " works again";
  TraceLog(TRACE_CORE, TRACE_INFO, "%s", text.c_str());
  WriteEventLog(true, ("Quorvex " + text).c_str());
}

bool OutageNotice::Out() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_out;
}
