// AdminConnectionRoom: the connection places of one administration listener. At most 16 connections,
// 4 from one peer address; when a newcomer finds them full, the connection still waiting for its
// login answer that has sent nothing for longest (and for at least kIdleMs) is dropped to make room,
// and the newcomer waits in the listener's backlog until one is. A client that logs in promptly thus
// always gets in, however many idle connections others keep opening.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Clock.h"

class TCPThreadObject;

class AdminConnectionRoom {
 public:
  static constexpr uint32_t kMaxConnections = 16;
  static constexpr uint32_t kMaxConnectionsPerPeer = 4;
  // A connection waiting in its login that has sent nothing for this long may lose its place.
  static constexpr uint32_t kIdleMs = 2000;

  // What a newcomer from one peer finds (Choose).
  enum Outcome { kFree, kDropped, kFull };

  explicit AdminConnectionRoom(uint32_t maxConnections = kMaxConnections,
                               uint32_t maxPerPeer = kMaxConnectionsPerPeer);

  // The listener, before it starts a session for a newcomer from peer (network order): waits until
  // there is a place for it, dropping (stopping) idle waiting connections as needed. 0, or -1 once
  // Close was called or the server stops.
  int MakeRoom(uint32_t peerAddressNet);
  // One step of MakeRoom at time now: kFree, kDropped (one connection was stopped and its place
  // freed), or kFull (nothing to drop yet; retryAt is when the first candidate turns idle, or the
  // time point's maximum when only a leaving connection can make room).
  Outcome Choose(uint32_t peerAddressNet, Clock::TimePoint now, Clock::TimePoint& retryAt);
  // Ends every wait of MakeRoom: the listener stops.
  void Close();

  // Sessions. Enter counts a connection (waiting, silent from now); Heard notes bytes of its login
  // answer; Answered ends its wait (false when it was dropped meanwhile: the session ends); Leave
  // gives its place back (also for a dropped or unknown one).
  void Enter(TCPThreadObject* session, uint32_t peerAddressNet);
  void Heard(const TCPThreadObject* session);
  bool Answered(const TCPThreadObject* session);
  void Leave(const TCPThreadObject* session);

  uint32_t Count() const;
  uint32_t CountOf(uint32_t peerAddressNet) const;

 private:
  struct Entry {
    TCPThreadObject* session;  // alive while its entry is here: the session leaves before it goes
    uint32_t peer;
    Clock::TimePoint heard;    // entry or the last byte of its answer
    bool waiting;              // its login answer is still due
  };
  std::vector<Entry>::iterator Find(const TCPThreadObject* session);
  uint32_t CountLocked(uint32_t peerAddressNet) const;
  Outcome ChooseLocked(uint32_t peerAddressNet, Clock::TimePoint now, Clock::TimePoint& retryAt);

  const uint32_t m_max;
  const uint32_t m_maxPerPeer;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;  // a place was given back, or Close
  std::vector<Entry> m_entries;
  bool m_closed = false;
};
