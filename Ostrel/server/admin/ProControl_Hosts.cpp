// ProControl: virtual hosts with their mailboxes, and the outbound jobs.
#include "GenericDatabaseItem.h"
#include "MainMsgService.h"
#include "SendToList.h"
#include "sqlQueryClass.h"
#include "Ostrel/shared/AdminCommand.h"
#include "VirtualHostService.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/server/admin/ProControl.h"

void ProControl::ListVirtualHosts() { SendTable("virtual hosts", Agent().VirtualHosts().Hosts()); }

void ProControl::AddVirtualHost() {
  SmartRef<VirtualHostItem> item(new VirtualHostItem());
  if (!ReadRecord(item.Get())) return;
  const int rc = Guarded([&] { return Agent().VirtualHosts().AddHost(item.Get()); });
  if (SendStatus(rc == 0 ? 0 : 1) < 0 || rc != 0) return;
  if (Socket()->WriteInt32(item->HOSTTOKEN) < 0 || Socket()->Flush() < 0) Abort();
}

void ProControl::DeleteVirtualHost() {
  int32_t token = 0;
  if (!ReadNumber(token)) return;
  Reply([&] { return Agent().VirtualHosts().DeleteHost(token); });
}

void ProControl::UpdateVirtualHost() {
  SmartRef<VirtualHostItem> item(new VirtualHostItem());
  if (!ReadRecord(item.Get())) return;
  Reply([&] { return Agent().VirtualHosts().Hosts().UpdateHost(item.Get()); });
}

void ProControl::ListVirtualMailboxes() {
  int32_t token = 0;
  if (!ReadNumber(token)) return;
  SendRecords("virtual mailboxes", [&](GenericDatabaseItemArray& list) {
    return Agent().VirtualHosts().Mailboxes().ListHostMailboxes(token, list);
  });
}

void ProControl::UpdateVirtualMailbox() {
  SmartRef<VirtualMailboxItem> item(new VirtualMailboxItem());
  if (!ReadRecord(item.Get())) return;
  Reply([&] {
    VirtualMailboxBase& table = Agent().VirtualHosts().Mailboxes();
    AutoWriteLock hold(table);
    return table.UpdateItem(item.Get());
  });
}

void ProControl::DeleteVirtualMailbox() {
  SmartRef<VirtualMailboxItem> item(new VirtualMailboxItem());
  if (!ReadRecord(item.Get())) return;
  Reply([&] {
    VirtualMailboxBase& table = Agent().VirtualHosts().Mailboxes();
    AutoWriteLock hold(table);
    return table.DeleteItem(item.Get());
  });
}

void ProControl::AddVirtualMailbox() {
  SmartRef<VirtualMailboxItem> item(new VirtualMailboxItem());
  if (!ReadRecord(item.Get())) return;
  Reply([&] { return Agent().VirtualHosts().AddMailbox(item.Get()); });
}

namespace {

// The jobs after `after` (from the first when !hasAfter) in JOBID order, at most one page, read under
// the queue's read lock, which is given back before the page is sent: a listing delays a job take
// or a store by one page's read at most.
int LoadJobPage(GenericDatabase& queue, bool hasAfter, int32_t after, GenericDatabaseItemArray& page) {
  sqlQueryClass q;
  AutoReadLock hold(queue);
  const int rc = queue.LoadSome(hasAfter ? q.Format("JOBID>%ld", after) : nullptr, "JOBID",
                                AdminLink::kJobsPageSize, page);
  return rc < 0 ? -1 : 0;
}

int32_t LastJobId(const GenericDatabaseItemArray& page) {
  return static_cast<const SendListItem*>(page.At(page.Count() - 1))->JOBID;
}

}  // namespace

void ProControl::ListOutboundJobs() {
  // The old form sends its count first, so every page is read before anything is sent; the lock is
  // held for one page at a time.
  SendRecords("outbound jobs", [this](GenericDatabaseItemArray& list) {
    GenericDatabaseItemArray page;
    bool hasAfter = false;
    int32_t after = 0;
    for (;;) {
      if (LoadJobPage(Agent().OutboundTable(), hasAfter, after, page) < 0) return -1;
      const size_t count = page.Count();
      if (count == 0) return 0;
      after = LastJobId(page);
      hasAfter = true;
      for (GenericDatabaseItem* item : page) {
        item->AddRef();
        list.Append(item);
      }
      page.DeleteAll();
      if (count < AdminLink::kJobsPageSize) return 0;
    }
  });
}

void ProControl::ListOutboundJobsPage() {
  int32_t hasAfter = 0, after = 0;
  if (!ReadNumber(hasAfter)) return;
  if (hasAfter != 0 && !ReadNumber(after)) return;
  SendRecords("outbound jobs", [&](GenericDatabaseItemArray& page) {
    return LoadJobPage(Agent().OutboundTable(), hasAfter != 0, after, page);
  });
}

void ProControl::CancelOutboundJob() {
  int32_t jobId = 0;
  if (!ReadNumber(jobId)) return;
  Reply([&] { return Agent().MessageService().CancelJob(jobId); });
}
