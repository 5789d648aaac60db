// Virtual hosts and their mailboxes: the two tables, the token numbering, the service's recipient
// check at SMTP time and routing at delivery time, and the cache of known host tokens.
#include "VirtualHostService.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "MainMsgBase.h"
#include "MailEnvelope.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "sqlQueryClass.h"
#include "tier3/GuardedChange.h"
#include "tier3/TableScopes.h"

using storeops::Change;
using storeops::Guarded;
using tablescope::Cursor;

namespace {

enum HostColumn { kHostToken, kHostName, kHostFlags, kHostFwdUser, kHostFwdHost };

// Column indices in the order FieldList and DescribeField lay out the host table (token, name,
// flags, forward user, forward host); they are used to read a cursor column and to name columns to
// clear on update.
void SetText(char*& field, const char* text) {
  std::free(field);
  // A null or blank text leaves the field as nullptr, never an empty string, so the null checks in
  // the mode and mailbox validation treat blank input as missing.
  field = (text && !IsBlank(text)) ? strdup(text) : nullptr;
}

std::string TokenFilter(int32_t hostToken) {
  // Builds the row filter for one host token. Updates, host deletion and the mailbox delete and
  // list all select rows through this same text.
  sqlQueryClass q;
  return q.Format("HOSTTOKEN=%ld", hostToken);
}

// Copies an item's two forward fields into an address (empty when either part is missing).
void ForwardAddress(const char* user, const char* host, EMailAddr& address) {
  if (IsBlank(user) || IsBlank(host))
    address.Clear();
  else
    address.Set(user, host);
}

}  // namespace

// ---- items -------------------------------------------------------------------------------------

VirtualHostItem::~VirtualHostItem() { FreeFields(); }

void VirtualHostItem::Init() {
  // A token of -1 means no token is assigned yet. The pointers are overwritten without being
  // freed, so Init is only safe on a fresh item or after FreeFields.
  HOSTTOKEN = -1;
  HOSTNAME = FWDUSER = FWDHOST = nullptr;
  FLAGS = 0;
}

void VirtualHostItem::Reset() {
  // Free before Init: calling Init alone would drop the strings still owned by the item.
  FreeFields();
  Init();
}

void VirtualHostItem::AfterRead() {
  NormalizeNameField(&HOSTNAME);
  NormalizeNameField(&FWDUSER);
  NormalizeNameField(&FWDHOST);
}

bool VirtualHostItem::DescribeField(int i, ItemFieldDesc& out) {
  // Index i follows the column order of FieldList and HostColumn; any index past the fifth field
  // returns false.
  switch (i) {
    case 0: out = {&HOSTTOKEN, ItemNumber, true, true}; return true;
    case 1: out = {&HOSTNAME, ItemText, true, true}; return true;
    case 2: out = {&FLAGS, ItemNumber, true, true}; return true;
    case 3: out = {&FWDUSER, ItemText, true, true}; return true;
    case 4: out = {&FWDHOST, ItemText, true, true}; return true;
  }
  return false;
}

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

void VirtualMailboxItem::AfterRead() {
  NormalizeNameField(&USERNAME);
  NormalizeNameField(&FWDUSER);
  NormalizeNameField(&FWDHOST);
  // A forward user without a forward host is dropped on read, so a stored mailbox never carries
  // half a forward address.
  if (!FWDHOST) {
    std::free(FWDUSER);
    FWDUSER = nullptr;
  }
}

bool VirtualMailboxItem::DescribeField(int i, ItemFieldDesc& out) {
  switch (i) {
    case 0: out = {&HOSTTOKEN, ItemNumber, true, true}; return true;
    case 1: out = {&USERNAME, ItemText, true, true}; return true;
    case 2: out = {&FLAGS, ItemNumber, true, true}; return true;
    case 3: out = {&FWDUSER, ItemText, true, true}; return true;
    case 4: out = {&FWDHOST, ItemText, true, true}; return true;
  }
  return false;
}

// ---- VirtualHostBase ---------------------------------------------------------------------------

VirtualHostBase::VirtualHostBase() : GenericDatabase("M_VirtualHosts") {}

const DbFieldInfo* VirtualHostBase::FieldList() {
  // Host names are kept whole (a domain name has up to 253 characters).
  static const DbFieldInfo fields[] = {
      {"HOSTTOKEN", 'N', 11, 0, 0}, {"HOSTNAME", 'C', kHostWidth, 0, 0}, {"FLAGS", 'N', 11, 0, 0},
      {"FWDUSER", 'C', kNameWidth, 0, 0}, {"FWDHOST", 'C', kHostWidth, 0, 0}, {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

const char* const* VirtualHostBase::IndexedFields() {
  static const char* const fields[] = {"HOSTTOKEN", "HOSTNAME", nullptr};
  return fields;
}

char* VirtualHostBase::KeyQuery(GenericDatabaseItem* item) {
  auto* h = static_cast<VirtualHostItem*>(item);
  // No key for a blank name. %p pads and quotes the name to kHostWidth so it compares against the
  // fixed-width stored column, and the strdup copy belongs to the caller.
  if (!h || IsBlank(h->HOSTNAME)) return nullptr;
  sqlQueryClass q;
  return strdup(q.Format("HOSTNAME=%p", h->HOSTNAME, kHostWidth));
}

char* VirtualHostBase::UpdateQuery(GenericDatabaseItem* item) {
  auto* h = static_cast<VirtualHostItem*>(item);
  // Updates find the row by token rather than by name, so changing HOSTNAME rewrites the same row.
  return h ? strdup(TokenFilter(h->HOSTTOKEN).c_str()) : nullptr;
}

// Tokens are handed out counting down: an empty table gives kFirstToken, otherwise the lowest
// token minus one, e.g. a lowest token of 40 gives 39. Once token 1 is in use, every token is
// collected and the highest free one from kFirstToken down is taken. A success is cached in
// m_nextToken for AddHost.
int VirtualHostBase::NextToken(int32_t* token) {
  *token = 0;
  const int rc = Guarded([&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), nullptr, "HOSTTOKEN");
    if (WalkResult(cursor->First(relation)) != 0) {
      *token = kFirstToken;
      return 0;
    }
    const int32_t lowest = cursor->GetNumber(kHostToken);
    if (lowest > 1) {
      *token = lowest - 1;
      return 0;
    }
    // Counting down has reached the bottom: the first token not in use from the top.
    std::set<int32_t> used;
    // r starts at 0 so the record First already positioned on is counted before Next moves on.
    for (int r = 0; r == 0; r = WalkResult(cursor->Next(relation))) used.insert(cursor->GetNumber(kHostToken));
    for (int32_t t = kFirstToken; t > 0; --t)
      if (!used.count(t)) {
        *token = t;
        return 0;
      }
    return -1;  // every positive token is taken
  });
  if (rc == 0) m_nextToken = *token;
  return rc;
}

// Returns -1 for a missing or blank name and -2 when a field is too wide. Otherwise the token
// cached by an earlier NextToken is reused, and it is cleared only after a successful insert, so a
// failed insert keeps it for the next try.
int VirtualHostBase::AddHost(VirtualHostItem* item) {
  if (!item || IsBlank(item->HOSTNAME)) return -1;
  if (OversizedField(item) >= 0) return -2;
  return RunTableChange(*this, [&] {
    int32_t token = m_nextToken;
    if (token == 0) {
      const int rc = NextToken(&token);
      if (rc != 0) return rc;
    }
    item->HOSTTOKEN = token;
    const int rc = GenericDatabase::InsertUnlessPresent(item);
    if (rc == 0) m_nextToken = 0;
    return rc;
  });
}

int VirtualHostBase::DeleteHost(int32_t hostToken) {
  const std::string filter = TokenFilter(hostToken);
  int32_t count = 0;
  const int rc = RunTableChange(*this, [&] { return DeleteMatching(filter.c_str(), &count); });
  if (rc < 0) return rc;
  // 0 when at least one row was removed, 1 when none matched, negative on error.
  return count > 0 ? 0 : 1;
}

int VirtualHostBase::ReadHost(int32_t hostToken, VirtualHostItem* item) {
  if (!item) return -1;
  // Reset first so no field from an earlier read is left in the item. Callers treat 0 as found, a
  // positive result as not found and a negative one as an error.
  item->Reset();
  item->HOSTTOKEN = hostToken;
  AutoReadLock hold(*this);
  return ReadItem(item);
}

int VirtualHostBase::UpdateHost(VirtualHostItem* item) {
  if (!item) return -1;
  // The same normalization AfterRead applies is done before the width check, so the check sees the
  // form that is stored.
  NormalizeNameField(&item->HOSTNAME);
  NormalizeNameField(&item->FWDUSER);
  NormalizeNameField(&item->FWDHOST);
  if (OversizedField(item) >= 0) return -2;
  return RunTableChange(*this, [&] { return UpdateItem(item); });
}

int VirtualHostBase::LookupToken(const char* hostName, int32_t* token) {
  *token = 0;
  if (IsBlank(hostName)) return 1;
  // Names are compared lowercased. A name longer than the column cannot match, so it returns 1
  // without a query rather than risk the padded filter matching a cut name.
  const std::string name = Lower(hostName);
  if (name.size() > static_cast<size_t>(kHostWidth)) return 1;  // no stored name is that long
  sqlQueryClass q;
  q.Format("HOSTNAME=%p", name, kHostWidth);
  AutoReadLock hold(*this);
  return Guarded([&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), q.Text());
    if (WalkResult(cursor->First(relation)) != 0) return 1;
    *token = cursor->GetNumber(kHostToken);
    return 0;
  });
}

// ---- VirtualMailboxBase ------------------------------------------------------------------------

VirtualMailboxBase::VirtualMailboxBase() : GenericDatabase("M_VirtualMailboxes") {}

const DbFieldInfo* VirtualMailboxBase::FieldList() {
  static const DbFieldInfo fields[] = {
      {"HOSTTOKEN", 'N', 11, 0, 0}, {"USERNAME", 'C', kNameWidth, 0, 0}, {"FLAGS", 'N', 11, 0, 0},
      {"FWDUSER", 'C', kNameWidth, 0, 0}, {"FWDHOST", 'C', kHostWidth, 0, 0}, {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

const char* const* VirtualMailboxBase::IndexedFields() {
  static const char* const fields[] = {"HOSTTOKEN", nullptr};
  return fields;
}

char* VirtualMailboxBase::KeyQuery(GenericDatabaseItem* item) {
  auto* m = static_cast<VirtualMailboxItem*>(item);
  // A name longer than the field names no mailbox (it would otherwise match a cut one).
  if (!m || IsBlank(m->USERNAME) || std::strlen(m->USERNAME) > static_cast<size_t>(kNameWidth)) return nullptr;
  sqlQueryClass q;
  // A mailbox is keyed by its host token together with its user name.
  return strdup(q.Format("HOSTTOKEN=%ld .AND. USERNAME=%p", m->HOSTTOKEN, m->USERNAME, kNameWidth));
}

int VirtualMailboxBase::DeleteHostMailboxes(int32_t hostToken) {
  const std::string filter = TokenFilter(hostToken);
  int32_t count = 0;
  const int rc = RunTableChange(*this, [&] { return DeleteMatching(filter.c_str(), &count); });
  if (rc < 0) return rc;
  // Returns 1 when the host had no mailboxes; the service's DeleteHost treats only negative
  // results as failure.
  return count > 0 ? 0 : 1;
}

int VirtualMailboxBase::ListHostMailboxes(int32_t hostToken, GenericDatabaseItemArray& list) {
  const std::string filter = TokenFilter(hostToken);
  const size_t before = list.Count();
  AutoReadLock hold(*this);
  const int rc = Guarded([&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    for (int r = WalkResult(cursor->First(relation)); r == 0; r = WalkResult(cursor->Next(relation))) {
      // Each item is appended before it is filled, so the list owns it at once. On an error
      // DeleteAll empties the whole list, including entries the caller had added before.
      auto* item = new VirtualMailboxItem();
      list.Append(item);
      RecordToItem(cursor.get(), item);
    }
    return list.Count() > before ? 0 : 1;
  });
  if (rc < 0) list.DeleteAll();
  return rc;
}

// ---- VirtualHostService ------------------------------------------------------------------------

VirtualHostService::VirtualHostService() = default;
VirtualHostService::~VirtualHostService() = default;

int VirtualHostService::Open() {
  // All three tables, hosts, mailboxes and held mail, are opened or created together.
  return GenericDatabase::OpenOrCreateTables({&m_hosts, &m_mailboxes, &m_held}, nullptr);
}

int VirtualHostService::AddHost(VirtualHostItem* item) {
  if (!item) return kBadArgument;
  // Rejects a nameless host with kIncomplete. Unless kVhNoModeCheck is set, the forward fields are
  // checked against the mode: redirect needs both, relay needs a host and loses the user, and any
  // other mode loses both.
  item->HOSTTOKEN = 0;
  NormalizeNameField(&item->HOSTNAME);
  NormalizeNameField(&item->FWDUSER);
  NormalizeNameField(&item->FWDHOST);
  if (!item->HOSTNAME) return kIncomplete;
  if (!(item->FLAGS & kVhNoModeCheck)) {
    switch (item->Mode()) {
      case kVhRedirect:
        if (!item->FWDUSER || !item->FWDHOST) return kIncomplete;
        break;
      case kVhRelay:
        if (!item->FWDHOST) return kIncomplete;
        SetText(item->FWDUSER, nullptr);
        break;
      default:
        SetText(item->FWDUSER, nullptr);
        SetText(item->FWDHOST, nullptr);
        break;
    }
  }
  if (m_links.lookupDomain) {
    int32_t token = 0;
    // A name the domain lookup reports as local (0) is refused with kLocalName, and a lookup error
    // gives -1. Only a successful insert puts the new token in the cache.
    const int local = m_links.lookupDomain(item->HOSTNAME, &token);
    if (local < 0) return -1;
    if (local == 0) return kLocalName;
  }
  const int rc = m_hosts.AddHost(item);
  if (rc == 0) RememberToken(item->HOSTTOKEN, true);
  return rc;
}

int VirtualHostService::AddMailbox(VirtualMailboxItem* item) {
  if (!item) return kBadArgument;
  NormalizeNameField(&item->USERNAME);
  NormalizeNameField(&item->FWDUSER);
  NormalizeNameField(&item->FWDHOST);
  // A mailbox must carry a complete forward address and a positive host token, and the host must
  // exist in the cache or in the table.
  if (!item->USERNAME || !item->FWDUSER || !item->FWDHOST || item->HOSTTOKEN <= 0) return kBadArgument;
  if (!IsKnownHost(item->HOSTTOKEN)) return kUnknownHost;
  if (m_mailboxes.OversizedField(item) >= 0) return -2;
  return RunTableChange(m_mailboxes, [&] { return m_mailboxes.InsertUnlessPresent(item); });
}

int VirtualHostService::LookupHostToken(const char* hostName, int32_t* hostToken) {
  if (hostToken) *hostToken = 0;
  if (!hostToken || IsBlank(hostName)) return kBadArgument;
  return m_hosts.LookupToken(hostName, hostToken);
}

int VirtualHostService::ReadMailbox(int32_t hostToken, const char* userName, VirtualMailboxItem* item) {
  // Callers pass a non-null item and a non-blank name. The name is lowercased to match how names
  // are looked up.
  item->Reset();
  item->HOSTTOKEN = hostToken;
  item->USERNAME = strdup(Lower(userName).c_str());
  AutoReadLock hold(m_mailboxes);
  return m_mailboxes.ReadItem(item);
}

int VirtualHostService::GetMailboxForward(int32_t hostToken, const char* userName, EMailAddr& address) {
  address.Clear();
  if (hostToken <= 0 || IsBlank(userName)) return kBadArgument;
  SmartRef<VirtualMailboxItem> item(new VirtualMailboxItem());
  const int rc = ReadMailbox(hostToken, userName, item.Get());
  if (rc == 0) ForwardAddress(item->FWDUSER, item->FWDHOST, address);
  return rc;
}

int VirtualHostService::DeleteMailbox(int32_t hostToken, const char* userName) {
  if (hostToken <= 0 || IsBlank(userName)) return kBadArgument;
  SmartRef<VirtualMailboxItem> item(new VirtualMailboxItem());
  item->HOSTTOKEN = hostToken;
  item->USERNAME = strdup(Lower(userName).c_str());
  return RunTableChange(m_mailboxes, [&] { return m_mailboxes.DeleteItem(item.Get()); });
}

int VirtualHostService::DeleteHost(int32_t hostToken) {
  if (hostToken <= 0) return kBadArgument;
  // Held mail, mailboxes and the host are removed in one transaction. Any negative result rolls
  // all three back, and the cache forgets the token only after the commit. The returned value is
  // the host delete's 0 or 1.
  int result;
  {
    // Held mail, mailboxes and the host go together; the files of messages whose last holder was
    // a hold go once that is committed.
    MessageTransaction tx;
    if (!tx.Begun()) return -1;
    const int held = m_held.DeleteHost(hostToken, m_archive);
    const int boxes = m_mailboxes.DeleteHostMailboxes(hostToken);
    result = m_hosts.DeleteHost(hostToken);
    if (held < 0 || boxes < 0 || result < 0) {
      tx.Rollback();
      return -1;
    }
    if (tx.Commit() != 0) return -1;
  }
  ForgetToken(hostToken);
  return result;
}

int VirtualHostService::SetHostForward(int32_t hostToken, const EMailAddr& address) {
  if (hostToken <= 0) return kBadArgument;
  SmartRef<VirtualHostItem> item(new VirtualHostItem());
  return RunTableChange(m_hosts, [&] {
    const int rc = m_hosts.ReadHost(hostToken, item.Get());
    if (rc != 0) return rc;
    if (address.IsEmpty()) {
      // An empty address clears the low three flag bits, leaving mode 0, and marks both forward
      // columns to be cleared by the update. A non-empty one clears bits 1 and 2 and sets
      // kVhRedirect.
      item->FLAGS &= ~7;
      SetText(item->FWDUSER, nullptr);
      SetText(item->FWDHOST, nullptr);
      item->SetClearOnUpdate(kHostFwdUser);
      item->SetClearOnUpdate(kHostFwdHost);
    } else {
      SetText(item->FWDUSER, address.LocalPart());
      SetText(item->FWDHOST, address.Host());
      item->FLAGS = (item->FLAGS & ~0x6) | kVhRedirect;
    }
    return m_hosts.UpdateHost(item.Get());
  });
}

int VirtualHostService::SetMailboxForward(int32_t hostToken, const char* userName, const EMailAddr& address) {
  // Only a non-empty address is accepted here. The width check runs after the new text is set, so
  // an oversized address returns -2 with nothing written.
  if (address.IsEmpty() || hostToken <= 0 || IsBlank(userName)) return kBadArgument;
  SmartRef<VirtualMailboxItem> item(new VirtualMailboxItem());
  return RunTableChange(m_mailboxes, [&] {
    const int rc = ReadMailbox(hostToken, userName, item.Get());
    if (rc != 0) return rc;
    SetText(item->FWDUSER, address.LocalPart());
    SetText(item->FWDHOST, address.Host());
    if (m_mailboxes.OversizedField(item.Get()) >= 0) return -2;
    return m_mailboxes.UpdateItem(item.Get());
  });
}

int VirtualHostService::CheckRecipient(int32_t hostToken, const char* userName) {
  if (hostToken <= 0 || IsBlank(userName)) return kBadArgument;
  SmartRef<VirtualMailboxItem> box(new VirtualMailboxItem());
  int rc = ReadMailbox(hostToken, userName, box.Get());
  // An existing mailbox accepts the recipient whatever the host mode. If there is none, the host's
  // mode decides: redirect accepts only with a complete forward address, relay and hold accept,
  // and any other mode refuses with 1. A missing host also gives 1.
  if (rc <= 0) return rc;  // a mailbox of that name (0), or an error
  SmartRef<VirtualHostItem> host(new VirtualHostItem());
  rc = m_hosts.ReadHost(hostToken, host.Get());
  if (rc != 0) return rc < 0 ? rc : 1;
  switch (host->Mode()) {
    case kVhRedirect: {
      EMailAddr target;
      ForwardAddress(host->FWDUSER, host->FWDHOST, target);
      TraceLog(TRACE_CORE, TRACE_INFO, "Redirect everything to <%s@%s>", host->FWDUSER ? host->FWDUSER : "",
               host->FWDHOST ? host->FWDHOST : "");
      return target.IsEmpty() ? 1 : 0;
    }
    case kVhRelay:
    case kVhHold:
      return 0;
    default:
      return 1;
  }
}

// Results: 2 when there is nowhere to deliver, 3 when held, 4 when the receiver was rewritten, 5
// when the job was relayed to FWDHOST, and negative on error. A matching mailbox is checked before
// the host mode and overrides it.
int VirtualHostService::RouteRecipient(int32_t hostToken, MailSession& job) {
  SmartRef<VirtualHostItem> host(new VirtualHostItem());
  int rc = m_hosts.ReadHost(hostToken, host.Get());
  if (rc < 0) return rc;
  const int32_t mode = rc == 0 ? host->Mode() : kVhMailboxesOnly;  // an unknown host counts as mode 0

  if (!IsBlank(job.receiver.LocalPart())) {
    SmartRef<VirtualMailboxItem> box(new VirtualMailboxItem());
    rc = ReadMailbox(hostToken, job.receiver.LocalPart(), box.Get());
    if (rc < 0) return rc;
    if (rc == 0) {
      EMailAddr forward;
      ForwardAddress(box->FWDUSER, box->FWDHOST, forward);
      // A mailbox without a forward address has nowhere to send its mail.
      if (forward.IsEmpty()) return 2;
      job.receiver.Assign(forward);
      return 4;
    }
  }

  switch (mode) {
    case kVhRedirect: {
      EMailAddr forward;
      ForwardAddress(host->FWDUSER, host->FWDHOST, forward);
      if (forward.IsEmpty()) return 2;
      job.receiver.Assign(forward);
      return 4;
    }
    case kVhRelay:
      if (IsBlank(host->FWDHOST)) return -1;
      job.relayHost = host->FWDHOST;
      return 5;
    case kVhHold: {
      SmartRef<QueuedETRNMsgItem> hold(new QueuedETRNMsgItem());
      hold->FromSession(job, hostToken);
      // The hold and its reference on the message are written together: the job's own reference
      // goes when the job finishes, and the held message must outlive it.
      MessageTransaction tx;
      if (!tx.Begun()) return -1;
      rc = m_held.InsertUnlessPresent(hold.Get());
      // Any non-zero result from InsertUnlessPresent counts as a failure, so a hold already
      // present aborts the transaction.
      if (rc >= 0 && rc != 0) rc = -1;
      if (rc == 0 && m_archive) {
        const int ref = m_archive->AddRef(job.id);
        if (ref != 0) rc = -1;  // an error, or the message is gone (nothing to hold)
      }
      if (rc != 0) {
        tx.Rollback();
        return rc;
      }
      // 3 is returned only once both the hold and the reference are committed.
      return tx.Commit() == 0 ? 3 : -1;
    }
    default:
      return 2;
  }
}

// Small recently-used list of known tokens, newest at the back. A hit moves the token to the back
// and returns true: e.g. [7,9,4] looked up with 9 becomes [7,4,9]. A miss adds the token only when
// add is set, dropping the oldest once kCacheSize is reached.
bool VirtualHostService::RememberToken(int32_t hostToken, bool add) {
  std::lock_guard<std::mutex> hold(m_cacheMutex);
  auto it = std::find(m_tokens.begin(), m_tokens.end(), hostToken);
  if (it != m_tokens.end()) {
    m_tokens.erase(it);
    m_tokens.push_back(hostToken);
    return true;
  }
  if (add) {
    if (m_tokens.size() >= kCacheSize) m_tokens.pop_front();
    m_tokens.push_back(hostToken);
  }
  return false;
}

void VirtualHostService::ForgetToken(int32_t hostToken) {
  std::lock_guard<std::mutex> hold(m_cacheMutex);
  // Removes every copy of the token, so a deleted host is no longer reported as known from the
  // cache.
  m_tokens.erase(std::remove(m_tokens.begin(), m_tokens.end(), hostToken), m_tokens.end());
}

bool VirtualHostService::IsKnownHost(int32_t hostToken) {
  if (hostToken <= 0) return false;
  // A cache hit also refreshes the token's place. On a miss the table decides, and any non-zero
  // read, whether not found or an error, gives false without caching.
  if (RememberToken(hostToken, false)) return true;
  SmartRef<VirtualHostItem> host(new VirtualHostItem());
  if (m_hosts.ReadHost(hostToken, host.Get()) != 0) return false;
  RememberToken(hostToken, true);
  return true;
}
