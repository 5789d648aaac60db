// DnsApi: the system DNS library, bound at start (`BindDnsApi`). Here it is libresolv, asked with
// res_nquery on a per-thread resolver state, its answers read by our own message decoder and its
// failures reported with the status codes of the platform DNS API the resolver was written for.
// The table is the test seam of the resolver's system path: a test may install its own table, or
// none, to make lookups go through the resolver's own TCP client.
// Each thread's state is made again at its next query whenever the resolver configuration file has
// changed since (its identity, size or modification time): a configuration rewritten while the site
// runs (a DHCP renewal, an operator's fix) is used from the next query on.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DnsMessage.h"

// Status codes of DnsQuery_A. A name that does not exist (kDnsErrorNameError) and no record of the
// type (kDnsInfoNoRecords) are given only for an answer that says so whole: a response, not
// truncated, with that response code.
enum : int {
  kDnsErrorTimeout = 1460,
  kDnsErrorFormat = 9001,
  kDnsErrorServerFailure = 9002,
  kDnsErrorNameError = 9003,
  kDnsErrorNotImplemented = 9004,
  kDnsErrorRefused = 9005,
  kDnsInfoNoRecords = 9501,
  kDnsErrorBadPacket = 9502,
};

// The records of an answer section.
struct DnsRecordList {
  std::vector<MXHost> records;
};

struct DnsApiTable {
  // Asks for the records of `type` for `name`, the name as given (no search suffixes). 0 with
  // *result set (free it with DnsRecordListFree), or a status code with *result null.
  int (*DnsQuery_A)(const char* name, uint16_t type, DnsRecordList** result);
  void (*DnsRecordListFree)(DnsRecordList* list);
};

// The bound table, null when no system DNS library is bound. The system table is bound on first
// use unless a table (or none) was set explicitly.
const DnsApiTable* BoundDnsApi();
// Binds the system table (libresolv); true when bound.
bool BindDnsApi();
// Installs a table (null: none bound) and returns the one bound before (tests).
const DnsApiTable* SetDnsApi(const DnsApiTable* table);
// The libresolv table.
const DnsApiTable& SystemDnsApi();

// Test seam: the name servers the system table asks, with short retry times (empty: the
// servers of the resolver configuration). Takes effect for each thread at its next query.
void SetSystemDnsServers(const std::vector<sockaddr_in>& servers);

// The resolver configuration file, read by the system table and by the own client's server list
// (`DNSList`); null: the system's, /etc/resolv.conf. Test seam: the name servers a file of a test
// names are asked on `port`, with short retry times, so that a fake server on a free port stands for
// them.
void SetResolverConfiguration(const char* path, uint16_t port = kDnsPort);
std::string ResolverConfigurationPath();
