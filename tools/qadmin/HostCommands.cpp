// qadmin's virtual-host and outbound-job commands.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "Brondel/client/ServerStub.h"
#include "SendToList.h"
#include "VirtualHostService.h"
#include "QadminCommand.h"

namespace qadmin {
namespace {

int VhostList(Context& c) {
  ServerStub& stub = c.stub;
  GenericDatabaseItemArray list;
  if (stub.ListVirtualHosts(list) < 0) return Lost("vhost-list");
  if (list.Count() == 0) SayEmpty("no virtual hosts");
  for (GenericDatabaseItem* item : list) {
    auto* host = static_cast<VirtualHostItem*>(item);
    std::string forward;
    if (host->FWDHOST) forward = std::string(host->FWDUSER ? host->FWDUSER : "") + "@" + host->FWDHOST;
    std::printf("%d\t%s\t%d\t%s\n", host->HOSTTOKEN, host->HOSTNAME ? host->HOSTNAME : "", host->FLAGS,
                forward.c_str());
  }
  return kDone;
}

int VhostAdd(Context& c) {
  ServerStub& stub = c.stub;
  const std::vector<std::string>& args = c.args;
  if (args.size() != 2) return Fail(kUsageError, "vhost-add: a domain is needed");
  SmartRef<VirtualHostItem> item(new VirtualHostItem());
  item->HOSTNAME = strdup(args[1].c_str());
  const int rc = Verdict(stub, stub.AddVirtualHost(item.Get()), "vhost-add");
  if (rc == kDone) {
    // The site keeps host names in lower case.
    std::string name = args[1];
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::printf("virtual host %s added (token %d)\n", name.c_str(), item->HOSTTOKEN);
  }
  return rc;
}

int VhostDelete(Context& c) {
  ServerStub& stub = c.stub;
  const std::vector<std::string>& args = c.args;
  if (args.size() != 2) return Fail(kUsageError, "vhost-delete: a domain is needed");
  GenericDatabaseItemArray list;
  if (stub.ListVirtualHosts(list) < 0) return Lost("vhost-delete");
  for (GenericDatabaseItem* item : list) {
    auto* host = static_cast<VirtualHostItem*>(item);
    if (host->HOSTNAME && strcasecmp(host->HOSTNAME, args[1].c_str()) == 0) {
      const int rc = Verdict(stub, stub.DeleteVirtualHost(host->HOSTTOKEN), "vhost-delete");
      if (rc == kDone) std::printf("virtual host %s deleted\n", host->HOSTNAME);
      return rc;
    }
  }
  return Fail(kRefused, "vhost-delete: no virtual host " + args[1]);
}

int JobsList(Context& c) {
  ServerStub& stub = c.stub;
  GenericDatabaseItemArray list;
  if (stub.ListOutboundJobs(list) < 0) return Lost("jobs-list");
  if (list.Count() == 0) SayEmpty("no outbound jobs");
  for (GenericDatabaseItem* item : list) {
    auto* job = static_cast<SendListItem*>(item);
    auto text = [](const char* t) { return t ? t : ""; };
    // Job and message ids as the trace log shows them: unsigned hexadecimal.
    std::printf("%x\t%08X%08X%08X\t%s@%s\t%s@%s\n", static_cast<uint32_t>(job->JOBID), uint32_t(job->MSGID1),
                uint32_t(job->MSGID2), uint32_t(job->MSGID3), text(job->FROMUSER), text(job->FROMHOST),
                text(job->TOUSER), text(job->TOHOST));
  }
  return kDone;
}

const Registration kCommands(30, {
    {"vhost-list", "  vhost-list | vhost-add DOMAIN | vhost-delete DOMAIN\n", VhostList},
    {"vhost-add", "", VhostAdd},
    {"vhost-delete", "", VhostDelete},
    {"jobs-list", "  jobs-list              (JOB MESSAGE FROM TO; ids in hexadecimal, as the trace log shows them)\n", JobsList},
});

}  // namespace
}  // namespace qadmin
