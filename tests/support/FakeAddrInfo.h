// FakeAddrInfo: address lists in the shape getaddrinfo returns, for tests that answer name lookups
// through the socket routing seam (WinsockRoutes' function table).
#pragma once
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// A list of the IPv4 addresses (host order, in their order) with node as its canonical name;
// EAI_NONAME for none. Freed by FreeFakeAddrInfo.
inline int MakeFakeAddrInfo(const char* node, const std::vector<uint32_t>& addresses, addrinfo** res) {
  addrinfo* head = nullptr;
  for (auto a = addresses.rbegin(); a != addresses.rend(); ++a) {
    auto* ai = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in)));
    auto* sin = reinterpret_cast<sockaddr_in*>(ai + 1);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(*a);
    ai->ai_family = AF_INET;
    ai->ai_socktype = SOCK_STREAM;
    ai->ai_addr = reinterpret_cast<sockaddr*>(sin);
    ai->ai_addrlen = sizeof(sockaddr_in);
    ai->ai_next = head;
    head = ai;
  }
  if (head) head->ai_canonname = strdup(node ? node : "");
  *res = head;
  return head ? 0 : EAI_NONAME;
}

inline void FreeFakeAddrInfo(addrinfo* ai) {
  while (ai) {
    addrinfo* next = ai->ai_next;
    std::free(ai->ai_canonname);
    std::free(ai);
    ai = next;
  }
}
