// DnsAnswerKinds: the answers a name server gives that hold no record, the columns of the resolver
// tests: each with the fake DNS server's reply, whether it is a sure answer (only NXDOMAIN and a
// whole "no data" are), and what the C library's host lookups (getaddrinfo, getnameinfo,
// getaddrinfo_a) answer for it. The last was measured with glibc 2.36 against this server on port 53
// of a private network namespace: it gives EAI_AGAIN for every failure but a truncated answer, which
// it takes for "no data" (and a TCP answer cut short after a truncated UDP one for "no such name").
#pragma once
#include <netdb.h>

#include <vector>

#include "support/FakeDnsServer.h"

struct DnsAnswerKind {
  const char* name;
  FakeDnsServer::Reply reply;
  bool sure;    // NXDOMAIN or a whole "no data": an answer about the name
  int library;  // the C library's host lookup result (EAI_...)
};

inline std::vector<DnsAnswerKind> DnsAnswerKinds() {
  auto rcode = [](int code) {
    FakeDnsServer::Reply reply;
    reply.rcode = code;
    return reply;
  };
  FakeDnsServer::Reply silent;
  silent.silent = true;
  FakeDnsServer::Reply truncated;
  truncated.truncated = true;  // over UDP and over TCP alike
  FakeDnsServer::Reply wrongId;
  wrongId.wrongId = true;  // a "no data" that answers another query
  return {
      {"NXDOMAIN", rcode(3), true, EAI_NONAME},
      {"no data", rcode(0), true, EAI_NODATA},
      {"SERVFAIL", rcode(2), false, EAI_AGAIN},
      {"REFUSED", rcode(5), false, EAI_AGAIN},
      {"time-out", silent, false, EAI_AGAIN},
      {"truncated", truncated, false, EAI_NODATA},
      {"wrong id", wrongId, false, EAI_AGAIN},
  };
}
