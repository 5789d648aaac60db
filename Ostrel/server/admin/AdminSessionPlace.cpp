// AdminSessionPlace: taking, giving back and naming the holder of the one administration session.
#include "Ostrel/server/admin/AdminSessionPlace.h"

bool AdminSessionPlace::Take(uint32_t peerAddressNet) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_taken) return false;
  m_taken = true;
  m_holder = peerAddressNet;
  return true;
}

void AdminSessionPlace::Release() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_taken = false;
  m_holder = 0;
}

uint32_t AdminSessionPlace::Holder() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_holder;
}
