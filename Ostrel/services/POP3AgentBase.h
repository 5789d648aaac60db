// POP3AgentBase: the POP3 robot's accounts, table "M_ExternalPOP3" (one record per remote account,
// named by POP3HOST and POP3USER), with the password enciphered under the robot's context of the
// stored-data cipher. Also the robot's memory of the messages it stored, table "M_RobotUIDL": the
// unique ids (UIDL) per account, so that a session that broke off after storing never stores the
// same message twice.
//
// Results: 0 done, 1 none or refused, -1 table error, unless said otherwise.
#pragma once
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "GenericDatabase.h"
#include "POP3AgentItem.h"

// The stored UIDLs of the robot's accounts. Each id is kept as its key (Key): the id itself when it
// is one that RFC 1939 allows, any other by its digest, so that every id a server gives can be
// remembered and told apart.
class RobotUidlBase : public GenericDatabase {
 public:
  static constexpr int kHostWidth = 255;
  static constexpr int kUserWidth = 64;
  static constexpr int kUidlWidth = 70;  // the longest unique id a POP3 server may give

  RobotUidlBase() : GenericDatabase("M_RobotUIDL") {}
  const DbFieldInfo* FieldList() override;
  const char* const* IndexedFields() override;

  // The text an id is remembered by: an id of 1 to 70 bytes from 0x21 to 0x7E as it is; any other
  // "MD5 " and the 32 hexadecimal digits of its MD5 digest (the blank keeps it apart from every id).
  static std::string Key(const std::string& uidl);
  // Every key remembered for the account into keys: 0, or -1 (keys empty) when the table cannot be
  // read.
  int Known(const std::string& host, const std::string& user, std::set<std::string>& keys);
  // Remembers one key; 0, or -1 (also for a text that does not fit, which no key is).
  int Remember(const std::string& host, const std::string& user, const std::string& key);
  // Forgets the keys of the account that are not in `current` (the server no longer has them).
  int KeepOnly(const std::string& host, const std::string& user, const std::set<std::string>& current);
  // Forgets the account's keys that are in `gone` (messages the server has deleted).
  int Forget(const std::string& host, const std::string& user, const std::set<std::string>& gone);
  int ForgetAccount(const std::string& host, const std::string& user);

 private:
  // Deletes the account's keys for which drop is true.
  int DeleteKeys(const std::string& host, const std::string& user,
                 const std::function<bool(const std::string& key)>& drop);
};

class POP3AgentBase : public GenericDatabase {
 public:
  enum Column { kBusy, kOwner, kFlag, kRecvTime, kHost, kUser, kPass, kFwdHost, kFwdUser };
  static constexpr int kHostWidth = 255;  // a whole domain name
  static constexpr int kUserWidth = 64;
  static constexpr int kPassWidth = 128;  // the enciphered form of a password of up to 94 bytes

  POP3AgentBase() : GenericDatabase("M_ExternalPOP3") {}
  const DbFieldInfo* FieldList() override;
  // Opens both tables; a table of the older, narrower layout is converted first (every record
  // kept). 0 or -1.
  int Open() override;
  bool ConvertsLayout(const std::vector<StoredField>& stored) override {
    return StoredWidth(stored, kHost) < kHostWidth || StoredWidth(stored, kPass) < kPassWidth;
  }
  int Probe() override { return ProbeWith(m_uidls); }
  int Create() override;

  // Sets the item's RECVTIME to now and appends it; 1 when the account exists already or a text does
  // not fit its field.
  int AddAccount(POP3AgentItem* item);
  // Deletes the account's record and its remembered ids.
  int DeleteAccount(const POP3AgentItem* item);
  int SetPassword(const POP3AgentItem* item);
  int SetForward(const POP3AgentItem* item);
  // FLAG = (mask AND value) OR (NOT mask AND FLAG).
  int SetFlags(const POP3AgentItem* item, int32_t mask, int32_t value);
  // Every account, oldest first.
  int LoadAll(POP3AgentList& list);
  // Accounts not claimed in this run (0 on error); fetchableOnly: only those a session would fetch
  // (enabled, with a remote account and a local address).
  int32_t CountIdle(bool fetchableOnly = false);
  int ClearAllBusy();
  // The oldest unclaimed account into item and marks it claimed; 0 claimed, 1 none, -1.
  int ClaimNextIdle(POP3AgentItem* item);
  // The same among the accounts added up to now.
  int ClaimDue(POP3AgentItem* item);

  RobotUidlBase& Uidls() { return m_uidls; }

 private:
  int Claim(POP3AgentItem* item, const char* filter);
  void Load(DBFRecord* cursor, POP3AgentItem* item);
  // Runs change on the account's record under the write scope.
  template <class Fn>
  int ChangeAccount(const POP3AgentItem* item, Fn&& change);

  RobotUidlBase m_uidls;
};
