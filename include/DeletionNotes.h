// DeletionNotes: the table "M_DeletedFiles", one note per message whose archive record a change
// deleted, written in that change's transaction. The message file goes only once the change has
// committed; a process killed between the commit and the file's removal leaves the note, and the next
// start removes the file (it is known to be that deleted message's) rather than taking it for one
// that no record ever held. A note is dropped, in a later change, once its file is gone.
#pragma once
#include <vector>

#include "GenericDatabase.h"
#include "MessageId.h"

class DeletionNotes : public GenericDatabase {
 public:
  static constexpr const char* kTableName = "M_DeletedFiles";

  DeletionNotes() : GenericDatabase(kTableName) {}
  const DbFieldInfo* FieldList() override;
  GenericDatabaseItem* NewItem() override { return nullptr; }

  // In the calling thread's transaction: notes that the message id is deleted, and drops the notes of
  // files removed since (MessageFileDeletions::TakeRemoved). 0, or -1 (the caller rolls back).
  int Note(const MessageId& id);
  // The ids of every note into *ids: 0, or -1.
  int ReadAll(std::vector<MessageId>& ids);
  // Drops the note of id: 0, or -1.
  int Drop(const MessageId& id);
};
