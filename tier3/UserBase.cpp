// The accounts table "M_ACCOUNTS" and its record item: account creation with a fresh random USERID,
// updates, lookups, password checks and changes over the enciphered CIPPASSWD, forwarding, limits,
// flags and the listings that the post office, the expiry sweep and the account synchronisation read.
#include "UserBase.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "Base64.h"
#include "RandomNumber.h"
#include "StoredCipher.h"
#include "TableScopes.h"
#include "TextUtil.h"
#include "ThreadObject.h"
#include "TraceLog.h"
#include "sqlQueryClass.h"

using tablescope::Cursor;
using tablescope::WriteScope;

namespace {

// Column indices in the order of FieldList, so cUSERID is 0 and cUSER_FLAG is 8. MAX_VPOP3, the
// tenth field of the table, has no entry here, and none of the changes below set it.
enum Column { cUSERID, cUSER, cCIPPASSWD, cFULLNAME, cFWDUSER, cFWDHOST, cMAX_SIZE, cMAX_DAY, cUSER_FLAG };

// Nine names in the same order as Column and the first nine fields of FieldList; FieldName bounds
// its index by this count.
const char* const kFieldNames[] = {"USERID", "USER", "CIPPASSWD", "FULLNAME", "FWDUSER",
                                   "FWDHOST", "MAX_SIZE", "MAX_DAY", "USER_FLAG"};

// Owns one heap text and releases it with std::free when the scope ends. Copying is deleted so the
// text is freed once. It holds results of EncipherPassword and GetText.
struct OwnedText {
  char* p = nullptr;
  OwnedText() = default;
  explicit OwnedText(char* t) : p(t) {}
  ~OwnedText() { std::free(p); }
  OwnedText(const OwnedText&) = delete;
  OwnedText& operator=(const OwnedText&) = delete;
};

// The flags as stored: the synchronisation's mark of a mailbox it disabled goes when the mailbox is
// enabled, so that a mailbox enabled and disabled again by hand is never taken for one it disabled.
int32_t KeptSyncMark(int32_t flags) { return (flags & kUserDisabled) ? flags : flags & ~kUserSyncDisabled; }

// A clear password held in memory only as long as needed.
struct SecretText {
  std::string s;
  ~SecretText() {
    // Wipes the bytes of the clear text before the string releases them. An empty string has
    // nothing to wipe.
    if (!s.empty()) explicit_bzero(s.data(), s.size());
  }
};

// The lower-cased name to look up; empty when the name is blank. A name longer than the field can
// never be stored, so it names no account.
bool LookupName(const char* name, std::string& out) {
  out.clear();
  if (IsBlank(name)) return false;
  out = name;
  LowerCaseInPlace(out.data());
  // The lower-cased key is still left in out on a false return, but callers treat false as "no
  // such account" (1) and never use it.
  return out.size() <= static_cast<size_t>(kAccountNameWidth);
}

// The single filter used by every lookup and change by name. The key passed in is already
// lower-cased by LookupName.
std::string NameFilter(const std::string& name) {
  sqlQueryClass q;
  return q.Format("USER=%p", name, kAccountNameWidth);
}

// Length of the enciphered text form of a clear text of n bytes.
size_t EncipheredLength(size_t n) {
  // Worked numbers: 10 or 14 clear bytes round up to one 16-byte block and 24 text characters; 15
  // bytes need two blocks, (32+2)/3*4 = 44 characters.
  size_t bytes = (n + 2 + 15) / 16 * 16;  // lead byte, text, NUL, whole blocks
  return (bytes + 2) / 3 * 4;
}

// Logs only; callers pair it with kTooLong through the comma operator.
void PasswordTooLong() {
  TraceLog(TRACE_CORE, TRACE_ERROR, "Value too long for M_ACCOUNTS.CIPPASSWD (enciphered beyond %d)",
           kAccountPasswordWidth);
}

// Deciphers a stored CIPPASSWD: 0 with the clear text (empty for a blank stored value), -1 when the
// value is not a well-formed enciphered text.
int DecipherStored(const char* stored, SecretText& out) {
  out.s.clear();
  if (IsBlank(stored)) return 0;
  // The buffer is sized from the text before decoding, so Base64Decode has room for every decoded
  // byte.
  std::unique_ptr<uint8_t[]> raw(new uint8_t[Base64DecodedSizeOf(stored)]);
  int n = Base64Decode(stored, raw.get());
  // Fewer than 16 decoded bytes cannot hold one whole block, so the value is refused without
  // deciphering.
  if (n < 16) return -1;
  char* clear = nullptr;
  if (StoredCipher::DecipherWholeText(StoredCipher::CopyContext(StoredCipher::AccountPassword), raw.get(),
                                      static_cast<size_t>(n), &clear) != 0)
    return -1;
  out.s = clear;
  // The deciphered copy is wiped and freed as soon as it is in out.s, so only the SecretText holds
  // the clear password.
  explicit_bzero(clear, out.s.size());
  std::free(clear);
  return 0;
}

}  // namespace

// ---- UserItem ----------------------------------------------------------------------------------

UserItem::UserItem() { SetClearOnUpdate(FWDUSER); SetClearOnUpdate(FWDHOST); SetClearOnUpdate(FULLNAME); }

UserItem::~UserItem() { FreeFields(); }

void UserItem::Reset() { FreeFields(); }

// Maps each field index to the member that receives it; only CIPPASSWD differs in its third value.
// Any index past USER_FLAG is refused.
bool UserItem::DescribeField(int i, ItemFieldDesc& d) {
  switch (i) {
    case USERID: d = {&userId, ItemNumber, true, true}; return true;
    case USER: d = {&user, ItemText, true, true}; return true;
    case CIPPASSWD: d = {&password, ItemText, false, true}; return true;
    case FULLNAME: d = {&fullName, ItemText, true, true}; return true;
    case FWDUSER: d = {&fwdUser, ItemText, true, true}; return true;
    case FWDHOST: d = {&fwdHost, ItemText, true, true}; return true;
    case MAX_SIZE: d = {&maxSize, ItemNumber, true, true}; return true;
    case MAX_DAY: d = {&maxDay, ItemNumber, true, true}; return true;
    case USER_FLAG: d = {&userFlag, ItemNumber, true, true}; return true;
    default: return false;
  }
}

// The one extra field, index 0, is messageCount; any other index is refused.
bool UserItem::DescribeExtraField(int i, ItemFieldDesc& d) {
  if (i != 0) return false;
  d = {&messageCount, ItemNumber, true, true};
  return true;
}

// Bounds the index against the nine entries of kFieldNames; outside 0..8 gives nullptr.
const char* UserItem::FieldName(int i) { return i >= 0 && i < 9 ? kFieldNames[i] : nullptr; }

// Without a forward user, both forward texts and both forward flags go, so a host alone never
// forwards. A limit of 0 becomes -1, the value AfterClear gives. MAX_DAY above 730 also becomes
// -1, so 731 gives -1 while 730 is kept.
void UserItem::AfterRead() {
  if (IsBlank(fwdUser)) {
    std::free(fwdUser);
    std::free(fwdHost);
    fwdUser = fwdHost = nullptr;
    userFlag &= ~(kUserForward | kUserForwardKeep);
  }
  NormalizeNameField(&user);
  NormalizeNameField(&fwdUser);
  NormalizeNameField(&fwdHost);
  if (maxSize == 0) maxSize = -1;
  if (maxDay == 0 || maxDay > 730) maxDay = -1;
}

void UserItem::AfterClear() {
  maxSize = -1;
  maxDay = -1;
}

void UserItem::SetForward(const char* localPart, const char* domain) {
  ReplaceWithDup(&fwdUser, localPart);
  ReplaceWithDup(&fwdHost, domain);
  LowerCaseInPlace(fwdUser);
  LowerCaseInPlace(fwdHost);
}

void UserItem::SetName(const char* name) {
  ReplaceWithDup(&user, name);
  LowerCaseInPlace(user);
}

// Keeps a plain copy of the clear text. AddAccount wipes it and puts the enciphered form in its
// place.
void UserItem::SetPassword(const char* clearText) {
  std::free(password);
  password = clearText ? strdup(clearText) : nullptr;
}

// ---- UserBase: table description ---------------------------------------------------------------

UserBase::UserBase() : GenericDatabase("M_ACCOUNTS") {
  // Packed as soon as the last cursor goes after a delete.
  SetPackThreshold(1);
  SetMinimumPackInterval(1);
}

// The table layout: ten fields, then an all-null entry that ends the list. The USER width is the
// kAccountNameWidth that LookupName and KeyQuery check names against.
const DbFieldInfo* UserBase::FieldList() {
  static const DbFieldInfo fields[] = {
      {"USERID", 'N', 11, 0, 0},
      {"USER", 'C', kAccountNameWidth, 0, 0},
      {"CIPPASSWD", 'C', kAccountPasswordWidth, 0, 0},
      {"FULLNAME", 'M', 10, 0, 0},
      {"FWDUSER", 'C', kAccountFwdUserWidth, 0, 0},
      {"FWDHOST", 'C', kAccountFwdHostWidth, 0, 0},
      {"MAX_SIZE", 'N', 11, 0, 0},
      {"MAX_DAY", 'N', 11, 0, 0},
      {"USER_FLAG", 'N', 11, 0, 0},
      {"MAX_VPOP3", 'N', 11, 0, 0},
      {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

// One index, NAME_TAG, over USER; the all-null entry ends the list.
const DbTagInfo* UserBase::TagList() {
  static const DbTagInfo tags[] = {{"NAME_TAG", "USER", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  return tags;
}

// Returns a strdup copy of the same filter NameFilter builds, or nullptr when there is no item or
// name.
char* UserBase::KeyQuery(GenericDatabaseItem* item) {
  auto* u = static_cast<UserItem*>(item);
  // A name longer than the field names no account (it would otherwise match a cut one).
  if (!u || !u->user || std::strlen(u->user) > static_cast<size_t>(kAccountNameWidth)) return nullptr;
  return strdup(NameFilter(u->user).c_str());
}

bool UserBase::PasswordLengthFits(const char* clearText) {
  // A null password counts as fitting. This bound on clear length differs from the column-width
  // check in EncipherPassword.
  return !clearText || std::strlen(clearText) <= kMaxMailboxPassword;
}

int UserBase::CheckNewPassword(const char* clearText) {
  if (!PasswordLengthFits(clearText)) return kTooLong;
  // Length is judged first, so an overlong password gives kTooLong. A null or blank one gives
  // kUnusablePassword.
  return IsBlank(clearText) ? kUnusablePassword : 0;
}

char* UserBase::EncipherPassword(const char* clearText) {
  // Refuses, without enciphering, a text whose enciphered form would not fit CIPPASSWD. Callers
  // tell this nullptr from a cipher failure by StoredCipher::IsInitialized.
  if (EncipheredLength(clearText ? std::strlen(clearText) : 0) > static_cast<size_t>(kAccountPasswordWidth))
    return nullptr;
  return StoredCipher::EncipherText(StoredCipher::AccountPassword, clearText ? clearText : "");
}

// ---- changes -----------------------------------------------------------------------------------

template <class Fn>
int UserBase::ChangeRecord(const char* name, Fn&& fn) {
  std::string key;
  // A blank or overlong name returns 1 before any transaction begins.
  if (!LookupName(name, key)) return 1;
  const std::string filter = NameFilter(key);
  WriteScope scope(*this);
  if (!scope.Ok()) return -1;
  int result = -1;
  try {
    Cursor cursor(this);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    // No matching record gives 1. That result is not negative, so Finish commits a transaction
    // that changed nothing.
    if (WalkResult(cursor->First(relation)) != 0) {
      result = 1;
    } else if (cursor->LockForUpdate() != 0) {
      // A record that cannot be locked for update is reported through the handler below and ends
      // as -1, which rolls back.
      CheckDatabaseError();
      throw GDatabaseException(-1);
    } else {
      // fn's result decides the outcome. Only 0 writes the record; any other value skips the write
      // and goes to Finish as it is, so a negative one rolls back.
      result = fn(cursor.get());
      if (result == 0 && cursor->Write() != 0) result = -1;
    }
  } catch (const GDatabaseException& e) {
    ReportDbfError(e);
    result = -1;
  } catch (...) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Unexpected exception while changing an account");
    result = -1;
  }
  return scope.Finish(result);
}

int UserBase::AddAccount(UserItem* item) {
  if (!item) return -1;
  // The new-password mark is never stored. AfterRead then applies the same normalising as a read
  // record gets.
  item->userFlag &= ~kUserNewPassword;
  item->AfterRead();
  if (!item->user) return 1;
  if (OversizedField(item) >= 0) return kTooLong;
  // A Windows account keeps no password of its own.
  char* stored = nullptr;
  if (!(item->userFlag & kUserWindowsAuth)) {
    if (!PasswordLengthFits(item->password)) return kTooLong;
    stored = EncipherPassword(item->password);
    if (!stored) {
      if (StoredCipher::IsInitialized()) return PasswordTooLong(), kTooLong;
      TraceLog(TRACE_CORE, TRACE_FATAL, "Account password cannot be enciphered");
      return -1;
    }
  }
  // The clear password is wiped before freeing. For a Windows account, item->password becomes
  // nullptr.
  if (item->password) explicit_bzero(item->password, std::strlen(item->password));
  std::free(item->password);
  item->password = stored;

  WriteScope scope(*this);
  if (!scope.Ok()) return -1;
  // The name is checked inside the write scope, so no other change made through a WriteScope on
  // this table comes between the check and the insert.
  if (NameExists(item->user)) return scope.Finish(1);
  int32_t id = 0;
  // Draws until it finds an id that is non-zero and unused. UserIdExists answers false after an
  // exception, so such an id is taken.
  do {
    id = static_cast<int32_t>(SystemRandom.Next());
  } while (id == 0 || UserIdExists(id));
  item->userId = id;
  return scope.Finish(InsertUnlessPresent(item));
}

int UserBase::UpdateAccount(UserItem* item) {
  if (!item || IsBlank(item->user)) return 1;
  // The mark must be read before it is cleared; only then is a password enciphered and written.
  const bool newPassword = (item->userFlag & kUserNewPassword) != 0;
  item->userFlag &= ~kUserNewPassword;
  item->AfterRead();
  if (!TextFits(cFWDUSER, item->fwdUser) || !TextFits(cFWDHOST, item->fwdHost)) return kTooLong;
  OwnedText stored;
  // The name and USERID are never changed here; the record is found by item->user and only the
  // other columns are set.
  if (newPassword && !(item->userFlag & kUserWindowsAuth)) {
    if (!PasswordLengthFits(item->password)) return kTooLong;
    stored.p = EncipherPassword(item->password);
    if (!stored.p) return StoredCipher::IsInitialized() ? (PasswordTooLong(), kTooLong) : -1;
  }
  return ChangeRecord(item->user, [&](DBFRecord* c) {
    c->SetText(cFULLNAME, item->fullName);
    c->SetText(cFWDUSER, item->fwdUser);
    c->SetText(cFWDHOST, item->fwdHost);
    c->SetLong(cMAX_SIZE, item->maxSize);
    c->SetLong(cMAX_DAY, item->maxDay);
    c->SetLong(cUSER_FLAG, KeptSyncMark(item->userFlag));
    if (newPassword) c->SetText(cCIPPASSWD, stored.p);  // blank for a Windows account
    return 0;
  });
}

int UserBase::DeleteAccount(const char* name) {
  std::string key;
  if (!LookupName(name, key)) return 1;
  WriteScope scope(*this);
  if (!scope.Ok()) return -1;
  return scope.Finish(DeleteMatching(NameFilter(key).c_str()));
}

int UserBase::ChangePassword(const char* name, const char* newPassword) {
  if (const int rule = CheckNewPassword(newPassword); rule != 0) return rule;
  OwnedText stored(EncipherPassword(newPassword));
  if (!stored.p) return StoredCipher::IsInitialized() ? (PasswordTooLong(), kTooLong) : -1;
  return ChangeRecord(name, [&](DBFRecord* c) {
    // A Windows account returns kWindowsAccount without a write, because ChangeRecord writes only
    // on 0.
    if (c->GetNumber(cUSER_FLAG) & kUserWindowsAuth) return kWindowsAccount;
    c->SetText(cCIPPASSWD, stored.p);
    return 0;
  });
}

int UserBase::SetForwarding(const char* name, int mode, const char* fwdUser, const char* fwdHost) {
  std::string user = IsBlank(fwdUser) ? std::string() : fwdUser;
  std::string host = IsBlank(fwdHost) ? std::string() : fwdHost;
  LowerCaseInPlace(user.data());
  LowerCaseInPlace(host.data());
  int32_t bit = 0;
  // Mode 2 keeps a copy and any other non-zero mode forwards; mode 0 or an empty user turns
  // forwarding off and clears both texts. Example: mode 2 with "Bob" stores "bob" and
  // kUserForwardKeep.
  if (mode != 0 && !user.empty()) bit = mode == 2 ? kUserForwardKeep : kUserForward;
  if (bit == 0) user.clear(), host.clear();
  if (!TextFits(cFWDUSER, user.c_str()) || !TextFits(cFWDHOST, host.c_str())) return kTooLong;
  return ChangeRecord(name, [&](DBFRecord* c) {
    // Both forward bits and the new-password mark are cleared first, so at most one forward bit is
    // stored.
    int32_t flags = c->GetNumber(cUSER_FLAG) & ~(kUserForward | kUserForwardKeep | kUserNewPassword);
    c->SetLong(cUSER_FLAG, flags | bit);
    c->SetText(cFWDUSER, user.c_str());
    c->SetText(cFWDHOST, host.c_str());
    return 0;
  });
}

int UserBase::SetMaxSize(const char* name, int32_t maxSize) {
  return ChangeRecord(name, [&](DBFRecord* c) {
    // Stored as given; AfterRead later reads a stored 0 as -1.
    c->SetLong(cMAX_SIZE, maxSize);
    return 0;
  });
}

int UserBase::ToggleWindowsAuth(const char* name) {
  return ChangeRecord(name, [&](DBFRecord* c) {
    int32_t flags = c->GetNumber(cUSER_FLAG);
    // Turning Windows authentication off also clears kUserWindowsExtra. The password blanked when
    // it was turned on stays blank, so CheckPassword refuses every password until a new one is
    // set.
    if (flags & kUserWindowsAuth) {
      c->SetLong(cUSER_FLAG, flags & ~(kUserWindowsAuth | kUserWindowsExtra));
    } else {
      c->SetLong(cUSER_FLAG, flags | kUserWindowsAuth);
      c->SetText(cCIPPASSWD, nullptr);
    }
    return 0;
  });
}

int UserBase::SetFlags(const char* name, int32_t mask, int32_t value) {
  // An empty mask changes nothing and returns 1 without opening a transaction.
  if (mask == 0) return 1;
  return ChangeRecord(name, [&](DBFRecord* c) {
    // Bits outside mask keep their stored values. Example: mask kUserDisabled with value 0 enables
    // the mailbox, and KeptSyncMark then drops the sync mark.
    int32_t flags = (c->GetNumber(cUSER_FLAG) & ~mask) | (value & mask);
    c->SetLong(cUSER_FLAG, KeptSyncMark(flags & ~kUserNewPassword));
    return 0;
  });
}

// ---- lookups -----------------------------------------------------------------------------------

bool UserBase::NameExists(const char* name) {
  std::string key;
  if (!LookupName(name, key)) return false;
  try {
    // Exists gives 0 on a match. After an exception this answers false, which AddAccount reads as
    // a free name.
    return Exists(NameFilter(key).c_str()) == 0;
  } catch (...) {
    TraceLog(TRACE_CORE, TRACE_FATAL, "Unexpected exception at %s", __FILE__);
  }
  return false;
}

bool UserBase::UserIdExists(int32_t userId) {
  try {
    sqlQueryClass q;
    return Exists(q.Format("USERID=%ld", userId)) == 0;
  } catch (...) {
    TraceLog(TRACE_CORE, TRACE_FATAL, "Unexpected exception at %s", __FILE__);
  }
  return false;
}

namespace {

// Reads the record of a name under the table's shared hold: 0 with fn run on it, 1 none, -1 error.
template <class Fn>
int ReadRecord(UserBase* table, const char* name, Fn&& fn) {
  std::string key;
  if (!LookupName(name, key)) return 1;
  const std::string filter = NameFilter(key);
  // A shared hold only, with no transaction: readers run alongside each other but not during a
  // change.
  AutoReadLock hold(*table);
  try {
    Cursor cursor(table);
    AutoRelate4set relation;
    relation.Init(cursor.get(), filter.c_str());
    // No matching record gives 1 without running fn.
    if (WalkResult(cursor->First(relation)) != 0) return 1;
    return fn(cursor.get());
  } catch (const GDatabaseException& e) {
    ReportDbfError(e);
  }
  return -1;
}

}  // namespace

int UserBase::LookupUser(const char* name, int32_t* userId, int32_t* userFlag) {
  int32_t id = 0, flags = 0;
  int rc = ReadRecord(this, name, [&](DBFRecord* c) {
    id = c->GetNumber(cUSERID);
    flags = c->GetNumber(cUSER_FLAG);
    return 0;
  });
  // On 1 or -1, both outputs are 0; either pointer may be null.
  if (rc != 0) id = flags = 0;
  if (userId) *userId = id;
  if (userFlag) *userFlag = flags;
  return rc;
}

int UserBase::CheckPassword(const char* name, const char* password) {
  return ReadRecord(this, name, [&](DBFRecord* c) {
    const int32_t flags = c->GetNumber(cUSER_FLAG);
    // A disabled account is refused before its kind is checked, so a disabled Windows account
    // gives kDisabled.
    if (flags & kUserDisabled) return kDisabled;
    if (flags & kUserWindowsAuth) return kCheckWindows;
    OwnedText stored(c->GetText(cCIPPASSWD));
    SecretText clear;
    if (DecipherStored(stored.p, clear) != 0) return -1;
    // An account without a password accepts no password at all.
    if (IsBlank(clear.s.c_str()) || IsBlank(password) || !PasswordLengthFits(password)) return kWrongPassword;
    // An exact, case-sensitive comparison of the whole clear text.
    return clear.s == password ? kPasswordOk : kWrongPassword;
  });
}

int UserBase::GetPassword(const char* name, char** clearText) {
  if (clearText) *clearText = nullptr;
  char* out = nullptr;
  int rc = ReadRecord(this, name, [&](DBFRecord* c) {
    if (c->GetNumber(cUSER_FLAG) & kUserWindowsAuth) return kWindowsAccount;
    OwnedText stored(c->GetText(cCIPPASSWD));
    SecretText clear;
    if (DecipherStored(stored.p, clear) != 0) return -1;
    if (IsBlank(clear.s.c_str())) return kNoPassword;
    out = strdup(clear.s.c_str());
    return out ? 0 : -1;
  });
  // The caller owns the copy and frees it. Without an out pointer, the copy is wiped and freed,
  // and only the result code comes back.
  if (clearText) *clearText = out;
  else if (out) {
    explicit_bzero(out, std::strlen(out));
    std::free(out);
  }
  return rc;
}

int UserBase::GetForwarding(const char* name, std::string& fwdUser, std::string& fwdHost, int32_t* userFlag) {
  fwdUser.clear();
  fwdHost.clear();
  int32_t flags = 0;
  int rc = -1;
  try {
    rc = ReadRecord(this, name, [&](DBFRecord* c) {
      flags = c->GetNumber(cUSER_FLAG);
      c->GetStdString(cFWDUSER, fwdUser);
      c->GetStdString(cFWDHOST, fwdHost);
      return 0;
    });
  } catch (...) {
    TraceLog(TRACE_CORE, TRACE_FATAL, "Lookup forwarding error");
    rc = -1;
  }
  // A blank forward user removes both forward bits from the returned flags only; the record is not
  // changed.
  if (IsBlank(fwdUser.c_str())) {
    fwdUser.clear();
    fwdHost.clear();
    flags &= ~(kUserForward | kUserForwardKeep);
  }
  // Forward texts are returned only while a forward bit is set. On 1 or -1, the flags are 0 and
  // both texts are empty.
  if (!(flags & (kUserForward | kUserForwardKeep))) {
    fwdUser.clear();
    fwdHost.clear();
  }
  if (userFlag) *userFlag = flags;
  return rc;
}

int UserBase::LoadAllShared(GenericDatabaseItemArray& list) {
  // LoadAll runs under the shared hold, as the other readers do.
  AutoReadLock hold(*this);
  return LoadAll(list);
}

namespace {

// Walks every record in record order under the table's shared hold, while more() holds: 0, or -1
// after a table error.
template <class Fn, class More>
int WalkAll(UserBase* table, Fn&& fn, More&& more) {
  AutoReadLock hold(*table);
  try {
    Cursor cursor(table);
    // more() is asked before each record. Stopping early still returns 0.
    for (int rc = WalkResult(cursor->First(nullptr)); rc == 0 && more(); rc = WalkResult(cursor->Next(nullptr)))
      fn(cursor.get());
    return 0;
  } catch (const GDatabaseException& e) {
    ReportDbfError(e);
  } catch (...) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Unexpected exception while reading the accounts");
  }
  return -1;
}

}  // namespace

int UserBase::ListExpiry(std::vector<UserExpiryInfo>& list) {
  list.clear();
  const int rc = WalkAll(
      this,
      [&](DBFRecord* c) {
        // Stopping the server ends the walk with 0 and a partial list. Only a table error clears
        // the list.
        list.push_back({c->GetNumber(cUSERID), c->GetNumber(cUSER_FLAG), c->GetNumber(cMAX_DAY)});
      },
      [] { return !ServerStopping.load(); });
  if (rc != 0) list.clear();
  return rc;
}

int UserBase::LoadNameFlags(std::map<std::string, int32_t>& map) {
  map.clear();
  std::string name;
  const int rc = WalkAll(
      this,
      [&](DBFRecord* c) {
        c->GetStdString(cUSER, name);
        LowerCaseInPlace(name.data());
        // Names are lower-cased for the key; if two records lower to the same name, the later one
        // in record order wins.
        map[name] = c->GetNumber(cUSER_FLAG);
      },
      [] { return true; });
  if (rc != 0) map.clear();
  return rc;
}
