// Virtual hosts and their mailboxes: the two tables, the token numbering, the service's recipient
// check and delivery routing, and the token cache.
#include "VirtualHostService.h"

#include "MainMsgBase.h"
#include "Ostrel/server/MailEnvelope.h"

VirtualHostItem::~VirtualHostItem() { FreeFields(); }
void VirtualHostItem::Init() {
  HOSTTOKEN = -1;
  HOSTNAME = FWDUSER = FWDHOST = nullptr;
  FLAGS = 0;
}
void VirtualHostItem::Reset() {
  FreeFields();
  Init();
}
void VirtualHostItem::AfterRead() {}
bool VirtualHostItem::DescribeField(int, ItemFieldDesc&) { return false; }

VirtualMailboxItem::~VirtualMailboxItem() { FreeFields(); }
void VirtualMailboxItem::Init() {
  HOSTTOKEN = -1;
  USERNAME = FWDUSER = FWDHOST = nullptr;
  FLAGS = 0;
}
void VirtualMailboxItem::Reset() {
  FreeFields();
  Init();
}
void VirtualMailboxItem::AfterRead() {}
bool VirtualMailboxItem::DescribeField(int, ItemFieldDesc&) { return false; }

VirtualHostBase::VirtualHostBase() : GenericDatabase("M_VirtualHosts") {}
const DbFieldInfo* VirtualHostBase::FieldList() {
  static const DbFieldInfo fields[] = {
      {"HOSTTOKEN", 'N', 11, 0, 0}, {"HOSTNAME", 'C', kHostWidth, 0, 0}, {"FLAGS", 'N', 11, 0, 0},
      {"FWDUSER", 'C', kNameWidth, 0, 0}, {"FWDHOST", 'C', kHostWidth, 0, 0}, {nullptr, 0, 0, 0, 0},
  };
  return fields;
}
const char* const* VirtualHostBase::IndexedFields() { return nullptr; }
char* VirtualHostBase::KeyQuery(GenericDatabaseItem*) { return nullptr; }
char* VirtualHostBase::UpdateQuery(GenericDatabaseItem*) { return nullptr; }
int VirtualHostBase::AddHost(VirtualHostItem*) { return -1; }
int VirtualHostBase::DeleteHost(int32_t) { return -1; }
int VirtualHostBase::ReadHost(int32_t, VirtualHostItem*) { return -1; }
int VirtualHostBase::UpdateHost(VirtualHostItem*) { return -1; }
int VirtualHostBase::NextToken(int32_t*) { return -1; }
int VirtualHostBase::LookupToken(const char*, int32_t*) { return -1; }

VirtualMailboxBase::VirtualMailboxBase() : GenericDatabase("M_VirtualMailboxes") {}
const DbFieldInfo* VirtualMailboxBase::FieldList() {
  static const DbFieldInfo fields[] = {
      {"HOSTTOKEN", 'N', 11, 0, 0}, {"USERNAME", 'C', kNameWidth, 0, 0}, {"FLAGS", 'N', 11, 0, 0},
      {"FWDUSER", 'C', kNameWidth, 0, 0}, {"FWDHOST", 'C', kHostWidth, 0, 0}, {nullptr, 0, 0, 0, 0},
  };
  return fields;
}
const char* const* VirtualMailboxBase::IndexedFields() { return nullptr; }
char* VirtualMailboxBase::KeyQuery(GenericDatabaseItem*) { return nullptr; }
int VirtualMailboxBase::DeleteHostMailboxes(int32_t) { return -1; }
int VirtualMailboxBase::ListHostMailboxes(int32_t, GenericDatabaseItemArray&) { return -1; }

VirtualHostService::VirtualHostService() = default;
VirtualHostService::~VirtualHostService() = default;
int VirtualHostService::Open() { return -1; }
int VirtualHostService::AddHost(VirtualHostItem*) { return -1; }
int VirtualHostService::AddMailbox(VirtualMailboxItem*) { return -1; }
int VirtualHostService::LookupHostToken(const char*, int32_t*) { return -1; }
int VirtualHostService::GetMailboxForward(int32_t, const char*, EMailAddr&) { return -1; }
int VirtualHostService::DeleteMailbox(int32_t, const char*) { return -1; }
int VirtualHostService::DeleteHost(int32_t) { return -1; }
int VirtualHostService::SetHostForward(int32_t, const EMailAddr&) { return -1; }
int VirtualHostService::SetMailboxForward(int32_t, const char*, const EMailAddr&) { return -1; }
int VirtualHostService::RouteRecipient(int32_t, MailSession&) { return -1; }
int VirtualHostService::CheckRecipient(int32_t, const char*) { return -1; }
void VirtualHostService::ForgetToken(int32_t) {}
bool VirtualHostService::RememberToken(int32_t, bool) { return false; }
bool VirtualHostService::IsKnownHost(int32_t) { return false; }
int VirtualHostService::ReadMailbox(int32_t, const char*, VirtualMailboxItem*) { return -1; }
