// AdminSessionPlace: the one administration session a listener keeps. The place is taken by a
// session only once its login has succeeded, so connections that never log in cannot hold it, and
// it tells who holds it, so that a refused login can name the open session.
#pragma once
#include <cstdint>
#include <mutex>

class AdminSessionPlace {
 public:
  // True when the place was free and now belongs to the caller; false when another session holds it.
  bool Take(uint32_t peerAddressNet);
  // Gives the place back (the holder only).
  void Release();
  // The holder's peer address (network order); 0 while the place is free.
  uint32_t Holder() const;

 private:
  mutable std::mutex m_lock;
  bool m_taken = false;
  uint32_t m_holder = 0;
};
