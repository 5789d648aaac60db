// The POP3 robot's account table and its table of remembered message ids (see POP3AgentBase.h).
#include "Ostrel/services/POP3AgentBase.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DatabaseContext.h"
#include "MD5.h"
#include "StoreTime.h"
#include "StoredCipher.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "sqlQueryClass.h"
#include "tier3/TableChange.h"
#include "tier3/TableScopes.h"

using tablescope::Cursor;

namespace {

// Column indexes of M_RobotUIDL. They must follow the order that RobotUidlBase::FieldList
// declares: POP3HOST 0, POP3USER 1, UIDL 2.
enum UidlColumn { uHost, uUser, uUidl };

// Runs body and passes on its result. A database exception is reported through ReportDbfError and
// any other std::exception is traced, and either one becomes -1. Callers test for -1 to drop
// partly filled output.
template <class Body>
int Guarded(Body&& body) {
  try {
    return body();
  } catch (const GDatabaseException& e) {
    ReportDbfError(e);
  } catch (const std::exception& e) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Exception {03} at %s (%s)", __FILE__, e.what());
  }
  return -1;
}

// The one filter used to find an account's records in both tables, so lookups, claims and
// deletions all pick out the same records for a host and user pair.
std::string AccountFilter(const std::string& host, const std::string& user) {
  sqlQueryClass q;
  return q.Format("POP3HOST=%s .AND. POP3USER=%s", host, user);
}

// Owns a malloc'd text such as a stored or deciphered password. It zeroes the bytes up to the
// terminator before freeing them, so the plain text does not stay in freed memory. Copying is
// deleted so the text is freed exactly once.
struct OwnedText {
  char* p = nullptr;
  explicit OwnedText(char* t) : p(t) {}
  ~OwnedText() {
    if (p) {
      explicit_bzero(p, std::strlen(p));
      std::free(p);
    }
  }
  OwnedText(const OwnedText&) = delete;
  OwnedText& operator=(const OwnedText&) = delete;
};

constexpr size_t kEmptyPasswordLength = 24;

}  // namespace

// ---- remembered ids ----------------------------------------------------------------------------

const DbFieldInfo* RobotUidlBase::FieldList() {
  // The terminating null entry ends the list. The entry order fixes the column numbers that
  // UidlColumn names.
  static const DbFieldInfo fields[] = {
      {"POP3HOST", 'C', kHostWidth, 0, 0},
      {"POP3USER", 'C', kUserWidth, 0, 0},
      {"UIDL", 'C', kUidlWidth, 0, 0},
      {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

const char* const* RobotUidlBase::IndexedFields() {
  // Only POP3USER is indexed. The null ends the list.
  static const char* const fields[] = {"POP3USER", nullptr};
  return fields;
}

std::string RobotUidlBase::Key(const std::string& uidl) {
  // An id is plain when it has 1 to kUidlWidth bytes and each byte is printable and not a blank.
  // For example, "abc123" is kept as is, while a 71-byte id or one containing a space becomes "MD5
  // " followed by 32 hexadecimal digits.
  const bool plain = !uidl.empty() && uidl.size() <= static_cast<size_t>(kUidlWidth) &&
                     std::all_of(uidl.begin(), uidl.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
  if (plain) return uidl;
  MD5Class md5;
  md5.Update(uidl.data(), uidl.size());
  uint8_t digest[MD5Class::DigestSize];
  md5.Final(digest);
  char hex[2 * MD5Class::DigestSize + 1];
  Md5HexDigest(hex, digest);
  return std::string("MD5 ") + hex;
}

// Walks every record of the account under the read lock and collects the UIDL column. Keys are
// cleared first, so duplicates in the table collapse into one set entry.
int RobotUidlBase::Known(const std::string& host, const std::string& user, std::set<std::string>& keys) {
  keys.clear();
  const std::string filter = AccountFilter(host, user);
  AutoReadLock hold(*this);
  const int rc = Guarded([&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    std::string key;
    int walk;
    for (walk = cursor->First(relation); walk == 0; walk = cursor->Next(relation)) {
      cursor->GetStdString(uUidl, key);
      keys.insert(key);
    }
    WalkResult(walk);
    return 0;
  });
  // On -1 the caller gets an empty set, never a partly filled one.
  if (rc != 0) keys.clear();
  return rc;
}

int RobotUidlBase::Remember(const std::string& host, const std::string& user, const std::string& key) {
  // Each text is checked against its field width before anything is written. A host, user or key
  // that is too long returns -1 and leaves the table untouched.
  if (!TextFits(uHost, host.c_str()) || !TextFits(uUser, user.c_str()) || !TextFits(uUidl, key.c_str())) return -1;
  return RunTableChange(*this, [&] {
    return Guarded([&] {
      Cursor cursor(this);
      if (cursor->AppendStart() != 0) CursorOpenFailed();
      cursor->SetText(uHost, host.c_str());
      cursor->SetText(uUser, user.c_str());
      cursor->SetText(uUidl, key.c_str());
      if (cursor->Append() != 0) CursorOpenFailed();
      return 0;
    });
  });
}

// With an empty current set, every key of the account is forgotten. Drop compares stored keys, so
// current must hold the results of Key, not raw ids.
int RobotUidlBase::KeepOnly(const std::string& host, const std::string& user, const std::set<std::string>& current) {
  return DeleteKeys(host, user, [&](const std::string& key) { return !current.count(key); });
}

int RobotUidlBase::Forget(const std::string& host, const std::string& user, const std::set<std::string>& gone) {
  // Returns 0 without opening a table change when there is nothing to drop.
  if (gone.empty()) return 0;
  return DeleteKeys(host, user, [&](const std::string& key) { return gone.count(key) > 0; });
}

// Visits each record of the account inside one table change and deletes the current record
// whenever drop returns true for its stored key.
int RobotUidlBase::DeleteKeys(const std::string& host, const std::string& user,
                              const std::function<bool(const std::string& key)>& drop) {
  const std::string filter = AccountFilter(host, user);
  return RunTableChange(*this, [&] {
    return Guarded([&] {
      Cursor cursor(this);
      AutoRelate4set relation;
      relation.Init(cursor.get(), filter.c_str());
      std::string id;
      int rc;
      for (rc = cursor->First(relation); rc == 0; rc = cursor->Next(relation)) {
        cursor->GetStdString(uUidl, id);
        if (drop(id)) cursor->DeleteCurrent();
      }
      WalkResult(rc);
      return 0;
    });
  });
}

// A negative count from DeleteMatching becomes -1. An account with no keys still returns 0.
int RobotUidlBase::ForgetAccount(const std::string& host, const std::string& user) {
  const std::string filter = AccountFilter(host, user);
  return RunTableChange(*this, [&] { return DeleteMatching(filter.c_str()) < 0 ? -1 : 0; });
}

// ---- accounts ----------------------------------------------------------------------------------

const DbFieldInfo* POP3AgentBase::FieldList() {
  // The entry order fixes the Column numbers: BUSY 0, OWNER 1, FLAG 2 and so on through FWDUSER 8.
  static const DbFieldInfo fields[] = {
      {"BUSY", 'N', 11, 0, 0},
      {"OWNER", 'M', 10, 0, 0},
      {"FLAG", 'N', 11, 0, 0},
      {"RECVTIME", 'N', 11, 0, 0},
      {"POP3HOST", 'C', kHostWidth, 0, 0},
      {"POP3USER", 'C', kUserWidth, 0, 0},
      {"POP3PASS", 'C', kPassWidth, 0, 0},
      {"FWDHOST", 'M', 64, 0, 0},
      {"FWDUSER", 'M', 64, 0, 0},
      {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

int POP3AgentBase::Create() {
  // If the accounts table cannot be created, the UIDL table is never opened or created.
  if (GenericDatabase::Create() != 0) return -1;
  return m_uidls.OpenOrCreate();
}

int POP3AgentBase::Open() {
  if (GenericDatabase::Open() != 0) return -1;
  // Tables made before the host and password fields were widened are converted in place.
  int hostWidth = kHostWidth, passWidth = kPassWidth;
  // Reads the widths of POP3HOST and POP3PASS from the table as it is stored.
  const int rc = Guarded([&] {
    Cursor cursor(this);
    hostWidth = cursor->FieldWidth(kHost);
    passWidth = cursor->FieldWidth(kPass);
    return 0;
  });
  if (rc != 0) return -1;
  // For example, a stored POP3PASS narrower than 128 triggers Restructure. A nonzero result is
  // traced and Open returns -1 without opening the UIDL table.
  if (hostWidth < kHostWidth || passWidth < kPassWidth) {
    const int converted = Restructure();
    if (converted != 0) {
      TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot widen the table %s (%d)", TableName().c_str(), converted);
      return -1;
    }
  }
  return m_uidls.OpenOrCreate();
}

void POP3AgentBase::Load(DBFRecord* cursor, POP3AgentItem* item) {
  // The item is reset first, so fields that are blank in the record stay at their reset values. A
  // blank owner becomes an empty string.
  item->Reset();
  std::string text, other;
  cursor->GetStdString(kOwner, text);
  item->owner = IsBlank(text.c_str()) ? "" : text;
  item->flag = cursor->GetNumber(kFlag);
  StoreTimeToSystemTime(&item->recvTime, static_cast<StoreTime>(cursor->GetNumber(kRecvTime)));
  cursor->GetStdString(kHost, text);
  cursor->GetStdString(kUser, other);
  item->SetAccount(text.c_str(), other.c_str());
  // A null or blank stored password leaves the item without a password.
  OwnedText stored(cursor->GetText(kPass));
  if (stored.p && !IsBlank(stored.p)) {
    OwnedText clear(StoredCipher::DecipherText(StoredCipher::RobotPassword, stored.p));
    // An enciphered empty password is one block (24 Base64 characters); any other text that gives
    // nothing back could not be deciphered.
    if (clear.p && *clear.p)
      item->SetPassword(clear.p);
    else if (std::strlen(stored.p) != kEmptyPasswordLength)
      TraceLog(TRACE_POP3_ROBOT, TRACE_FATAL, "Passwords stored in DB is damaged");
  }
  // The forward address is set only when FWDUSER is not blank. FWDHOST is taken as stored, even
  // when blank.
  cursor->GetStdString(kFwdUser, text);
  cursor->GetStdString(kFwdHost, other);
  if (!IsBlank(text.c_str())) item->forward.Set(text.c_str(), other.c_str());
}

int POP3AgentBase::AddAccount(POP3AgentItem* item) {
  if (!item) return -1;
  item->SetAccount(item->host.c_str(), item->user.c_str());
  GetLocalTime(&item->recvTime);
  // The password is enciphered before the width checks because POP3PASS holds the enciphered text.
  // A failed encipherment returns -1 and a text that does not fit returns 1, both before the table
  // is touched.
  OwnedText pass(StoredCipher::EncipherText(StoredCipher::RobotPassword, item->password.c_str()));
  if (!pass.p) return -1;
  const char* fwdUser = item->forward.LocalPart() ? item->forward.LocalPart() : "";
  const char* fwdHost = item->forward.Host() ? item->forward.Host() : "";
  if (!TextFits(kHost, item->host.c_str()) || !TextFits(kUser, item->user.c_str()) || !TextFits(kPass, pass.p))
    return 1;
  const std::string filter = AccountFilter(item->host, item->user);
  return RunTableChange(*this, [&] {
    return Guarded([&] {
      Cursor cursor(this);
      AutoRelate4set relation;
      relation.Init(cursor.get(), filter.c_str());
      // The lookup and the append run in the same table change. An existing record for the host
      // and user returns 1, so this call never appends a second record for the account.
      if (WalkResult(cursor->First(relation)) == 0) return 1;
      if (cursor->AppendStart() != 0) CursorOpenFailed();
      cursor->SetLong(kBusy, 0);
      cursor->SetText(kOwner, item->owner.c_str());
      cursor->SetLong(kFlag, item->flag);
      // RECVTIME is the current local time converted to StoreTime. ClaimDue compares it against
      // StoreTimeNow.
      cursor->SetLong(kRecvTime, static_cast<int32_t>(SystemTimeToStoreTime(item->recvTime)));
      cursor->SetText(kHost, item->host.c_str());
      cursor->SetText(kUser, item->user.c_str());
      cursor->SetText(kPass, pass.p);
      cursor->SetText(kFwdHost, fwdHost);
      cursor->SetText(kFwdUser, fwdUser);
      if (cursor->Append() != 0) CursorOpenFailed();
      return 0;
    });
  });
}

int POP3AgentBase::DeleteAccount(const POP3AgentItem* item) {
  if (!item) return -1;
  const std::string filter = AccountFilter(item->host, item->user);
  int32_t count = 0;
  // count receives the number of records deleted. A count of 0 means the account did not exist and
  // gives 1.
  const int rc = RunTableChange(*this, [&] { return DeleteMatching(filter.c_str(), &count) < 0 ? -1 : 0; });
  if (rc != 0) return rc;
  // Runs whenever the deletion succeeded, including when no record matched. Its own result is not
  // returned.
  m_uidls.ForgetAccount(item->host, item->user);
  return count > 0 ? 0 : 1;
}

template <class Fn>
int POP3AgentBase::ChangeAccount(const POP3AgentItem* item, Fn&& change) {
  if (!item) return -1;
  const std::string filter = AccountFilter(item->host, item->user);
  return RunTableChange(*this, [&] {
    return Guarded([&] {
      Cursor cursor(this);
      AutoRelate4set relation;
      relation.Init(cursor.get(), filter.c_str());
      if (WalkResult(cursor->First(relation)) != 0) return 1;
      if (cursor->LockForUpdate() != 0) CursorOpenFailed();
      const int r = change(cursor.get());
      if (r != 0) return r;
      return cursor->Write() == 0 ? 0 : -1;
    });
  });
}

int POP3AgentBase::SetPassword(const POP3AgentItem* item) {
  if (!item) return -1;
  // The same order as AddAccount: encipher first, then check the enciphered text's width before
  // opening the table change.
  OwnedText pass(StoredCipher::EncipherText(StoredCipher::RobotPassword, item->password.c_str()));
  if (!pass.p) return -1;
  if (!TextFits(kPass, pass.p)) return 1;
  return ChangeAccount(item, [&](DBFRecord* c) {
    c->SetText(kPass, pass.p);
    return 0;
  });
}

int POP3AgentBase::SetForward(const POP3AgentItem* item) {
  if (!item) return -1;
  return ChangeAccount(item, [&](DBFRecord* c) {
    // A null host or local part is stored as an empty text.
    c->SetText(kFwdHost, item->forward.Host() ? item->forward.Host() : "");
    c->SetText(kFwdUser, item->forward.LocalPart() ? item->forward.LocalPart() : "");
    return 0;
  });
}

int POP3AgentBase::SetFlags(const POP3AgentItem* item, int32_t mask, int32_t value) {
  return ChangeAccount(item, [&](DBFRecord* c) {
    // For example, mask 0x6, value 0x2 and FLAG 0x5 give (0x6 AND 0x2) = 0x2 and (NOT 0x6 AND 0x5)
    // = 0x1, so FLAG becomes 0x3.
    c->SetLong(kFlag, (mask & value) | (~mask & c->GetNumber(kFlag)));
    return 0;
  });
}

int POP3AgentBase::LoadAll(POP3AgentList& list) {
  list.clear();
  AutoReadLock hold(*this);
  const int rc = Guarded([&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    // No filter, ordered by RECVTIME. An empty table returns 1 with an empty list.
    relation.Init(cursor.get(), "", "RECVTIME");
    int walk;
    for (walk = cursor->First(relation); walk == 0; walk = cursor->Next(relation)) {
      SmartRef<POP3AgentItem> item(new POP3AgentItem());
      Load(cursor.get(), item.Get());
      list.push_back(item);
    }
    WalkResult(walk);
    return list.empty() ? 1 : 0;
  });
  // On an error, records read before the failure are dropped.
  if (rc < 0) list.clear();
  return rc;
}

int32_t POP3AgentBase::CountIdle(bool fetchableOnly) {
  if (!fetchableOnly) {
    // A negative count from CountMatching is returned as 0.
    const int32_t n = CountMatching("BUSY=0");
    return n > 0 ? n : 0;
  }
  int32_t n = 0;
  AutoReadLock hold(*this);
  const int rc = Guarded([&] {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), "BUSY=0");
    // One item is reused for every record. Load resets it each time, so no value carries over
    // between records.
    POP3AgentItem item;
    int walk;
    for (walk = cursor->First(relation); walk == 0; walk = cursor->Next(relation)) {
      Load(cursor.get(), &item);
      if (item.IsFetchable()) ++n;
    }
    return WalkResult(walk);
  });
  // On an error the count is 0, not the number counted so far.
  return rc < 0 ? 0 : n;
}

int POP3AgentBase::ClearAllBusy() {
  return RunTableChange(*this, [&] {
    // Resets BUSY on every claimed record. A negative count of changed records becomes -1.
    const int32_t changed = RewriteMatching(*this, "BUSY=1", [](DBFRecord* c) { c->SetLong(kBusy, 0); });
    return changed < 0 ? -1 : 0;
  });
}

// Takes the first record that matches filter in RECVTIME order, loads it into item, then writes
// BUSY=1. Finding and marking happen in one table change.
int POP3AgentBase::Claim(POP3AgentItem* item, const char* filter) {
  return RunTableChange(*this, [&] {
    return Guarded([&] {
      Cursor cursor(this);
      AutoRelate4set relation;
      relation.Init(cursor.get(), filter, "RECVTIME");
      if (WalkResult(cursor->First(relation)) != 0) return 1;
      Load(cursor.get(), item);
      if (cursor->LockForUpdate() != 0) CursorOpenFailed();
      cursor->SetLong(kBusy, 1);
      return cursor->Write() == 0 ? 0 : -1;
    });
  });
}

int POP3AgentBase::ClaimNextIdle(POP3AgentItem* item) { return Claim(item, "BUSY=0"); }

int POP3AgentBase::ClaimDue(POP3AgentItem* item) {
  sqlQueryClass q;
  // Only accounts whose RECVTIME is at or before the current StoreTime are due. An account added
  // with a later RECVTIME is left for a later run or for ClaimNextIdle.
  return Claim(item, q.Format("BUSY=0 .AND. RECVTIME<=%ld", static_cast<int32_t>(StoreTimeNow())));
}
