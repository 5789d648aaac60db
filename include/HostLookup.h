// HostLookup: the IPv4 addresses of a host name, looked up so that the caller can give the lookup up.
// The lookup runs in the C library's asynchronous form (getaddrinfo_a, through the socket table) and
// is waited for in slices of at most 50 ms; between slices the caller's check says whether to go on,
// and the deadline is checked, so a name service that never answers holds the caller no longer than
// it allows. A lookup given up is cancelled; one the library has begun and can no longer cancel is
// left to finish with storage of its own, which a later lookup frees once the library is done with it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

// Looks up host's IPv4 addresses (network order, in the order found). 0, or -1 with the reason in
// error as a Winsock code: WSAHOST_NOT_FOUND (no such name, or no IPv4 address), WSATRY_AGAIN or
// WSANO_RECOVERY (the name service failed), WSAETIMEDOUT (the deadline passed), WSAEINTR (goOn
// answered false). goOn may be empty: the lookup then ends only by itself or by the deadline.
int LookupHostWithin(const char* host, std::chrono::steady_clock::time_point end,
                     const std::function<bool()>& goOn, std::vector<uint32_t>& addressesNet, int* error);

// Lookups given up that the library is still running (tests).
size_t HostLookupsLeft();
