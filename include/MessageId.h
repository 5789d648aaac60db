// MessageId: the three 32-bit words (MSGID1, MSGID2, MSGID3) that name a stored message and its file
// "B%08X%08X%08X.EML" in the site's SPOOL folder; the generator of new ids; the file's size and its
// deletion. MessageFileDeletions and MessageTransaction hold a deletion back until the transaction
// that released the message's last holder has committed, so a rolled-back release never leaves a
// record without its file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "DatabaseContext.h"

class MessageId {
 public:
  MessageId() = default;
  MessageId(uint32_t id1, uint32_t id2, uint32_t id3) : MSGID1(id1), MSGID2(id2), MSGID3(id3) {}

  // Makes this a new id. seed: the peer's IPv4 address for received mail, else the site's primary
  // address (0 when none); its high 16 bits are MSGID2's. Never all zero. Any thread.
  MessageId& Generate(uint32_t seed);

  // SpoolFolder + "B%08X%08X%08X.EML" as a new heap text; the caller frees it.
  char* FilePath() const;
  // Creates the message file anew, never over an existing file (O_CREAT | O_EXCL, mode 0600): while a
  // file of this id's name exists (another process's message, a file put back by hand), the id takes
  // another value (Generate seeded with its own MSGID2, so the seed's high half stays) and that name
  // is tried. The open descriptor (read and write), or -1 with errno set; on success the id names
  // the file made.
  int CreateNewFile();
  // CreateNewFile as a stream opened with mode; null when the file cannot be made or opened (nothing
  // is left then).
  FILE* CreateNewStream(const char* mode);
  // "%08X%08X%08X" into buffer (at least 25 bytes); returns buffer.
  char* Format(char* buffer) const;
  // The size of the message file; 0 when it does not exist.
  uint64_t FileSize() const;
  // Deletes the message file at once: "Delete %s" on success; on failure "Delete %s failed (%x)"
  // with the errno, and when the file is busy (EACCES, EPERM, EBUSY) another try after 768 ms, at
  // most 5 tries. Ends early when pauses are woken by a stop. True when the file is gone (removed,
  // or there was none).
  bool DeleteFile() const;
  // Deletes the file when the calling thread's innermost MessageFileDeletions scope commits; at once
  // when no scope is open on the thread.
  void DeleteFileAfterCommit() const;

  void Assign(const MessageId& other) { *this = other; }
  void CopyTo(MessageId& other) const { other = *this; }
  bool Equals(const MessageId& other) const {
    return MSGID1 == other.MSGID1 && MSGID2 == other.MSGID2 && MSGID3 == other.MSGID3;
  }
  bool operator==(const MessageId& other) const { return Equals(other); }
  // The all-zero id names no message.
  bool IsNull() const { return (MSGID1 | MSGID2 | MSGID3) == 0; }

  uint32_t MSGID1 = 0;
  uint32_t MSGID2 = 0;
  uint32_t MSGID3 = 0;
};

// Message files whose last holder went inside a transaction. A scope registers itself as the
// calling thread's innermost one; MessageId::DeleteFileAfterCommit adds to it. Committed() deletes
// the files, or, inside an enclosing scope (a nested transaction, not durable yet), hands them to
// that scope. A scope that ends without Committed() forgets them: their records came back with the
// rollback.
class MessageFileDeletions {
 public:
  MessageFileDeletions();
  ~MessageFileDeletions();
  MessageFileDeletions(const MessageFileDeletions&) = delete;
  MessageFileDeletions& operator=(const MessageFileDeletions&) = delete;

  void Add(const MessageId& id);
  void Committed();
  void Discard() { m_ids.clear(); }
  size_t Count() const { return m_ids.size(); }
  // The calling thread's innermost scope; null when none.
  static MessageFileDeletions* Current();

  // The ids whose files Committed() has removed since the last take (their deletion notes may go,
  // DeletionNotes), moved into *ids; at most kRemovedKept are kept (the notes of others go at the
  // next start). GiveBackRemoved returns ids taken but not dropped.
  static void TakeRemoved(std::vector<MessageId>& ids);
  static void GiveBackRemoved(const std::vector<MessageId>& ids);
  static constexpr size_t kRemovedKept = 4096;

 private:
  std::vector<MessageId> m_ids;
  MessageFileDeletions* m_outer;
};

// A transaction of the calling thread's database context with its own MessageFileDeletions: the
// files released inside are deleted only when Commit() succeeds.
class MessageTransaction {
 public:
  MessageTransaction() = default;
  bool Begun() const { return m_transaction.Begun(); }
  // The transaction's result; 0 deletes the files released inside it.
  int Commit();
  int Rollback();

 private:
  DatabaseTransaction m_transaction;
  MessageFileDeletions m_files;
};

// Test seam: the call that removes a file (unlink by default); null restores it. Returns 0 or -1
// with errno set.
using MessageFileUnlinkFn = int (*)(const char* path);
void SetMessageFileUnlink(MessageFileUnlinkFn fn);
