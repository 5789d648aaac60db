// MailBox: the mailbox entry table "M_MailBox": one record per message lying in a local mailbox,
// naming the message by its id (the file stays in the SPOOL folder, shared with every other holder)
// with its owner's USERID, the time it arrived, its size and flags. Every entry holds one reference
// of the message's archive record; the operations that delete entries with their references release
// them through the archive.
#pragma once
#include <cstdint>

#include "GenericDatabase.h"
#include "MessageId.h"

class MainMsgBase;
class POP3MsgList;

class MailBox : public GenericDatabase {
 public:
  MailBox();

  const DbFieldInfo* FieldList() override;
  const char* const* IndexedFields() override;

  // Results: 0 done, 1 nothing, -1 table error, unless stated.
  // Appends an entry (RECVTIME now; a size of 0 is read from the message file). The null id: 1.
  virtual int AddEntry(int32_t userId, const MessageId& id, uint32_t fileSize, int32_t flags);
  // Deletes the user's first entry of the id: 0 deleted, 1 none, -1.
  virtual int DeleteEntry(int32_t userId, const MessageId& id);
  // Deletes every entry of the id, of all users.
  virtual int DeleteByMessageId(const MessageId& id);
  // Deletes every entry of the user without the table lock and without touching the archive.
  virtual int DeleteUserEntries(int32_t userId);
  // Releases one archive reference per entry of the user and deletes the entry: 0 when at least one
  // release succeeded, else 1; -1 on a table error.
  virtual int DeleteUser(int32_t userId, MainMsgBase* archive);
  // The user's entries in arrival order: 0 when there are some, 1 none (listing emptied), -1.
  virtual int ListUser(int32_t userId, POP3MsgList& listing);
  // The sum of the user's entry sizes, with their number in *count; -1 on error.
  virtual int64_t UserUsage(int32_t userId, int32_t* count);
  // The number of the user's entries, or -1.
  virtual int32_t CountUser(int32_t userId);
  // Delete the entries that arrived at or before the cut-off (of one user or all), releasing each
  // message's archive record once per group of its entries: 0 when an entry was deleted, 1 none, -1.
  virtual int ExpireUser(int32_t userId, uint32_t cutOff, MainMsgBase* archive);
  virtual int ExpireAll(uint32_t cutOff, MainMsgBase* archive);

 private:
  int Expire(const char* filter, MainMsgBase* archive);
};
