// ProControl: virtual hosts with their mailboxes, and the outbound jobs.
#include "GenericDatabaseItem.h"
#include "MainMsgService.h"
#include "SendToList.h"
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

void ProControl::ListOutboundJobs() { SendTable("outbound jobs", Agent().OutboundTable()); }

void ProControl::CancelOutboundJob() {
  int32_t jobId = 0;
  if (!ReadNumber(jobId)) return;
  Reply([&] { return Agent().MessageService().CancelJob(jobId); });
}
