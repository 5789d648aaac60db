// Mailbox aliases: the "M_MailBoxAliases" table and the alias service (see MboxAliasService.h).
#include "Ostrel/services/MboxAliasService.h"

#include <cstdlib>
#include <cstring>

#include "EMailAddr.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "UserBase.h"
#include "sqlQueryClass.h"
#include "Ostrel/server/VirtualAgent.h"

// Field order matters: FWDHOST is the fourth entry (index 3), which is the index that Open and
// ConvertsLayout read. The entry with a null name ends the list.
const DbFieldInfo* MboxAliasBase::FieldList() {
  static const DbFieldInfo fields[] = {
      {"USER", 'C', kNameWidth, 0, 0},    {"FULLNAME", 'M', 10, 0, 0}, {"FWDUSER", 'C', kNameWidth, 0, 0},
      {"FWDHOST", 'C', kHostWidth, 0, 0}, {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

// Returns null for a null item or a name that MailServiceNameUsable refuses. Otherwise it returns
// a strdup copy of the query, which has to be released with free.
char* MboxAliasBase::KeyQuery(GenericDatabaseItem* item) {
  auto* alias = static_cast<MboxAliasItem*>(item);
  if (!alias || !MailServiceNameUsable(alias->USER)) return nullptr;
  sqlQueryClass q;
  return strdup(q.Format("USER=%p", alias->USER, kNameWidth));
}

int MboxAliasBase::Open() {
  if (GenericDatabase::Open() != 0) return -1;
  int stored = 0;
  {
    // The braces end the borrowed cursor before Restructure is called.
    BorrowedCursor cursor(this, OpenHandle());
    if (!cursor) return -1;
    // A table with fewer than four fields counts as width 0, so it is always restructured.
    stored = cursor->FieldCount() > 3 ? cursor->FieldWidth(3) : 0;
  }
  // For example, a stored width of 255 returns 0 untouched, while a width of 128 is restructured
  // to 255.
  if (stored >= kHostWidth) return 0;
  const int rc = Restructure();
  if (rc != 0) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot widen %s (%d)", TableName().c_str(), rc);
    return -1;
  }
  TraceLog(TRACE_CORE, TRACE_INFO, "%s restructured: FWDHOST %d -> %d", TableName().c_str(), stored, kHostWidth);
  return 0;
}

int MboxAliasBase::Exists(const char* name) {
  if (!MailServiceNameUsable(name)) return 1;
  // Lower-cased because AddAlias stores USER lower-cased, so lookups ignore case.
  const std::string lower = Lower(name);
  sqlQueryClass q;
  return GenericDatabase::Exists(q.Format("USER=%p", lower.c_str(), kNameWidth));
}

int MboxAliasService::AddAlias(MboxAliasItem* item) {
  if (!item || !MailServiceNameUsable(item->USER)) return 1;
  LowerCaseInPlace(item->USER);
  // LookupUser gives 0 when an account has the name, 1 when none does, and a negative value on
  // error. An account with the name refuses the alias.
  const int account = m_site.Accounts().LookupUser(item->USER, nullptr, nullptr);
  if (account == 0) return 1;
  if (account < 0) return -1;
  if (const int target = TargetUsable(*item); target != 0) return target;
  MboxAliasBase& table = m_site.AliasTable();
  // A non-negative result is a field too long for its column.
  if (table.OversizedField(item) >= 0) return 1;
  return table.InsertUnlessPresent(item);
}

int MboxAliasService::TargetUsable(const MboxAliasItem& item) {
  if (IsBlank(item.FWDUSER)) return 0;
  if (!IsBlank(item.FWDHOST)) return EMailAddr(item.FWDUSER, item.FWDHOST).IsWellFormed() ? 0 : 1;
  // A bare target is delivered as a mailbox of this site: one that is not there would take mail
  // with 250 and bounce it afterwards.
  const std::string mailbox = Lower(item.FWDUSER);
  const int found = m_site.Accounts().LookupUser(mailbox.c_str(), nullptr, nullptr);
  // 0 when the mailbox exists, 1 when it does not, and any negative result becomes -1.
  return found < 0 ? -1 : found;
}

int MboxAliasService::AliasExists(const char* name) { return m_site.AliasTable().Exists(name); }

int MboxAliasService::ResolveAlias(const char* name, EMailAddr& address) {
  // Cleared first, so every non-zero return leaves the address empty.
  address.Clear();
  if (!MailServiceNameUsable(name)) return 1;
  SmartRef<MboxAliasItem> alias(new MboxAliasItem());
  alias->USER = LowerCaseInPlace(strdup(name));
  const int rc = m_site.AliasTable().ReadItem(alias.Get());
  if (rc != 0) return rc;
  // An alias without FWDUSER returns 0 with an empty address. A null host becomes "".
  if (alias->FWDUSER) address.Set(alias->FWDUSER, alias->FWDHOST ? alias->FWDHOST : "");
  return 0;
}
