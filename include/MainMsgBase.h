// MainMsgBase: the message archive "M_MailArchive", one record per message file in the SPOOL
// folder, keyed by the message's MessageId: envelope sender, authenticated user, flags, receive time,
// size, background-scan state and the reference count of the message's holders (outbound jobs,
// mailbox entries, dial-up queue records, documents). The release that brings the count to zero
// deletes the record and, once that deletion is committed, the message file.
// MainMsgItem: one archive record in memory.
#pragma once
#include <cstdint>

#include "GenericDatabase.h"
#include "MailEnvelope.h"
#include "MessageId.h"
#include "SystemTime.h"

class MainMsgItem : public GenericDatabaseItem {
 public:
  // A new item: id 0, REFCOUNTER 1, CHECK "A", nothing else set.
  MainMsgItem();
  ~MainMsgItem() override;

  // Frees the four texts, then Init.
  void Reset() override;
  int FieldCount() override { return 13; }
  // RECVTIME into RecvSystemTime; HDRFIELD's top bit cleared.
  void AfterRead() override;
  GenericDatabaseItem* NewItem() override;
  bool DescribeField(int i, ItemFieldDesc& out) override;

  // Every field 0 or none (REFCOUNTER 0), without freeing.
  void Init();
  // CHECK = the one-letter text.
  void SetCheck(char letter);
  // FROMNAME and FROMHOST = copies of the sender's local part and domain (blank parts as none).
  void SetSender(const char* local, const char* host);

  MessageId Id() const;
  void SetId(const MessageId& id);
  // The first letter of CHECK, or 0 when none.
  char CheckLetter() const { return CHECK ? CHECK[0] : 0; }

  int32_t MSGID1 = 0;
  int32_t MSGID2 = 0;
  int32_t MSGID3 = 0;
  int32_t REFCOUNTER = 0;
  char* FROMNAME = nullptr;
  char* FROMHOST = nullptr;
  int32_t SYSFLAG = 0;
  int32_t RECVTIME = 0;
  int32_t FILESIZE = 0;
  int32_t HDRFIELD = 0;
  char* SASLUSER = nullptr;
  char* CHECK = nullptr;
  int32_t ORIGINALIP = 0;
  SYSTEMTIME RecvSystemTime{};
};

class DeletionNotes;

class MainMsgBase : public GenericDatabase {
 public:
  MainMsgBase();

  // The table that notes each deletion of a record in its transaction (none: not noted).
  void SetDeletionNotes(DeletionNotes* notes) { m_deletionNotes = notes; }

  const DbFieldInfo* FieldList() override;
  // Items are made by the callers.
  GenericDatabaseItem* NewItem() override { return nullptr; }
  // "MSGID3=%ld .AND. MSGID2=%ld .AND. MSGID1=%ld" of the item's id.
  char* KeyQuery(GenericDatabaseItem* item) override;
  const char* const* IndexedFields() override;

  // RECVTIME = now, FILESIZE = the message file's size, HDRFIELD's top bit cleared; then the record
  // is written unless one with the id exists (1). -100 when the file is missing or empty (nothing
  // written); -2 when a text is longer than its field (nothing written, logged).
  virtual int AddMessage(MainMsgItem* item);
  // Deletes every record of the id; the file is left alone.
  virtual int DeleteByMessageId(const MessageId& id);
  // REFCOUNTER + 1; 1 when the record is missing ("Addref cannot find related record.").
  virtual int AddRef(const MessageId& id);
  // REFCOUNTER - n; at n or below (and at 0, "counts zero") the record is deleted, the deletion
  // noted (SetDeletionNotes; a note that cannot be written fails the release), and the file
  // deleted once that is committed (MessageId::DeleteFileAfterCommit). The all-zero id gives 0;
  // a missing record 1 ("Find no message to delete ...").
  virtual int Release(const MessageId& id, uint32_t n);
  int ReleaseOne(const MessageId& id) { return Release(id, 1); }
  // Fills the delivery session from the record of its message: sender, SYSFLAG bits 0 and 1,
  // receive time, header flags, size and authenticated user (the sender and user are cleared
  // first). 1 when the record is missing ("Cannot load info of message <...>"); on -1 the sender
  // stays cleared.
  virtual int LoadSessionInfo(MailSession& session);
  // Every CHECK 'D' becomes 'B', every 'E' becomes 'C': 0 when one changed, else 1.
  virtual int ResetScanStates();
  // The first record (in id-sum order) whose CHECK is letter, read into item when given, its CHECK
  // rewritten to newLetter when that is not 0: 0 found, 1 none, -1 error.
  virtual int TakeByCheck(char letter, char newLetter, MainMsgItem* item);
  // On the item's record: CHECK = letter and, when the item's FILESIZE is not 0, FILESIZE too.
  virtual int SetCheck(char letter, MainMsgItem* item);

  // The start-up check: every record with MSGID1<>0, in id-sum order, is logged ("Check <...> %d %c")
  // and its file looked at. No record is removed: a file that is not there (or empty) is not known to
  // be lost (a copy or restore of the folder not finished, a disk not mounted), and one that cannot be
  // looked at less so. Both are said in the trace and the system log, and the ids of the missing
  // files are kept for FileMissingAtStart. 0 when a record was walked, 1 for none, -1 on error.
  virtual int CheckConsistency();
  // Whether the last start-up check found the message's file missing (a delivery then waits for it
  // rather than taking the message for gone).
  static bool FileMissingAtStart(const MessageId& id);

  // The text fields that a value must fit into (FROMNAME, FROMHOST, SASLUSER, CHECK).
  static constexpr int kNameWidth = 64;
  static constexpr int kHostWidth = 255;
  static constexpr int kUserWidth = 255;

 private:
  DeletionNotes* m_deletionNotes = nullptr;
};
