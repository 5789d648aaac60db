// AutoSysAccountList: one synchronisation pass's view of the machine's users (name -> entitled to a
// mailbox, seen among the mailboxes) and its comparison with the mailboxes, giving the names to add,
// to disable, to enable again and to delete. AccountDirectory is where the users come from: the account
// helper, or a fake in tests. Names compare without regard to case (both sides folded to lower case).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class AccountDirectory {
 public:
  virtual ~AccountDirectory() = default;
  // 0 with the user names appended, -1 when they could not be read (never an empty list then).
  virtual int ListUsers(std::vector<std::string>& names) = 0;
  // 1 the user may own a mailbox, 0 not, -1 the group query failed.
  virtual int Entitled(const std::string& user, uint32_t systemFlags) = 0;
  // Asked before a mailbox is taken for one whose user is gone: 1 an account of that name is there
  // (listed or not), 0 there is surely none, -1 the lookup failed (errno set): cannot tell.
  virtual int UserExists(const std::string& user) = 0;
  // Whether the name service answers at all, asked before a pass takes anything away: 0 it does, -1
  // it does not, with why saying which lookup failed. A source that cannot be loaded answers every
  // lookup with "no entry", so a "no such user" is believed only when known entries are found.
  virtual int CheckNameService(std::string& why) = 0;
  // False when there is nothing to ask (no account helper installed: a supported state).
  virtual bool Available() { return true; }
};

// The account helper's view of one machine or domain controller.
class HelperAccountDirectory : public AccountDirectory {
 public:
  explicit HelperAccountDirectory(const char16_t* server) : m_server(server) {}
  int ListUsers(std::vector<std::string>& names) override;
  int Entitled(const std::string& user, uint32_t systemFlags) override;
  // The machine's name service (accounts::UserExists).
  int UserExists(const std::string& user) override;
  // The user root, the user the site runs as and the group HASMAILBOX must each be found.
  int CheckNameService(std::string& why) override;
  bool Available() override;

 private:
  const char16_t* m_server;
};

struct AccountSyncLists {
  // enable: hand-made mailboxes the synchronisation disabled whose user is back.
  std::vector<std::string> add, disable, enable, remove;
  bool Empty() const { return add.empty() && disable.empty() && enable.empty() && remove.empty(); }
  void Clear() {
    add.clear();
    disable.clear();
    enable.clear();
    remove.clear();
  }
};

class AutoSysAccountList {
 public:
  struct Entry {
    bool entitled = false;
    bool seen = false;
  };

  virtual ~AutoSysAccountList() = default;
  // Empties the map and reads every user with its entitlement. 0, or -1 when the user list or a group
  // query failed (the map is then empty and must not be compared).
  virtual int Load(AccountDirectory& directory, uint32_t systemFlags);
  // Fills the lists from the mailboxes (lower-case name -> USER_FLAG); true when any is non-empty. A
  // hand-made mailbox already disabled is not disabled again (nor marked as the synchronisation's).
  virtual bool Compare(const std::map<std::string, int32_t>& mailboxes, AccountSyncLists& lists);

  const std::map<std::string, Entry>& Users() const { return m_users; }
  // How many of the users are entitled to a mailbox.
  size_t EntitledCount() const;

 private:
  std::map<std::string, Entry> m_users;
};
