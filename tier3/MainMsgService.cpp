// The message store: storing received and generated messages with their jobs in one transaction,
// taking, rescheduling, finishing and cancelling jobs, and the readers of a stored message's header.
//
// A store never reports success for a message that is not wholly stored: the message file is made
// durable (file and folder synced, each once) before the transaction that makes it visible, every
// step's result is checked, and a failed step or a failed commit rolls everything back. The stores
// and the job endings go through the group commit, so concurrent ones share one commit and one sync
// of the SPOOL folder.
#include "MainMsgService.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FileSync.h"
#include "GroupCommit.h"
#include "MIMECodecs.h"
#include "MIMEComposer.h"
#include "MainMsgBase.h"
#include "MailEnvelope.h"
#include "POBox.h"
#include "SendToList.h"
#include "SiteFolders.h"
#include "StoreTime.h"
#include "TextUtil.h"
#include "TraceLog.h"

namespace {

std::string PathOf(const MessageId& id) {
  char* p = id.FilePath();
  std::string path = p ? p : "";
  std::free(p);
  return path;
}

const char* Text(const char* s) { return s ? s : ""; }

// The message file's own sync; its folder entry is synced by the group commit that makes the
// records visible (once for every message of the group), unless it was synced before the file was
// handed out (a spare, MessageFile::EntrySynced).
int SyncMessageFile(const MessageId& id) { return SyncFile(PathOf(id)) == 0 ? 0 : -1; }

// The archive's "exists" answer (1) becomes the store's own code for it.
int ArchiveResult(int rc) {
  if (rc == 1) return MainMsgService::kAlreadyStored;
  if (rc == -100) return rc;
  return rc < 0 ? -1 : rc;
}

}  // namespace

MainMsgService::MainMsgService(MainMsgBase& archive, SendToList& jobs) : m_archive(archive), m_jobs(jobs) {}
MainMsgService::~MainMsgService() = default;

// ---- storing -----------------------------------------------------------------------------------

int MainMsgService::StoreReceivedMessage(uint32_t headerFlags, uint32_t systemFlags, MailEnvelope& envelope,
                                         char check, const std::function<int()>& alsoInStore) {
  const uint32_t n = envelope.RecipientCount();
  if (n == 0) return 1;
  MessageFile* file = envelope.File();
  if (!file) return kNoMessageFile;
  // A file still open is finished first; one that cannot be written whole is not stored.
  if (file->IsOpen() && envelope.CloseMessageFile() != 0) return -1;
  const MessageId id = file->Id();
  if (id.FileSize() == 0) return kNoMessageFile;

  // A header that cannot be read is not stored as one without these fields.
  if (headerFlags & kHdrReturnReceipt) {
    EMailAddr receipt;
    const int found = ReadReceiptAddress(id, receipt);
    if (found < 0) return -1;
    if (found == 0) headerFlags &= ~kHdrReturnReceipt;
  }
  if (headerFlags & kHdrPriority) {
    int digit = 0;
    const int found = ReadPriorityHeader(id, &digit);
    if (found < 0) return -1;
    if (found == 1 && digit >= 1 && digit <= 5)
      envelope.priority = static_cast<uint8_t>((digit - 1) * 2);
    else
      headerFlags &= ~kHdrPriority;
  }

  std::string secretBox;
  if ((SystemFlags() & kSysFlagSecretCopy) && m_postOffice && m_links.secretCCMailbox) {
    secretBox = m_links.secretCCMailbox();
    if (IsBlank(secretBox.c_str())) secretBox.clear();
  }

  SmartRef<MainMsgItem> item(new MainMsgItem());
  item->SetId(id);
  item->REFCOUNTER = static_cast<int32_t>(n + (secretBox.empty() ? 0 : 1));
  item->SetSender(envelope.sender.LocalPart(), envelope.sender.Host());
  item->SYSFLAG = static_cast<int32_t>(systemFlags);
  item->HDRFIELD = static_cast<int32_t>(headerFlags);
  std::free(item->SASLUSER);
  item->SASLUSER = envelope.authUser.empty() ? nullptr : strdup(envelope.authUser.c_str());
  item->SetCheck(check);

  // A file this store closed is synced already; one made elsewhere is synced here.
  if (!file->Synced() && SyncMessageFile(id) != 0) return -1;
  const int stored = GroupCommit::Run(
      [&]() -> int {
        MessageTransaction tx;
        if (!tx.Begun()) return -1;
        int rc = m_archive.AddMessage(item.Get());
        if (rc != 0) {
          tx.Rollback();
          TraceLog(TRACE_CORE, TRACE_ERROR, "D> Error writing mailbag record <%s@%s> [%d]",
                   Text(envelope.sender.LocalPart()), Text(envelope.sender.Host()), rc);
          return ArchiveResult(rc);
        }

        const int32_t status = check == 'A' ? SendToList::kPending : SendToList::kHeld;
        const StoreTime now = StoreTimeNow();
        const char* title = envelope.listTitle.empty() ? nullptr : envelope.listTitle.c_str();
        uint32_t failed = 0;
        for (auto* node = envelope.recipients.Head(); node; node = node->next) {
          const MailReciver* to = node->element;
          if (m_jobs.AddJob(id, status, envelope.sender, *to, now, static_cast<int32_t>(envelope.jobFlags), title,
                            envelope.priority) != 0) {
            TraceLog(TRACE_CORE, TRACE_ERROR, "Error writing send-to record <%s@%s> (1)", Text(to->LocalPart()),
                     Text(to->Host()));
            ++failed;
          }
        }
        // Any missing job: nothing of the message stays (the archive record goes with the rollback).
        if (failed) {
          tx.Rollback();
          return -1;
        }
        if (alsoInStore && alsoInStore() != 0) {
          tx.Rollback();
          return -1;
        }

        if (!secretBox.empty()) {
          const int copy = m_postOffice->DeliverToMailbox(secretBox.c_str(), id, 0, 0, false, nullptr);
          // Without the copy its counted reference is given back; should that fail too, the count
          // would be wrong, so the whole store is undone.
          if (copy != 0 && m_archive.ReleaseOne(id) != 0) {
            tx.Rollback();
            return -1;
          }
        }
        return tx.Commit() == 0 ? 0 : -1;
      },
      file->EntrySynced() ? std::string() : SpoolFolder);
  if (stored != 0) return stored;

  if (check == 'B' || check == 'C') {
    char text[32];
    TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "Add <%s> to batch scan queue.", id.Format(text));
    if (m_links.enqueueForScan) m_links.enqueueForScan(id, check);
  }
  return 0;
}

int MainMsgService::StoreGeneratedMessage(const MessageId& id, const EMailAddr& sender, const EMailAddr& recipient,
                                          uint32_t headerFlags, uint32_t systemFlags,
                                          const std::function<int()>& alsoInStore) {
  SmartRef<MainMsgItem> item(new MainMsgItem());
  item->SetId(id);
  item->REFCOUNTER = 1;
  item->SetSender(sender.LocalPart(), sender.Host());
  item->SYSFLAG = static_cast<int32_t>(systemFlags);
  item->HDRFIELD = static_cast<int32_t>(headerFlags);
  item->SetCheck('A');
  if (id.FileSize() == 0) return kNoMessageFile;
  if (SyncMessageFile(id) != 0) return -1;

  return GroupCommit::Run(
      [&]() -> int {
        MessageTransaction tx;
        if (!tx.Begun()) return -1;
        int rc = m_archive.AddMessage(item.Get());
        if (rc == 0) rc = m_jobs.AddJob(id, SendToList::kPending, sender, recipient, StoreTimeNow(), 0, nullptr, 4);
        if (rc == 0 && alsoInStore && alsoInStore() != 0) rc = -1;
        if (rc != 0) {
          // Nothing stays; the file is the caller's to delete.
          tx.Rollback();
          return ArchiveResult(rc);
        }
        return tx.Commit() == 0 ? 0 : -1;
      },
      SpoolFolder);
}

int MainMsgService::QueueStoredMessage(const EMailAddr& sender, const EMailAddr& recipient, const MessageId& id,
                                       int32_t sndFlags, int32_t priority, const std::function<int()>& alsoInStore) {
  const int rc = GroupCommit::Run([&]() -> int {
    MessageTransaction tx;
    if (!tx.Begun()) return -1;
    int result = m_archive.AddRef(id);
    if (result == 0)
      result = m_jobs.AddJob(id, SendToList::kPending, sender, recipient, StoreTimeNow(), sndFlags, nullptr, priority);
    if (result == 0 && alsoInStore && alsoInStore() != 0) result = -1;
    if (result != 0) {
      tx.Rollback();
      return result;
    }
    return tx.Commit() == 0 ? 0 : -1;
  });
  if (rc != 0) return rc;
  if (m_links.wakeSender) m_links.wakeSender();
  return 0;
}

// ---- jobs --------------------------------------------------------------------------------------

// A take is a change of the group commit: takes of several threads (and the endings of their
// deliveries) share one commit. A take needs no sync of its own: a crash gives every taken job back
// at the next open whether the take reached the disk or not, and the delivery's ending, which is
// synced, makes it durable with itself.
int MainMsgService::TakeJob(MailSession& session, bool due) {
  const int rc = GroupCommit::RunUnsynced([&] { return TakeJobChange(session, due); });
  return rc == kTakeFailedCommitted ? -1 : rc;
}

int MainMsgService::TakeJobChange(MailSession& session, bool due) {
  MessageTransaction tx;
  if (!tx.Begun()) return -1;
  const int taken = due ? m_jobs.TakeNextDue(session) : m_jobs.TakeNext(session);
  if (taken != 0) {
    // A job without recipient stays taken (until the next open), as the queue left it: its failure
    // is committed, so it is handed to the group as a result that keeps the change.
    if (tx.Commit() != 0) return -1;
    return taken < 0 ? kTakeFailedCommitted : taken;
  }
  const int loaded = m_archive.LoadSessionInfo(session);
  if (loaded != 0) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Error fillup related data [%d]", loaded);
    // Only a message whose record is gone loses its jobs; after a table error the job is given
    // back untaken, to be tried again, rather than the message's mail being dropped.
    if (loaded < 0) {
      tx.Rollback();
      return loaded;
    }
    if (RemoveMessageJobs(session.id) < 0) {
      tx.Rollback();
      return -1;
    }
    if (tx.Commit() != 0) return -1;
    return loaded;
  }
  return tx.Commit() == 0 ? 0 : -1;
}

int MainMsgService::TakeNextDueJob(MailSession& session) { return TakeJob(session, true); }
int MainMsgService::TakeNextJob(MailSession& session) { return TakeJob(session, false); }

// The whole batch is one change: one commit for every take of a pass. Each take is a nested level of
// its own (TakeJobChange), so a take that fails is undone alone and the ones before it stay taken.
int MainMsgService::TakeJobs(std::vector<SmartRef<MailSession>>& jobs, size_t most, bool due) {
  std::vector<SmartRef<MailSession>> batch;
  int ended = 0;
  const int rc = GroupCommit::RunUnsynced([&]() -> int {
    // A change may run a second time (alone, after a failed group): it starts afresh.
    batch.clear();
    ended = 0;
    while (batch.size() < most) {
      SmartRef<MailSession> session(new MailSession());
      const int taken = TakeJobChange(*session, due);
      if (taken != 0) {
        ended = taken == kTakeFailedCommitted ? -1 : taken;
        break;
      }
      batch.push_back(std::move(session));
    }
    return 0;
  });
  if (rc != 0) return -1;
  jobs.insert(jobs.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  return ended;
}

// The service lock is held by the caller's thread while its change waits in a group (the change
// itself, run by the group's leader, takes no lock of the service).
int MainMsgService::RescheduleJob(MailSession& session) {
  AutoReadLock hold(m_lock);
  return GroupCommit::Run([&]() -> int {
    MessageTransaction tx;
    if (!tx.Begun()) return -1;
    const int rc = m_jobs.Reschedule(session);
    return tx.Commit() == 0 ? rc : -1;
  });
}

int MainMsgService::FinishJob(MailSession& session) {
  AutoReadLock hold(m_lock);
  return GroupCommit::Run([&] { return FinishJobChange(session); });
}

int MainMsgService::FinishJobChange(MailSession& session) {
  MessageTransaction tx;
  if (!tx.Begun()) return -1;
  // The job and its reference go together or not at all: a release without the deletion (or the
  // reverse) would leave the count out of step with the holders.
  const int released = m_archive.ReleaseOne(session.id);
  const int deleted = released < 0 ? -1 : m_jobs.DeleteJob(session);
  if (released < 0 || deleted < 0) {
    tx.Rollback();
    return -1;
  }
  return tx.Commit() == 0 ? 0 : -1;
}

int MainMsgService::FinishJobWith(MailSession& session, const std::function<int()>& delivery, bool* finished) {
  if (finished) *finished = false;
  AutoReadLock hold(m_lock);
  bool ended = false;
  const int rc = GroupCommit::Run([&]() -> int {
    // A change may run a second time (alone, after a failed group): it starts afresh.
    ended = false;
    MessageTransaction tx;
    if (!tx.Begun()) return -1;
    const int delivered = delivery();
    if (delivered != 0) {
      // A refusal or a failure: nothing of the delivery stays, and the job is the caller's to end.
      tx.Rollback();
      return delivered;
    }
    // A finish that cannot be written undoes only its own level: the delivery stands, as a delivery
    // committed on its own would.
    const bool done = FinishJobChange(session) == 0;
    if (tx.Commit() != 0) return -1;
    ended = done;
    return 0;
  });
  if (finished) *finished = rc == 0 && ended;
  return rc;
}

int MainMsgService::RemoveMessageJobs(const MessageId& id) {
  MessageTransaction tx;
  if (!tx.Begun()) return -1;
  int32_t count = 0;
  if (m_jobs.DeleteMessageJobs(id, &count) < 0) {
    tx.Rollback();
    return -1;
  }
  const int rc = count > 0 ? m_archive.Release(id, static_cast<uint32_t>(count)) : 1;
  if (rc < 0) {
    tx.Rollback();
    return rc;
  }
  return tx.Commit() == 0 ? rc : -1;
}

int MainMsgService::CancelJob(int32_t jobId) {
  AutoWriteLock hold(m_lock);
  MessageTransaction tx;
  if (!tx.Begun()) return -1;
  MessageId id;
  int rc = m_jobs.DeletePendingJob(jobId, &id);
  if (rc == 0) rc = m_archive.Release(id, 1);
  if (rc != 0) {
    tx.Rollback();
    return rc;
  }
  return tx.Commit() == 0 ? 0 : -1;
}

int MainMsgService::LoadJobListInfo(std::vector<SmartRef<MailSession>>& sessions) {
  for (auto it = sessions.begin(); it != sessions.end();) {
    const int rc = *it ? m_archive.LoadSessionInfo(**it) : -1;
    if (rc == 0) {
      ++it;
      continue;
    }
    TraceLog(TRACE_CORE, TRACE_ERROR, "Error read information [%d]", rc);
    it = sessions.erase(it);
  }
  return 0;
}

int MainMsgService::NextDueTime(SYSTEMTIME* time) { return m_jobs.NextDueTime(time); }
int MainMsgService::BringDueTimesBack(StoreTime latest) { return m_jobs.BringDueTimesBack(latest); }
int32_t MainMsgService::CountPendingJobs() { return m_jobs.CountPending(); }
int MainMsgService::AddRef(const MessageId& id) { return m_archive.AddRef(id); }
int MainMsgService::ReleaseOne(const MessageId& id) { return m_archive.ReleaseOne(id); }

// ---- list messages -----------------------------------------------------------------------------

int MainMsgService::ComposeListMessage(const char* senderLocal, const char* senderHost, const char* recipientLocal,
                                       const char* recipientHost, MailEnvelope& envelope, uint32_t* headerFlags) {
  if (headerFlags) *headerFlags = 0;
  auto copy = [](const char* s) { return (s && !IsBlank(s)) ? strdup(s) : nullptr; };
  envelope.sender.AttachGuarded(copy(senderLocal), copy(senderHost));
  std::string host = (recipientHost && !IsBlank(recipientHost)) ? recipientHost : "";
  if (host.empty()) host = m_links.localHostName ? m_links.localHostName() : std::string("localhost");
  if (envelope.AddRecipient(recipientLocal, host.c_str()) != 0) return -1;

  MessageId id;
  id.Generate(m_links.primaryLocalAddress ? m_links.primaryLocalAddress() : 0);
  if (envelope.CreateMessageFile(id) != 0) return -1;
  MessageFile* file = envelope.File();
  if (file->Create() != 0) {
    envelope.messageFile.reset();
    return -1;
  }
  id = file->Id();  // another id when its name was taken
  // The composer writes to a stdio stream; the block is built in memory and written through the
  // message file, which keeps its own count and write state.
  char* block = nullptr;
  size_t length = 0;
  uint32_t flags = 0;
  int rc = -1;
  if (FILE* mem = open_memstream(&block, &length)) {
    rc = WriteGeneratedHeader(mem, flags, id.MSGID1, id.MSGID2, id.MSGID3, nullptr, envelope.sender.LocalPart(),
                              envelope.sender.Host(), envelope.recipients.Head()->element->LocalPart(),
                              envelope.recipients.Head()->element->Host(), nullptr);
    if (std::fclose(mem) != 0) rc = -1;
  }
  if (rc == 0 && block && file->WriteText(block, false) != 0) rc = -1;
  std::free(block);
  if (rc != 0) {
    envelope.messageFile.reset();
    id.DeleteFile();
    return -1;
  }
  file->SetHeaderEnd(static_cast<uint32_t>(file->Tell()));
  if (headerFlags) *headerFlags = flags;
  return 0;
}

// ---- header readers ----------------------------------------------------------------------------

namespace {

// Reads one line (without its CR LF) from the header block: false at the end of the file. Bytes of
// a line beyond the cap are read and dropped.
bool ReadLine(FILE* f, std::string& line) {
  line.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line.size() < kMaxHeaderValue) line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

bool IsFieldBlank(char c) { return c == ' ' || c == '\t'; }

// Where the value of the line's field begins (after the colon) when the line starts the field
// `name` (case ignored; blanks may stand before the colon), else npos.
size_t ValueStart(const std::string& line, const char* name, size_t nameLength) {
  if (line.size() < nameLength || strncasecmp(line.c_str(), name, nameLength) != 0) return std::string::npos;
  size_t at = nameLength;
  while (at < line.size() && IsFieldBlank(line[at])) ++at;
  return at < line.size() && line[at] == ':' ? at + 1 : std::string::npos;
}

}  // namespace

int ForEachMessageHeaderField(const char* path, const char* field,
                              const std::function<bool(const std::string& value)>& visit) {
  if (!path || !field || !*field) return -1;
  FILE* f = std::fopen(path, "rb");
  if (!f) return -1;
  const size_t nameLength = std::strlen(field);
  std::string line, value;
  bool inField = false;  // the lines read belong to a field of that name
  bool more = true;
  int count = 0;
  auto finish = [&]() {
    inField = false;
    size_t start = 0;
    while (start < value.size() && IsFieldBlank(value[start])) ++start;
    ++count;
    more = visit(value.substr(start));
  };
  while (more && ReadLine(f, line) && !line.empty()) {
    if (IsFieldBlank(line[0])) {
      // A folded line continues the field above it: unfolded, it joins the value without its line end.
      if (inField) value.append(line, 0, kMaxHeaderValue - std::min(kMaxHeaderValue, value.size()));
      continue;
    }
    if (inField) finish();
    if (!more) break;
    const size_t start = ValueStart(line, field, nameLength);
    if (start == std::string::npos) continue;
    value.assign(line, start);
    inField = true;
  }
  // A read error (not the end of the file) leaves the header unknown: no answer is one.
  const bool failed = more && std::ferror(f);
  if (!failed && more && inField) finish();
  std::fclose(f);
  return failed ? -1 : count;
}

int ReadMessageHeaderField(const char* path, const char* field, char* buffer, size_t size) {
  if (buffer && size) buffer[0] = 0;
  return ForEachMessageHeaderField(path, field, [&](const std::string& value) {
    if (buffer && size) {
      const size_t n = std::min(size - 1, value.size());
      std::memcpy(buffer, value.data(), n);
      buffer[n] = 0;
    }
    return false;  // the first field only
  });
}

int ReadMessageHeaderAddress(const char* path, const char* field, char* buffer, size_t size, EMailAddr& recipient,
                             int* parseResult) {
  recipient.Clear();
  if (parseResult) *parseResult = EMailAddr::PathSyntaxError;
  if (!buffer || size < 4) return -1;
  const int rc = ReadMessageHeaderField(path, field, buffer, size - 2);  // room for the brackets
  if (rc != 1) return rc;
  std::string value = buffer;
  std::string decoded = value;
  TrimSpaces(decoded);
  if (DecodeEncodedWordInPlace(decoded) >= 0) value = decoded;
  size_t start = 0;
  while (start < value.size() && static_cast<unsigned char>(value[start]) <= 0x20) ++start;
  value.erase(0, start);
  if (value.empty()) {
    buffer[0] = 0;
    return 0;
  }
  if (value.find('<') == std::string::npos) {
    // The word that holds the '@'.
    const size_t at = value.find('@');
    if (at != std::string::npos) {
      size_t b = at, e = at;
      while (b > 0 && static_cast<unsigned char>(value[b - 1]) > 0x20) --b;
      while (e < value.size() && static_cast<unsigned char>(value[e]) > 0x20) ++e;
      value = value.substr(b, e - b);
    }
    value = "<" + value + ">";
  } else {
    // A display name before the brackets ("Bob <bob@example.net>") is not part of the path.
    value.erase(0, value.find('<'));
    if (value.find('>') == std::string::npos) value += ">";
  }
  const size_t n = std::min(size - 1, value.size());
  std::memcpy(buffer, value.data(), n);
  buffer[n] = 0;
  const int parsed = recipient.ParsePath(buffer);
  if (parseResult) *parseResult = parsed;
  return 1;
}

int ReadPriorityHeader(const MessageId& id, int* priority) {
  if (priority) *priority = 0;
  char value[256];
  const int found = ReadMessageHeaderField(PathOf(id).c_str(), "X-PRIORITY", value, sizeof value);
  if (found != 1) return found < 0 ? -1 : 0;
  for (const char* p = value; *p; ++p)
    if (std::isdigit(static_cast<unsigned char>(*p))) {
      if (priority) *priority = *p - '0';
      break;
    }
  return 1;
}

int ReadReceiptAddress(const MessageId& id, EMailAddr& recipient) {
  char value[512];
  int parsed = EMailAddr::PathSyntaxError;
  const int found =
      ReadMessageHeaderAddress(PathOf(id).c_str(), "Return-Receipt-To", value, sizeof value, recipient, &parsed);
  if (found != 1) return found < 0 ? -1 : 0;
  return parsed == EMailAddr::PathOk && !recipient.IsEmpty() ? 1 : 0;
}
