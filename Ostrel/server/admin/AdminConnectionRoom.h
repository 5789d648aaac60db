// AdminConnectionRoom: the connection places of one administration listener. A connection is counted
// here from the moment its session has it (and greets it) until it ends. At most 128 connections, and
// 4 from one address of another machine; the machine's own clients all share its loopback and local
// addresses, so only the bound in all holds them. A connection keeps its place for kGraceMs after its
// greeting, long enough for a client that logs in promptly; after that, until its login has
// succeeded (its answer still due, idle or trickling alike, or a refused answer's pause still
// running), it goes when a newcomer needs its place, the one waiting longest first. A logged-in
// connection never goes. So a client that logs in promptly gets in whatever others keep opening,
// sending or answering wrongly: at once while places are free, else as soon as the connections
// ahead of it have taken the places of those past their grace.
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
  static constexpr uint32_t kMaxConnections = 128;
  static constexpr uint32_t kMaxConnectionsPerPeer = 4;
  // From its greeting on, a connection keeps its place this long whatever newcomers come.
  static constexpr uint32_t kGraceMs = 2000;

  // What a newcomer finds (Choose): a free place; a place freed by dropping a connection; no place
  // yet (the bound in all is full of connections in their grace or logged in); or no place for its
  // address (another machine's address at its own bound, none of its connections past its grace).
  enum Outcome { kFree, kDropped, kFull, kRefused };

  explicit AdminConnectionRoom(uint32_t maxConnections = kMaxConnections,
                               uint32_t maxPerPeer = kMaxConnectionsPerPeer);

  // The listener, before it starts a session for a newcomer from peer (network order; local: the
  // peer is this machine, which has no bound of its own): 0 once there is a place, dropping waiting
  // connections past their grace as needed and waiting while the bound in all is full of younger
  // ones; 1 when the newcomer is to be closed at once (kRefused); -1 once Close was called or the
  // server stops.
  int MakeRoom(uint32_t peerAddressNet, bool local);
  // One step of MakeRoom at time now (Clock::Steady). For kFull, retryAt is when the first waiting connection's
  // grace ends, or the time point's maximum when only a leaving connection can make room.
  Outcome Choose(uint32_t peerAddressNet, bool local, Clock::SteadyTime now, Clock::SteadyTime& retryAt);
  // Ends every wait of MakeRoom: the listener stops.
  void Close();

  // Sessions. Enter counts a connection (waiting for its login, its grace from now); Holds tells
  // whether it is still counted (false once it was dropped: the session ends); LoggedIn ends its wait
  // at a successful login (false when it was dropped meanwhile: the session ends); Leave gives its
  // place back (also for a dropped or unknown one).
  void Enter(TCPThreadObject* session, uint32_t peerAddressNet);
  bool Holds(const TCPThreadObject* session);
  bool LoggedIn(const TCPThreadObject* session);
  void Leave(const TCPThreadObject* session);

  uint32_t Count() const;
  uint32_t CountOf(uint32_t peerAddressNet) const;

 private:
  struct Entry {
    TCPThreadObject* session;  // alive while its entry is here: the session leaves before it goes
    uint32_t peer;
    Clock::SteadyTime entered;  // its greeting; its grace runs from here
    bool waiting;              // not logged in yet
  };
  std::vector<Entry>::iterator Find(const TCPThreadObject* session);
  uint32_t CountLocked(uint32_t peerAddressNet) const;
  Outcome ChooseLocked(uint32_t peerAddressNet, bool local, Clock::SteadyTime now, Clock::SteadyTime& retryAt);

  const uint32_t m_max;
  const uint32_t m_maxPerPeer;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;  // a place was given back, or Close
  std::vector<Entry> m_entries;
  bool m_closed = false;
};
