// UserBase: the accounts table "M_ACCOUNTS", one record per local mailbox (name, enciphered
// password, forwarding address, size and age limits, flags), and UserItem, its record item as the
// administration link carries it. Passwords are stored only in the enciphered text form of the
// stored-data cipher (context 0); the operations here decipher them only to compare or to hand the
// clear text to a caller that asked for it.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "GenericDatabase.h"

// USER_FLAG bits.
enum UserFlagBits : int32_t {
  kUserDisabled = 0x1,        // delivery and logins refused
  kUserForward = 0x2,         // forward every message, keep no copy
  kUserForwardKeep = 0x4,     // forward and keep a copy
  kUserWindowsAuth = 0x8,     // password checked by the Windows logon; CIPPASSWD blank
  kUserWindowsExtra = 0x10,   // cleared together with 0x8
  kUserSyncDisabled = 0x20,   // disabled by the account synchronisation (its user was gone); only
                              // with 0x1: a change that clears 0x1 clears it too
  kUserNewPassword = 0x8000,  // requests only: a new password is supplied; never stored
};

// Stored widths of the account's text fields. A domain may be 253 characters long and an enciphered
// password is longer than its clear text, so those two fields are wider than the other names; a
// value that does not fit is refused (UserBase::kTooLong), never cut.
constexpr int kAccountNameWidth = 64;
constexpr int kAccountPasswordWidth = 236;  // the enciphered form of up to 174 characters
constexpr int kAccountFwdUserWidth = 64;
constexpr int kAccountFwdHostWidth = 253;
// The longest mailbox password, in bytes: the most a POP3 login reads. Every way a password is set
// or checked holds to it, so that no account gets a password its owner cannot log in with.
constexpr size_t kMaxMailboxPassword = 32;

class UserItem : public GenericDatabaseItem {
 public:
  enum Field { USERID, USER, CIPPASSWD, FULLNAME, FWDUSER, FWDHOST, MAX_SIZE, MAX_DAY, USER_FLAG };

  UserItem();
  ~UserItem() override;

  int32_t userId = 0;
  char* user = nullptr;
  char* password = nullptr;  // clear text in requests, the enciphered text when read from the table
  char* fullName = nullptr;
  char* fwdUser = nullptr;
  char* fwdHost = nullptr;
  int32_t maxSize = -1;
  int32_t maxDay = -1;
  int32_t userFlag = 0;
  int32_t messageCount = 0;  // extra field: the number of messages in the mailbox

  void Reset() override;
  int FieldCount() override { return 9; }
  int ExtraFieldCount() override { return 1; }
  bool DescribeField(int i, ItemFieldDesc& out) override;
  bool DescribeExtraField(int i, ItemFieldDesc& out) override;
  GenericDatabaseItem* NewItem() override { return new UserItem(); }
  bool SkipKeyLookup() override { return true; }
  const char* FieldName(int i) override;
  // A blank FWDUSER drops the forwarding address and bits; names lower-cased (blank -> none);
  // MAX_SIZE 0 -> -1; MAX_DAY 0 or above 730 -> -1.
  void AfterRead() override;
  void AfterClear() override;

  void SetForward(const char* localPart, const char* domain);
  void SetName(const char* name);
  void SetPassword(const char* clearText);
};

// One account as the expiry sweep reads it.
struct UserExpiryInfo {
  int32_t userId;
  int32_t userFlag;
  int32_t maxDay;
};

class UserBase : public GenericDatabase {
 public:
  // Results beyond the common 0 / 1 / -1.
  static constexpr int kWindowsAccount = 2;  // ChangePassword, GetPassword
  static constexpr int kNoPassword = 3;      // GetPassword: no password set, nothing to hand out
  static constexpr int kTooLong = 6;         // a value does not fit its field: nothing written
  static constexpr int kUnusablePassword = 7;  // ChangePassword: a blank password; nothing written

  // CheckPassword answers.
  static constexpr int kPasswordOk = 0;
  static constexpr int kUnknownUser = 1;
  static constexpr int kWrongPassword = 2;
  static constexpr int kCheckWindows = 3;
  static constexpr int kDisabled = 4;

  UserBase();

  const DbFieldInfo* FieldList() override;
  const DbTagInfo* TagList() override;
  GenericDatabaseItem* NewItem() override { return new UserItem(); }
  char* KeyQuery(GenericDatabaseItem* item) override;

  // 0 added (the item gets its USERID), 1 no name or the name exists, kTooLong (also a password
  // longer than kMaxMailboxPassword), -1 error.
  virtual int AddAccount(UserItem* item);
  // 0 written, 1 blank or unknown name, kTooLong (as AddAccount), -1 error.
  virtual int UpdateAccount(UserItem* item);
  // 0 (also when there was none) or -1.
  virtual int DeleteAccount(const char* name);
  // 0 found, 1 not found (or no name), -1 error; userId 0 and flags 0 unless found.
  virtual int LookupUser(const char* name, int32_t* userId, int32_t* userFlag);
  virtual bool NameExists(const char* name);
  virtual bool UserIdExists(int32_t userId);
  // 0 equal, 1 unknown, 2 different (a blank stored password and a password longer than
  // kMaxMailboxPassword never match), 3 Windows account, 4 disabled, -1 error.
  virtual int CheckPassword(const char* name, const char* password);
  // 0, 1 unknown, 2 Windows account, kTooLong (longer than kMaxMailboxPassword),
  // kUnusablePassword (blank: it could never log in), -1.
  virtual int ChangePassword(const char* name, const char* newPassword);
  // The password rule of every change by the mailbox owner: 0, kTooLong or kUnusablePassword.
  static int CheckNewPassword(const char* clearText);
  // True when a password given to an account (null or empty: none) is not longer than
  // kMaxMailboxPassword.
  static bool PasswordLengthFits(const char* clearText);
  // 0 with a new heap clear text (freed by the caller), 1 unknown, 2 Windows account, 3 no password
  // set, -1 the stored value cannot be deciphered or a table error.
  virtual int GetPassword(const char* name, char** clearText);
  // 0, 1 unknown, -1; the address parts (empty when none) and the flags, forwarding bits kept only
  // with an address.
  virtual int GetForwarding(const char* name, std::string& fwdUser, std::string& fwdHost, int32_t* userFlag);
  // mode 0 clears; 1 (or outside 0..2) forward, 2 forward and keep, each with a non-empty address.
  // 0, 1 unknown, kTooLong, -1.
  virtual int SetForwarding(const char* name, int mode, const char* fwdUser, const char* fwdHost);
  virtual int SetMaxSize(const char* name, int32_t maxSize);
  virtual int ToggleWindowsAuth(const char* name);
  // 0, 1 zero mask, blank or unknown name, -1. Flags without kUserDisabled lose kUserSyncDisabled.
  virtual int SetFlags(const char* name, int32_t mask, int32_t value);
  // 0 at least one account, 1 none, -1.
  virtual int LoadAllShared(GenericDatabaseItemArray& list);
  // 0 (list filled in record order, the walk stopping when the server stops) or -1 (list emptied).
  virtual int ListExpiry(std::vector<UserExpiryInfo>& list);
  // 0 or -1.
  virtual int LoadNameFlags(std::map<std::string, int32_t>& map);

  // The enciphered form of a clear text for CIPPASSWD (a null text counts as empty), or null
  // when it would not fit the field or the cipher is not keyed.
  static char* EncipherPassword(const char* clearText);

 private:
  // Runs fn on the record of the name, rewritten afterwards when fn returns 0 and asks for it.
  template <class Fn>
  int ChangeRecord(const char* name, Fn&& fn);
};
