// The POP3 mailbox locks: one session per locked mailbox, cookies from one process-wide counter.
#include "POP3LoginControl.h"

#include <atomic>

namespace {
// One counter serves every control in the process and starts at 1, so each new lock gets a cookie
// no other lock has had until the counter wraps.
std::atomic<uint32_t> gNextCookie{1};
}

POP3LoginControl::~POP3LoginControl() { ReleaseAll(); }

void POP3LoginControl::ReleaseAll() {
  std::map<int32_t, POP3_Session*> gone;
  m_lock.Lock();
  // The map is taken under the lock, but the sessions are released after the lock is dropped, so
  // Release never runs with m_lock held.
  gone.swap(m_sessions);
  m_lock.Unlock();
  for (auto& entry : gone) entry.second->Release();
}

// Null means this call took the lock and wrote the new session's cookie. A returned session means
// the key was already locked, and the reference added to it belongs to the caller.
POP3_Session* POP3LoginControl::Lock(int32_t key, uint32_t* cookie) {
  AutoLock hold(m_lock);
  auto it = m_sessions.find(key);
  if (it != m_sessions.end()) {
    it->second->AddRef();
    return it->second;
  }
  auto* session = new POP3_Session();
  GetLocalTime(&session->lockTime);
  session->key = key;
  session->cookie = gNextCookie.fetch_add(1);
  m_sessions[key] = session;
  if (cookie) *cookie = session->cookie;
  return nullptr;
}

POP3_Session* POP3LoginControl::Find(int32_t key) {
  AutoLock hold(m_lock);
  auto it = m_sessions.find(key);
  if (it == m_sessions.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

bool POP3LoginControl::Remove(int32_t key) {
  POP3_Session* session = nullptr;
  {
    AutoLock hold(m_lock);
    auto it = m_sessions.find(key);
    if (it == m_sessions.end()) return false;
    session = it->second;
    m_sessions.erase(it);
  }
  session->Release();
  return true;
}

// Unlike Remove, only the matching cookie lets go of the lock; a wrong cookie leaves it in place
// and returns false.
bool POP3LoginControl::Unlock(int32_t key, uint32_t cookie) {
  POP3_Session* session = nullptr;
  {
    AutoLock hold(m_lock);
    auto it = m_sessions.find(key);
    if (it == m_sessions.end() || it->second->cookie != cookie) return false;
    session = it->second;
    m_sessions.erase(it);
  }
  session->Release();
  return true;
}

size_t POP3LoginControl::Count() {
  AutoLock hold(m_lock);
  return m_sessions.size();
}
