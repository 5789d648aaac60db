// qadmin's virtual-host and outbound-job commands.
#include <strings.h>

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
  if (args.size() != 2) return Fail(kFailed, "vhost-add: a domain is needed");
  SmartRef<VirtualHostItem> item(new VirtualHostItem());
  item->HOSTNAME = strdup(args[1].c_str());
  const int rc = Verdict(stub, stub.AddVirtualHost(item.Get()), "vhost-add");
  if (rc == kDone) std::printf("%d\n", item->HOSTTOKEN);
  return rc;
}

int VhostDelete(Context& c) {
  ServerStub& stub = c.stub;
  const std::vector<std::string>& args = c.args;
  if (args.size() != 2) return Fail(kFailed, "vhost-delete: a domain is needed");
  GenericDatabaseItemArray list;
  if (stub.ListVirtualHosts(list) < 0) return Lost("vhost-delete");
  for (GenericDatabaseItem* item : list) {
    auto* host = static_cast<VirtualHostItem*>(item);
    if (host->HOSTNAME && strcasecmp(host->HOSTNAME, args[1].c_str()) == 0) {
      return Verdict(stub, stub.DeleteVirtualHost(host->HOSTTOKEN), "vhost-delete");
    }
  }
  return Fail(kRefused, "vhost-delete: no virtual host " + args[1]);
}

int JobsList(Context& c) {
  ServerStub& stub = c.stub;
  GenericDatabaseItemArray list;
  if (stub.ListOutboundJobs(list) < 0) return Lost("jobs-list");
  for (GenericDatabaseItem* item : list) {
    auto* job = static_cast<SendListItem*>(item);
    auto text = [](const char* t) { return t ? t : ""; };
    std::printf("%d\t%08X%08X%08X\t%s@%s\t%s@%s\n", job->JOBID, uint32_t(job->MSGID1),
                uint32_t(job->MSGID2), uint32_t(job->MSGID3), text(job->FROMUSER), text(job->FROMHOST),
                text(job->TOUSER), text(job->TOHOST));
  }
  return kDone;
}

const Registration kCommands(30, {
    {"vhost-list", "  vhost-list | vhost-add DOMAIN | vhost-delete DOMAIN\n", VhostList},
    {"vhost-add", "", VhostAdd},
    {"vhost-delete", "", VhostDelete},
    {"jobs-list", "  jobs-list\n", JobsList},
});

}  // namespace
}  // namespace qadmin
