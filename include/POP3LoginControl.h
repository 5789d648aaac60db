// POP3LoginControl: the mailbox locks of POP3 sessions (and of the COM mailbox login): an ordered map
// from an account's USERID to the POP3_Session that holds its mailbox, under one lock. While a
// mailbox is locked, no other session opens it and the expiry sweep leaves it alone.
#pragma once
#include <cstdint>
#include <map>

#include "Locks.h"
#include "SmartPointer.h"
#include "SystemTime.h"

class POP3_Session : public SmartPointer {
 public:
  SYSTEMTIME lockTime{};  // local time the lock was taken
  int32_t key = 0;
  uint32_t cookie = 0;
};

class POP3LoginControl : public SmartPointer {
 public:
  POP3LoginControl() = default;
  ~POP3LoginControl() override;

  void Shutdown() override { ReleaseAll(); }
  // Releases every session and empties the map.
  virtual void ReleaseAll();
  // Null when the key was free: a new session is entered and its cookie handed out. Otherwise the
  // holding session, with a reference for the caller: the mailbox is locked.
  virtual POP3_Session* Lock(int32_t key, uint32_t* cookie);
  // The session of the key with a reference, or null.
  virtual POP3_Session* Find(int32_t key);
  // True when a session was removed and released, whatever its cookie.
  virtual bool Remove(int32_t key);
  // True when the session existed and its cookie matched; it is then removed.
  virtual bool Unlock(int32_t key, uint32_t cookie);

  size_t Count();

 private:
  MutexSync m_lock;
  std::map<int32_t, POP3_Session*> m_sessions;
};
