// AdminConnectionRoom: counting an administration listener's connections, and choosing the one,
// past its grace and not logged in, that makes room for a newcomer.
#include "Ostrel/server/admin/AdminConnectionRoom.h"

#include <arpa/inet.h>

#include <algorithm>

#include "NameResolve.h"
#include "TCPThreads.h"
#include "ThreadObject.h"
#include "TraceLog.h"

namespace {
// A waiting listener looks again at least this often: the project clock may be moved by a test, and
// the stop flag is read.
constexpr std::chrono::milliseconds kWaitSlice{200};
}  // namespace

// Both bounds are const, so they are set once here and never change afterwards.
AdminConnectionRoom::AdminConnectionRoom(uint32_t maxConnections, uint32_t maxPerPeer)
    : m_max(maxConnections), m_maxPerPeer(maxPerPeer) {}

// Linear search by session pointer. The caller must hold m_lock, and the iterator is invalid after
// any push_back or erase on m_entries.
std::vector<AdminConnectionRoom::Entry>::iterator AdminConnectionRoom::Find(const TCPThreadObject* session) {
  return std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.session == session; });
}

// Counts every entry from that address, logged in or waiting, comparing the network-order values
// as stored. The caller holds m_lock.
uint32_t AdminConnectionRoom::CountLocked(uint32_t peerAddressNet) const {
  return uint32_t(std::count_if(m_entries.begin(), m_entries.end(),
                                [&](const Entry& e) { return e.peer == peerAddressNet; }));
}

uint32_t AdminConnectionRoom::Count() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return uint32_t(m_entries.size());
}

uint32_t AdminConnectionRoom::CountOf(uint32_t peerAddressNet) const {
  std::lock_guard<std::mutex> hold(m_lock);
  return CountLocked(peerAddressNet);
}

AdminConnectionRoom::Outcome AdminConnectionRoom::Choose(uint32_t peerAddressNet, bool local, Clock::SteadyTime now,
                                                         Clock::SteadyTime& retryAt) {
  std::lock_guard<std::mutex> hold(m_lock);
  return ChooseLocked(peerAddressNet, local, now, retryAt);
}

AdminConnectionRoom::Outcome AdminConnectionRoom::ChooseLocked(uint32_t peerAddressNet, bool local,
                                                               Clock::SteadyTime now, Clock::SteadyTime& retryAt) {
  retryAt = Clock::SteadyTime::max();
  // Local peers skip the per-address bound. For example, with a bound of 4, an address already
  // holding 4 entries is full even while only 4 of 128 places are used.
  const bool peerFull = !local && CountLocked(peerAddressNet) >= m_maxPerPeer;
  // On kFree, retryAt stays at the maximum.
  if (!peerFull && m_entries.size() < m_max) return kFree;
  // An address at its own bound makes room only with one of its own connections; otherwise any
  // connection will do, the machine's own clients' included.
  const std::chrono::milliseconds grace{kGraceMs};
  auto victim = m_entries.end();
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    // Logged-in entries are never candidates. When the address is full, only its own waiting
    // entries are.
    if (!it->waiting || (peerFull && it->peer != peerAddressNet)) continue;
    // Say an entry entered at 1000 ms and now is 2500 ms: it is still in its grace, so retryAt
    // becomes at most 3000 ms.
    if (now - it->entered < grace) {
      retryAt = std::min(retryAt, it->entered + grace);
    } else if (victim == m_entries.end() || it->entered < victim->entered) {
      victim = it;
    }
  }
  // kRefused makes MakeRoom give up. kFull makes it wait and try again.
  if (victim == m_entries.end()) return peerFull ? kRefused : kFull;
  char dotted[16];
  FormatAddress(ntohl(victim->peer), dotted);
  TraceLog(TRACE_CORE, TRACE_INFO,
           "Administration connection from %s dropped for a newcomer: not logged in %lld ms after its greeting",
           dotted, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - victim->entered).count()));
  // Its session cannot pass Leave (and go) while the lock is held.
  victim->session->Stop();
  // Once erased, the dropped session's Holds and LoggedIn return false, and its Leave finds
  // nothing.
  m_entries.erase(victim);
  return kDropped;
}

int AdminConnectionRoom::MakeRoom(uint32_t peerAddressNet, bool local) {
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    // This is checked on every pass, so a Close or a server stop ends a wait within one slice.
    if (m_closed || ServerStopping.load(std::memory_order_acquire)) return -1;
    const Clock::SteadyTime now = Clock::Steady();
    Clock::SteadyTime retryAt;
    const Outcome outcome = ChooseLocked(peerAddressNet, local, now, retryAt);
    if (outcome == kFree) return 0;
    // The choice runs again under the same lock, now with the freed place.
    if (outcome == kDropped) continue;
    if (outcome == kRefused) {
      char dotted[16];
      FormatAddress(ntohl(peerAddressNet), dotted);
      TraceLog(TRACE_CORE, TRACE_DETAIL,
               "Administration connection from %s closed: that address has %u connections in their login",
               dotted, m_maxPerPeer);
      return 1;
    }
    // With no grace ending (retryAt at the maximum), only a Leave or Close wakes the wait early.
    // Polling still happens every slice.
    std::chrono::steady_clock::duration wait = kWaitSlice;
    if (retryAt != Clock::SteadyTime::max())
      wait = std::clamp<std::chrono::steady_clock::duration>(retryAt - now, std::chrono::milliseconds(1), kWaitSlice);
    // The wait releases m_lock so sessions can Enter and Leave. Spurious wakeups only cause
    // another pass.
    m_changed.wait_for(hold, wait);
  }
}

void AdminConnectionRoom::Close() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_closed = true;
  // All waiters are woken, since several MakeRoom calls may be blocked at once.
  m_changed.notify_all();
}

void AdminConnectionRoom::Enter(TCPThreadObject* session, uint32_t peerAddressNet) {
  std::lock_guard<std::mutex> hold(m_lock);
  // A second Enter for the same session is ignored, so its grace keeps its first start.
  if (Find(session) == m_entries.end()) m_entries.push_back(Entry{session, peerAddressNet, Clock::Steady(), true});
}

bool AdminConnectionRoom::Holds(const TCPThreadObject* session) {
  std::lock_guard<std::mutex> hold(m_lock);
  return Find(session) != m_entries.end();
}

bool AdminConnectionRoom::LoggedIn(const TCPThreadObject* session) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = Find(session);
  if (it == m_entries.end()) return false;
  // Clearing waiting makes the entry immune to being dropped for the rest of its life.
  it->waiting = false;
  return true;
}

void AdminConnectionRoom::Leave(const TCPThreadObject* session) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = Find(session);
  if (it == m_entries.end()) return;
  // Only a real removal wakes the waiters. An unknown session leaves without notifying.
  m_entries.erase(it);
  m_changed.notify_all();
}
