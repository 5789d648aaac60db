// ListProgressBase: the table "M_ListProgress", how far the distribution of a list posting has got.
// One record per posting job (the posting's message id, the job's number and the list's number): the
// last member whose copy is stored and the Message-ID every copy carries. The distribution writes it in
// the transaction of each batch it stores, so a distribution cut short (a full disk, a killed process)
// goes on after the last stored batch when its job is tried again, and no member gets a second copy.
// A command mail that the list also distributes gets its record with the command's reply, so that the
// job tried again distributes it without making the command (and its reply) a second time.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "GenericDatabase.h"
#include "MessageId.h"

// A posting job's progress: members are distributed in the order of their key (MemberKey).
struct ListProgress {
  MessageId posting;
  int32_t jobId = 0;
  int32_t token = 0;
  std::string lastMember;  // key of the last member whose copy is stored; empty: none yet
  std::string copyId;      // the Message-ID text of the copies, without the brackets
  bool complete = false;   // every member's copy is stored
  bool commandDone = false;  // the posting's command (subscribe, unsubscribe) was made and answered
};

class ListProgressBase : public GenericDatabase {
 public:
  static constexpr int kMemberWidth = 320;  // a local part of 64, '@', a domain of 255
  static constexpr int kCopyIdWidth = 128;

  ListProgressBase() : GenericDatabase("M_ListProgress") {}
  const DbFieldInfo* FieldList() override;
  const char* const* IndexedFields() override;

  // The key a member is distributed in order of: "local@host".
  static std::string MemberKey(const std::string& localPart, const std::string& host) {
    return localPart + "@" + host;
  }
  // The record of (posting, jobId, token) into *progress: 0 found, 1 none, -1 error.
  int Read(const MessageId& posting, int32_t jobId, int32_t token, ListProgress* progress);
  // Writes the record (a new one or over the old one), in the calling thread's transaction when one
  // is open. 0, or -1 (nothing written; also for texts too long for their fields).
  int Record(const ListProgress& progress);
  // Deletes the records whose posting job is gone (jobExists(posting, jobId) false): 0, or -1.
  int RemoveFinished(const std::function<bool(const MessageId& posting, int32_t jobId)>& jobExists);
};
