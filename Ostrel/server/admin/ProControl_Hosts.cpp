// ProControl: virtual hosts with their mailboxes, and the outbound jobs.
#include "GenericDatabaseItem.h"
#include "MainMsgService.h"
#include "SendToList.h"
#include "VirtualHostService.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/server/admin/ProControl.h"

namespace {

// Loads a whole table under its read lock; an unreadable table gives an empty list.
void LoadShared(GenericDatabase& table, GenericDatabaseItemArray& list) {
  AutoReadLock hold(table);
  if (table.LoadAll(list) < 0) list.DeleteAll();
}

}  // namespace

void ProControl::ListVirtualHosts() {
  GenericDatabaseItemArray list;
  if (Guarded([&] {
        LoadShared(Agent().VirtualHosts().Hosts(), list);
        return 0;
      }) < 0) {
    list.DeleteAll();
  }
  WriteRecords(list);
}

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
  GenericDatabaseItemArray list;
  if (Guarded([&] { return Agent().VirtualHosts().Mailboxes().ListHostMailboxes(token, list); }) < 0) {
    list.DeleteAll();
  }
  WriteRecords(list);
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

void ProControl::ListOutboundJobs() {
  GenericDatabaseItemArray list;
  if (Guarded([&] {
        LoadShared(Agent().OutboundTable(), list);
        return 0;
      }) < 0) {
    list.DeleteAll();
  }
  WriteRecords(list);
}

void ProControl::CancelOutboundJob() {
  int32_t jobId = 0;
  if (!ReadNumber(jobId)) return;
  Reply([&] { return Agent().MessageService().CancelJob(jobId); });
}
