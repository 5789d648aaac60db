// qadmin's virtual-host, virtual-mailbox and outbound-job commands. A virtual host is named by its
// domain and found by token through the server's list of hosts; a virtual mailbox maps one local part
// of a virtual host to an address, a mailbox of this site or any other.

#include <cctype>
#include <cstdio>
#include <cstring>

#include "Brondel/client/ServerStub.h"
#include "DomainNameArchive.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "SendToList.h"
#include "VirtualHostService.h"
#include "NamedEntry.h"
#include "QadminCommand.h"

namespace qadmin {
namespace {

const char* Text(const char* t) { return t ? t : ""; }

// The class of the classified domains the site takes as its own (domains-set NAME=64).
constexpr uint32_t kOwnDomainClass = 64;

std::string Forward(const char* user, const char* host) {
  return host ? std::string(Text(user)) + "@" + host : std::string();
}

// The host of that domain (a reference kept by the caller's array): kDone, else a failure said
// (no such host, the connection was lost, or the site could not read its hosts).
int FindHost(Context& c, const std::string& domain, GenericDatabaseItemArray& hosts, VirtualHostItem*& found,
             const char* what) {
  found = nullptr;
  if (const int fetched = Fetched(c.stub, c.stub.ListVirtualHosts(hosts)); fetched < 0)
    return LookFailed(fetched, what);
  found = NamedEntry(hosts, &VirtualHostItem::HOSTNAME, domain);
  if (found) return kDone;
  return Fail(kRefused, std::string(what) + ": no virtual host " + domain);
}

// Whether the site takes the domain as its own already: its DomainName, a name below it, or
// localhost (a virtual host cannot have such a name).
bool IsSitesOwnDomain(const std::string& domain, const std::string& siteDomain) {
  const std::string d = LowerCase(domain), own = LowerCase(siteDomain);
  if (d == "localhost") return true;
  if (own.empty() || d.size() < own.size()) return false;
  return d == own || (d.size() > own.size() && d.compare(d.size() - own.size(), own.size(), own) == 0 &&
                      d[d.size() - own.size() - 1] == '.');
}

int VhostList(Context& c) {
  if (c.args.size() != 1) return Fail(kUsageError, "vhost-list takes no argument");
  ServerStub& stub = c.stub;
  GenericDatabaseItemArray list;
  if (const int verdict = Verdict(stub, stub.ListVirtualHosts(list), "vhost-list"); verdict != kDone) return verdict;
  if (list.Count() == 0) SayEmpty("no virtual hosts");
  for (GenericDatabaseItem* item : list) {
    auto* host = static_cast<VirtualHostItem*>(item);
    std::printf("%d\t%s\t%d\t%s\n", host->HOSTTOKEN, Text(host->HOSTNAME), host->FLAGS,
                Forward(host->FWDUSER, host->FWDHOST).c_str());
  }
  return kDone;
}

int VhostAdd(Context& c) {
  ServerStub& stub = c.stub;
  const std::vector<std::string>& args = c.args;
  if (args.size() != 2 || args[1].empty()) return Fail(kUsageError, "vhost-add: a domain is needed");
  // The site keeps host names in lower case.
  const std::string name = LowerCase(args[1]);
  GenericDatabaseItemArray hosts;
  if (const int fetched = Fetched(stub, stub.ListVirtualHosts(hosts)); fetched < 0)
    return LookFailed(fetched, "vhost-add");
  if (NamedEntry(hosts, &VirtualHostItem::HOSTNAME, name))
    return Fail(kRefused, "vhost-add: refused: the virtual host " + name + " exists");
  SmartRef<VirtualAgentParameters> settings(new VirtualAgentParameters());
  if (stub.GetServerSettings(*settings.Get()) < 0) return Lost("vhost-add");
  if (IsSitesOwnDomain(name, Text(settings->DomainName)))
    return Fail(kRefused, "vhost-add: refused: " + name + " is the site's own domain (DomainName " +
                              Text(settings->DomainName) + ")");
  SmartRef<VirtualHostItem> item(new VirtualHostItem());
  item->HOSTNAME = strdup(name.c_str());
  const Answer rc = Took(stub, stub.AddVirtualHost(item.Get()));
  std::string why;
  if (rc.Refused()) {
    // The site's answer is a bare refusal: the cause is told only where a look shows it.
    hosts.DeleteAll();
    const int fetched = Fetched(stub, stub.ListVirtualHosts(hosts));
    if (fetched == kLookUnreadable) return TableError("vhost-add");
    DomainNameArchive classified;
    uint32_t value = 0;
    if (fetched == 0 && NamedEntry(hosts, &VirtualHostItem::HOSTNAME, name))
      why = "the virtual host " + name + " exists";
    else if (stub.GetClassifiedDomains(classified) == 0 && classified.Find(name.c_str(), &value) &&
             value == kOwnDomainClass)
      why = name + " is one of the site's own domains (classified " + std::to_string(kOwnDomainClass) + ")";
  }
  return Outcome(rc, "vhost-add",
                 "virtual host " + name + " added (token " + std::to_string(item->HOSTTOKEN) + ")", why);
}

int VhostDelete(Context& c) {
  const std::vector<std::string>& args = c.args;
  if (args.size() != 2) return Fail(kUsageError, "vhost-delete: a domain is needed");
  GenericDatabaseItemArray hosts;
  VirtualHostItem* host = nullptr;
  if (int rc = FindHost(c, args[1], hosts, host, "vhost-delete"); rc != kDone) return rc;
  return Outcome(c.stub, c.stub.DeleteVirtualHost(host->HOSTTOKEN), "vhost-delete",
                 std::string("virtual host ") + Text(host->HOSTNAME) + " deleted, with its virtual mailboxes");
}

// The host's mailbox of that name, or null: 0, or the look's failure (kLookLost, kLookUnreadable).
int FindMailbox(Context& c, int32_t token, const std::string& name, GenericDatabaseItemArray& list,
                VirtualMailboxItem*& found) {
  found = nullptr;
  if (const int fetched = Fetched(c.stub, c.stub.ListVirtualMailboxes(token, list)); fetched < 0) return fetched;
  found = NamedEntry(list, &VirtualMailboxItem::USERNAME, name);
  return 0;
}

int VmailboxList(Context& c) {
  if (c.args.size() != 2) return Fail(kUsageError, "vmailbox-list: a virtual host's domain is needed");
  GenericDatabaseItemArray hosts, list;
  VirtualHostItem* host = nullptr;
  if (int rc = FindHost(c, c.args[1], hosts, host, "vmailbox-list"); rc != kDone) return rc;
  if (const int verdict = Verdict(c.stub, c.stub.ListVirtualMailboxes(host->HOSTTOKEN, list), "vmailbox-list");
      verdict != kDone)
    return verdict;
  if (list.Count() == 0) SayEmpty(("no virtual mailboxes of " + c.args[1]).c_str());
  for (GenericDatabaseItem* item : list) {
    auto* box = static_cast<VirtualMailboxItem*>(item);
    std::printf("%s\t%s\n", Text(box->USERNAME), Forward(box->FWDUSER, box->FWDHOST).c_str());
  }
  return kDone;
}

// vmailbox-add DOMAIN NAME ADDRESS and vmailbox-forward DOMAIN NAME ADDRESS.
int VmailboxSet(Context& c, bool add) {
  const char* what = add ? "vmailbox-add" : "vmailbox-forward";
  std::string user, target;
  if (c.args.size() != 4 || !IsMailboxName(c.args[2]) || !SplitMailAddress(c.args[3], user, target))
    return Fail(kUsageError, std::string(what) + ": DOMAIN NAME ADDRESS (a local part, then user@host)");
  const std::string name = LowerCase(c.args[2]);
  GenericDatabaseItemArray hosts, list;
  VirtualHostItem* host = nullptr;
  if (int rc = FindHost(c, c.args[1], hosts, host, what); rc != kDone) return rc;
  const std::string address = name + "@" + Text(host->HOSTNAME);
  VirtualMailboxItem* existing = nullptr;
  if (const int look = FindMailbox(c, host->HOSTTOKEN, name, list, existing); look < 0) return LookFailed(look, what);
  if (add && existing) return Fail(kRefused, std::string(what) + ": refused: " + address + " exists");
  if (!add && !existing) return Fail(kRefused, std::string(what) + ": no virtual mailbox " + address);
  SmartRef<VirtualMailboxItem> item(new VirtualMailboxItem());
  item->HOSTTOKEN = host->HOSTTOKEN;
  item->USERNAME = strdup(name.c_str());
  item->FLAGS = existing ? existing->FLAGS : 0;
  item->FWDUSER = strdup(user.c_str());
  item->FWDHOST = strdup(LowerCase(target).c_str());
  const int rc = add ? c.stub.AddVirtualMailbox(item.Get()) : c.stub.UpdateVirtualMailbox(item.Get());
  return Outcome(c.stub, rc, what,
                 "virtual mailbox " + address + (add ? " added" : " changed") + ": its mail goes to " + user + "@" +
                     LowerCase(target));
}

int VmailboxAdd(Context& c) { return VmailboxSet(c, true); }
int VmailboxForward(Context& c) { return VmailboxSet(c, false); }

int VmailboxDelete(Context& c) {
  if (c.args.size() != 3) return Fail(kUsageError, "vmailbox-delete: DOMAIN NAME");
  const std::string name = LowerCase(c.args[2]);
  GenericDatabaseItemArray hosts, list;
  VirtualHostItem* host = nullptr;
  if (int rc = FindHost(c, c.args[1], hosts, host, "vmailbox-delete"); rc != kDone) return rc;
  const std::string address = name + "@" + Text(host->HOSTNAME);
  VirtualMailboxItem* existing = nullptr;
  if (const int look = FindMailbox(c, host->HOSTTOKEN, name, list, existing); look < 0)
    return LookFailed(look, "vmailbox-delete");
  if (!existing) return Fail(kRefused, "vmailbox-delete: no virtual mailbox " + address);
  return Outcome(c.stub, c.stub.DeleteVirtualMailbox(existing), "vmailbox-delete",
                 "virtual mailbox " + address + " deleted");
}

int JobsList(Context& c) {
  if (c.args.size() != 1) return Fail(kUsageError, "jobs-list takes no argument");
  ServerStub& stub = c.stub;
  // A page at a time: however long the queue, only one page is held.
  size_t listed = 0;
  const int rc = stub.WalkOutboundJobs([&](GenericDatabaseItemArray& page) {
    for (GenericDatabaseItem* item : page) {
      auto* job = static_cast<SendListItem*>(item);
      // Job and message ids as the trace log shows them: unsigned hexadecimal.
      std::printf("%x\t%08X%08X%08X\t%s@%s\t%s@%s\n", static_cast<uint32_t>(job->JOBID), uint32_t(job->MSGID1),
                  uint32_t(job->MSGID2), uint32_t(job->MSGID3), Text(job->FROMUSER), Text(job->FROMHOST),
                  Text(job->TOUSER), Text(job->TOHOST));
    }
    listed += page.Count();
    return true;
  });
  if (const int verdict = Verdict(stub, rc, "jobs-list"); verdict != kDone) return verdict;
  if (listed == 0) SayEmpty("no outbound jobs");
  return kDone;
}

const Registration kCommands(30, {
    {"vhost-list", "  vhost-list | vhost-add DOMAIN | vhost-delete DOMAIN\n", VhostList},
    {"vhost-add", "", VhostAdd},
    {"vhost-delete", "", VhostDelete},
    {"vmailbox-list",
     "  vmailbox-list DOMAIN | vmailbox-delete DOMAIN NAME\n"
     "  vmailbox-add DOMAIN NAME ADDRESS | vmailbox-forward DOMAIN NAME ADDRESS\n"
     "      a virtual host's mailbox NAME@DOMAIN, whose mail goes to ADDRESS (user@host: a mailbox of this\n"
     "      site or any other)\n",
     VmailboxList},
    {"vmailbox-add", "", VmailboxAdd},
    {"vmailbox-forward", "", VmailboxForward},
    {"vmailbox-delete", "", VmailboxDelete},
    {"jobs-list", "  jobs-list              (JOB MESSAGE FROM TO; ids in hexadecimal, as the trace log shows them)\n", JobsList},
});

}  // namespace
}  // namespace qadmin
