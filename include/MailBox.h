// MailBox: the mailbox entry table "M_MailBox": one record per message lying in a local mailbox,
// naming the message by its id (the file stays in the SPOOL folder, shared with every other holder)
// with its owner's USERID, the time it arrived, its size and flags, and the size of its file as a
// POP3 RETR sends it. The table keeps each listed mailbox's listing (MailBoxListing) for the next
// login, checked against the account's change mark by one read. Every entry holds one reference of
// the message's archive record; the operations that delete entries with their references release
// them through the archive. Each account's entry count and byte sum are kept in the usage table in
// step with every add and delete.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "GenericDatabase.h"
#include "MailBoxListing.h"
#include "MailBoxUsage.h"
#include "MessageId.h"

class MainMsgBase;
class POP3MsgList;

class MailBox : public GenericDatabase {
 public:
  // POP3SIZE of an entry whose file has not been counted yet (entries of older tables).
  static constexpr int32_t kPOP3SizeNotCounted = -1;

  MailBox();

  // Opens the table; a table of an older layout gets the POP3SIZE column (sizes not counted) and a
  // missing usage table is counted once from the entries. 0 or -1.
  int Open() override;
  // The layouts without POP3SIZE.
  bool ConvertsLayout(const std::vector<StoredField>& stored) override;
  int Probe() override { return ProbeWith(m_usage); }
  // A new, empty entry table and no usage: 0 or -1.
  int Create() override;
  // Drops the entry table and the usage table: 0 or -1.
  int DeleteTableFiles() override;
  const DbFieldInfo* FieldList() override;
  const char* const* IndexedFields() override;
  void DefaultNumber(int field, int32_t& value, int width) override;

  // Results: 0 done, 1 nothing, -1 table error, unless stated.
  // Appends an entry (RECVTIME now; a size of 0 is read from the message file). pop3Size: the
  // message file's octets as RETR sends them without the session's lead lines (negative: not
  // counted, the listing counts it). The null id: 1.
  virtual int AddEntry(int32_t userId, const MessageId& id, uint32_t fileSize, int32_t flags,
                       int64_t pop3Size = kPOP3SizeNotCounted);
  // 0 when the user has an entry of the id, 1 none, -1.
  virtual int HasEntry(int32_t userId, const MessageId& id);
  // Deletes the user's first entry of the id: 0 deleted, 1 none, -1.
  virtual int DeleteEntry(int32_t userId, const MessageId& id);
  // Deletes every entry of the id, of all users.
  virtual int DeleteByMessageId(const MessageId& id);
  // Deletes every entry of the user without the table lock and without touching the archive.
  virtual int DeleteUserEntries(int32_t userId);
  // Releases one archive reference per entry of the user and deletes the entry: 0 when at least one
  // release succeeded, else 1; -1 on a table error.
  virtual int DeleteUser(int32_t userId, MainMsgBase* archive);
  // Deletes the account's usage record, for an account that goes: 0, -1.
  int DeleteUsage(int32_t userId);
  // The user's entries in arrival order: 0 when there are some, 1 none (listing emptied), -1.
  virtual int ListUser(int32_t userId, POP3MsgList& listing);
  // The same as a listing kept for the next caller: the kept one when the mailbox has not changed
  // since (one read of its change mark), extended by a read of the new entries when only arrivals
  // came, else read whole. 0 when there are entries, 1 none, -1 (listing reset).
  virtual int KeptListing(int32_t userId, std::shared_ptr<const MailBoxListing>& listing);
  // The account's change mark as the caller's transaction sees it: 0, or -1 (mark cleared).
  int ReadMark(int32_t userId, MailBoxMark* mark);
  // After a transaction of the caller's own (not nested) deleted the entries of the ids from one
  // account and committed, having read the mark before and after them inside it: the kept listing
  // that showed the mark before is kept less those entries under the mark after, so the next login
  // need not read the mailbox whole. Nothing is kept when that cannot be told exactly.
  void KeepWithout(int32_t userId, const MailBoxMark& before, const MailBoxMark& after,
                   const std::vector<MessageId>& deleted);
  // How KeptListing answered so far: the kept listing as it was, extended, or read whole.
  struct ListingCounts {
    uint64_t same = 0, extended = 0, read = 0;
    uint64_t derived = 0;  // kept by KeepWithout after a deletion
  };
  ListingCounts KeptListingCounts();
  // Kept listings are let go, least recently used first, beyond this many entries in all.
  static constexpr size_t kKeptEntriesLimit = 4000000;
  // The sum of the user's entry sizes, with their number in *count; -1 on error. One record of the
  // usage table is read, however large the mailbox.
  virtual int64_t UserUsage(int32_t userId, int32_t* count);
  // The number of the user's entries, or -1.
  virtual int32_t CountUser(int32_t userId);
  // Stores counted POP3 sizes (message id, size) into every entry of each message that has none,
  // in one transaction: 0 when an entry took one, 1 none, -1.
  virtual int StorePOP3Sizes(const std::vector<std::pair<MessageId, int64_t>>& sizes);
  // Delete the entries that arrived at or before the cut-off (of one user or all), releasing each
  // message's archive record once per group of its entries: 0 when an entry was deleted, 1 none, -1.
  virtual int ExpireUser(int32_t userId, uint32_t cutOff, MainMsgBase* archive);
  virtual int ExpireAll(uint32_t cutOff, MainMsgBase* archive);

 private:
  int Expire(const char* filter, MainMsgBase* archive);
  // Deletes every entry that matches (no archive release) with its usage, inside the caller's
  // transaction; throws the table layer's exception on a kit error.
  int DeleteEntries(const char* filter);
  // Makes the usage table anew (an older one goes) and fills it from the entries, in one
  // transaction: 0 or -1.
  int RebuildUsage();
  // The user's entries read whole, or the kept listing and the entries that arrived after it (null
  // when the table holds anything else); both throw the table layer's exception on a kit error.
  std::shared_ptr<MailBoxListing> ReadListing(int32_t userId);
  std::shared_ptr<MailBoxListing> ExtendListing(int32_t userId, const MailBoxListing& kept, int32_t count);
  std::shared_ptr<const MailBoxListing> FindKept(int32_t userId);
  void Keep(int32_t userId, std::shared_ptr<const MailBoxListing> listing);
  void Count(uint64_t ListingCounts::*which);

  MailBoxUsage m_usage;
  struct Kept {
    std::shared_ptr<const MailBoxListing> listing;
    uint64_t used = 0;
  };
  std::mutex m_keptLock;
  std::map<int32_t, Kept> m_kept;  // by USERID
  uint64_t m_keptClock = 0;
  ListingCounts m_counts;
  size_t m_keptEntries = 0;
};
