// QueuedETRNMsgBase: the ETRN hold queue "M_QueuedETRN": one record per recipient of a message held
// for a virtual host in hold mode, with the job's flags and list title, the host's token, a random
// number that tells two holds of one message and host apart, and the time of the hold. Each hold
// record holds one reference of its message's archive record (taken by the virtual-host routing
// in the transaction that writes the hold, released when the hold goes with its host), so held
// mail is never deleted while a hold needs it. QueuedETRNMsgItem: one hold in memory.
#pragma once
#include <cstdint>

#include "GenericDatabase.h"
#include "MessageId.h"

class MailSession;
class MainMsgBase;

class QueuedETRNMsgItem : public GenericDatabaseItem {
 public:
  QueuedETRNMsgItem() = default;
  ~QueuedETRNMsgItem() override;

  void Reset() override;
  int FieldCount() override { return 12; }
  // TOUSER, TOHOST and LISTTITLE normalised (blank -> none, else lower case).
  void AfterRead() override;
  GenericDatabaseItem* NewItem() override { return new QueuedETRNMsgItem(); }
  bool DescribeField(int i, ItemFieldDesc& out) override;
  // Everything 0 or none, without freeing.
  void Init();
  // The session's message id, current recipient (blank parts -> none), job flags and, when it has
  // one, list title; HOSTTOKEN = hostToken.
  void FromSession(const MailSession& session, int32_t hostToken);

  MessageId Id() const;

  int32_t MSGID1 = 0;
  int32_t MSGID2 = 0;
  int32_t MSGID3 = 0;
  int32_t RETRIES = 0;
  int32_t SENDSTATUS = 0;
  char* TOUSER = nullptr;
  char* TOHOST = nullptr;
  int32_t SNDFLAGS = 0;
  char* LISTTITLE = nullptr;
  int32_t HOSTTOKEN = 0;
  int32_t RANDOM = 0;
  int32_t RECVTIME = 0;
};

class QueuedETRNMsgBase : public GenericDatabase {
 public:
  static constexpr int kNameWidth = 64;
  static constexpr int kHostWidth = 255;

  QueuedETRNMsgBase();

  const DbFieldInfo* FieldList() override;
  GenericDatabaseItem* NewItem() override { return new QueuedETRNMsgItem(); }
  const char* const* IndexedFields() override;
  // No key: inserts never look for an existing record.
  char* KeyQuery(GenericDatabaseItem*) override { return nullptr; }
  // "HOSTTOKEN=%ld .AND. RANDOM=%ld .AND. MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld".
  char* DeleteQuery(GenericDatabaseItem* item) override;

  // RECVTIME = now, RANDOM = the next MessageIdRandom value without its top bit; then appended.
  // 0, -2 a text longer than its field (nothing written), -1.
  int InsertUnlessPresent(GenericDatabaseItem* item) override;
  // Deletes every hold of the host and, when archive is given, releases each hold's reference on
  // its message (in the same transaction). 0 done, 1 none, -1.
  virtual int DeleteHost(int32_t hostToken, MainMsgBase* archive = nullptr);
  // Deletes every hold of the message (purge; the archive record goes with them). 0, 1 none, -1.
  virtual int DeleteByMessageId(const MessageId& id);
  // The holds of a host in record order: 0 some, 1 none, -1 (list emptied).
  virtual int ListHost(int32_t hostToken, GenericDatabaseItemArray& list);
};
