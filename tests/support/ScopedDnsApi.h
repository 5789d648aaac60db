// ScopedDnsApi: a system DNS library table installed for the life of the object (the one bound
// before is put back). NoSuchNames is a table that answers every question "no such name": tests that
// script the C library's host lookups install it, so that the check of a "no such host" with DNS
// itself (DnsQuestions.h) gets a sure answer and never reaches a real name server.
#pragma once
#include "DnsApi.h"

class ScopedDnsApi {
 public:
  explicit ScopedDnsApi(const DnsApiTable* table) : m_previous(SetDnsApi(table)) {}
  ~ScopedDnsApi() { SetDnsApi(m_previous); }
  ScopedDnsApi(const ScopedDnsApi&) = delete;
  ScopedDnsApi& operator=(const ScopedDnsApi&) = delete;

  static const DnsApiTable* NoSuchNames() {
    static const DnsApiTable table = {[](const char*, uint16_t, DnsRecordList** result) {
                                        *result = nullptr;
                                        return int(kDnsErrorNameError);
                                      },
                                      [](DnsRecordList* list) { delete list; }};
    return &table;
  }

 private:
  const DnsApiTable* m_previous;
};
