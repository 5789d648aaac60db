// FakeNameService: the socket table's asynchronous name lookup replaced by FakeLookup for the life
// of the object (Answer, Stall and Release as FakeLookup says).
#pragma once
#include "FakeLookup.h"
#include "WinsockRoutes.h"

class FakeNameService {
 public:
  FakeNameService() {
    m_routes.table().getaddrinfo_a = FakeLookup::Start;
    m_routes.table().gai_suspend = FakeLookup::Suspend;
    m_routes.table().gai_error = FakeLookup::Error;
    m_routes.table().gai_cancel = FakeLookup::Cancel;
    m_routes.table().freeaddrinfo = FakeLookup::Free;
  }
  ScopedWinsockRoutes& routes() { return m_routes; }

 private:
  FakeLookup m_lookup;
  ScopedWinsockRoutes m_routes;
};
