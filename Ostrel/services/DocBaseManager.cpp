// The document library: the "M_Documents" table, replacement of a document's content by its owner's
// mail, and the mail-back of copies (see DocBaseManager.h).
#include "Ostrel/services/DocBaseManager.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "EMailAddr.h"
#include "FileSync.h"
#include "MailEnvelope.h"
#include "MainMsgBase.h"
#include "MainMsgService.h"
#include "SiteFolders.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "sqlQueryClass.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "Ostrel/delivery/mime/MIMEComposer.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/ListMailCopy.h"
#include "Ostrel/shared/VirtualAgentParameters.h"

namespace {

// A document's content leaves out CC, Date, From, Message-ID, Reply-To, Return-Path, Return-Receipt-To
// and To (continuation lines included): the mail-back writes its own.
constexpr uint8_t kDocumentDroppedFields = 0xFF;

// Size of the read/write buffer CopyDocumentMessage uses on the stack to copy a document's content
// into a mailed copy.
constexpr size_t kCopyBlock = 2048;

// Header flags a document's content does not keep: Message-ID, Return-Receipt-To, To.
constexpr uint32_t kContentDroppedFlags = 0x01 | 0x08 | 0x20;

// PostMasterFlag bit 1: tell the postmaster about missing or broken documents.
constexpr int32_t kPostmasterDocumentNotices = 2;

const char* OrEmpty(const char* text) { return text ? text : ""; }

// Owns a stdio file; closes it once.
class File {
 public:
  // A null path leaves the object empty, so callers test it with operator bool instead of checking
  // the path first.
  File(const char* path, const char* mode) : m_file(path ? std::fopen(path, mode) : nullptr) {}
  explicit File(FILE* file) : m_file(file) {}
  ~File() { Close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  FILE* get() const { return m_file; }
  explicit operator bool() const { return m_file != nullptr; }
  // 0, or -1 when the buffered bytes could not be written.
  int Close() {
    if (!m_file) return 0;
    const int rc = std::fclose(m_file);
    m_file = nullptr;
    return rc == 0 ? 0 : -1;
  }

 private:
  FILE* m_file;
};

// The new file and its folder entry on the disk: 0 or -1.
int SyncNewFile(const std::string& path) {
  // The file is synced before its folder, so the folder entry points at content already on disk.
  if (SyncFile(path) != 0) return -1;
  return SyncFolder(FolderOfFile(path));
}

}  // namespace

// ---- table ----

const DbFieldInfo* DocBase::FieldList() {
  // Static, so the pointer returned stays valid; the entry with a null name ends the list.
  static const DbFieldInfo fields[] = {
      {"NAME", 'C', kNameWidth, 0, 0}, {"REMARK", 'M', 10, 0, 0}, {"RETR_COUNT", 'N', 11, 0, 0},
      {"FLAG", 'N', 11, 0, 0},         {"MSGID1", 'N', 11, 0, 0}, {"MSGID2", 'N', 11, 0, 0},
      {"MSGID3", 'N', 11, 0, 0},       {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

char* DocBase::KeyQuery(GenericDatabaseItem* item) {
  auto* doc = static_cast<DocumentItem*>(item);
  // The returned string comes from strdup, a heap copy the caller frees; an unusable name yields
  // null, so no key query is built.
  if (!doc || !MailServiceNameUsable(doc->NAME)) return nullptr;
  sqlQueryClass q;
  return strdup(q.Format("NAME=%p", doc->NAME, kNameWidth));
}

int DocBase::Exists(const char* name) {
  if (!MailServiceNameUsable(name)) return 1;
  // Names are stored lower-cased, so lowering here makes the lookup case-insensitive.
  const std::string lower = Lower(name);
  sqlQueryClass q;
  return GenericDatabase::Exists(q.Format("NAME=%p", lower.c_str(), kNameWidth));
}

int DocBase::ReplaceMessage(const char* name, MessageId& id) {
  if (!MailServiceNameUsable(name)) return 1;
  SmartRef<DocumentItem> doc(new DocumentItem());
  doc->NAME = LowerCaseInPlace(strdup(name));
  // ReadItem fills the record found by NAME, including the old MSGID fields saved just below.
  const int rc = ReadItem(doc.Get());
  if (rc != 0) return rc;
  const MessageId previous(uint32_t(doc->MSGID1), uint32_t(doc->MSGID2), uint32_t(doc->MSGID3));
  doc->MSGID1 = int32_t(id.MSGID1);
  doc->MSGID2 = int32_t(id.MSGID2);
  doc->MSGID3 = int32_t(id.MSGID3);
  const int written = UpdateItem(doc.Get());
  // Only a successful write hands back the previous content; on failure id keeps the caller's new
  // id.
  if (written == 0) id = previous;
  return written;
}

// ---- the library ----

int DocBaseManager::AddDocument(const char* name, const char* remark) {
  if (!MailServiceNameUsable(name)) return 1;
  SmartRef<DocumentItem> doc(new DocumentItem());
  doc->NAME = LowerCaseInPlace(strdup(name));
  doc->REMARK = DupNonBlank(remark);
  // The write lock keeps two inserts of the same name from racing.
  AutoWriteLock hold(m_lock);
  return m_table.InsertUnlessPresent(doc.Get());
}

int DocBaseManager::FindDocument(const char* name, MessageId& content) {
  content = MessageId();
  if (!MailServiceNameUsable(name)) return 1;
  SmartRef<DocumentItem> doc(new DocumentItem());
  doc->NAME = LowerCaseInPlace(strdup(name));
  // A read lock is enough: nothing is written, and concurrent finds may overlap.
  AutoReadLock hold(m_lock);
  const int rc = m_table.ReadItem(doc.Get());
  if (rc == 0) content = MessageId(uint32_t(doc->MSGID1), uint32_t(doc->MSGID2), uint32_t(doc->MSGID3));
  return rc;
}

int DocBaseManager::RemoveDocument(const char* name) {
  if (!MailServiceNameUsable(name)) return 1;
  SmartRef<DocumentItem> doc(new DocumentItem());
  doc->NAME = LowerCaseInPlace(strdup(name));
  AutoWriteLock hold(m_lock);
  MessageTransaction tx;
  // The delete and the release of the content must commit together; without a transaction neither
  // is tried.
  if (!tx.Begun()) return -1;
  int rc = m_table.ReadItem(doc.Get());
  if (rc == 0) rc = m_table.DeleteItem(doc.Get());
  // Built after the read, so it holds the stored content id; when the read failed, rc already
  // forces the rollback below.
  const MessageId content(uint32_t(doc->MSGID1), uint32_t(doc->MSGID2), uint32_t(doc->MSGID3));
  // The record and its content go together: a release that fails keeps the record.
  if (rc == 0 && !content.IsNull() && m_site.ArchiveTable().ReleaseOne(content) < 0) rc = -1;
  if (rc != 0) {
    tx.Rollback();
    return rc;
  }
  // A failed commit is reported as -1 even though every step succeeded.
  return tx.Commit() == 0 ? 0 : -1;
}

int DocBaseManager::DocumentExists(const char* name) {
  AutoReadLock hold(m_lock);
  return m_table.Exists(name);
}

int DocBaseManager::StoreDocument(MailSession& job) {
  const std::string owner = [&] {
    auto settings = m_site.Settings();
    return std::string(OrEmpty(settings->DocumentOwner));
  }();
  // The job counts only when its SMTP AUTH user matches DocumentOwner ignoring case; a blank owner
  // turns the feature off, and any mismatch returns 1 so ordinary delivery goes on.
  if (job.saslUser.empty() || IsBlank(owner.c_str()) || SafeStrICmp(job.saslUser.c_str(), owner.c_str()) != 0)
    return 1;
  const char* local = job.receiver.LocalPart();
  if (!MailServiceNameUsable(local)) return 1;
  const std::string name = Lower(local);

  // The write lock is held to the end, so the document checked here cannot be removed or replaced
  // by another thread before its content is switched.
  AutoWriteLock hold(m_lock);
  const int exists = m_table.Exists(name.c_str());
  // 1 (no such document) tells the caller this is not document mail; -1 passes a table error
  // through.
  if (exists != 0) return exists;

  MessageId copy;
  copy.Generate(m_site.PrimaryLocalAddress().value_or(0));
  HeapText sourcePath(job.id.FilePath());
  if (!sourcePath) return -1;
  {
    File in(sourcePath.get(), "rb");
    File out(copy.CreateNewStream("w+b"));
    // The output's Close is checked as well, since buffered bytes that fail to flush would leave a
    // truncated content file.
    const bool copied = in && out && CopyMessageFiltered(out.get(), in.get(), kDocumentDroppedFields) == 0 && out.Close() == 0;
    if (!copied) {
      out.Close();
      copy.DeleteFile();
      TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot store document %s", name.c_str());
      return -1;
    }
  }
  HeapText copyPath(copy.FilePath());
  // The copy must be durable before any record points at it; otherwise a crash could leave a
  // committed record with a missing or partial file.
  if (!copyPath || SyncNewFile(copyPath.get()) != 0) {
    copy.DeleteFile();
    return -1;
  }

  // The new content's record, the document's switch to it and the release of the old content are
  // one transaction: a failure leaves the previous content in place and the new file unreferenced.
  SmartRef<MainMsgItem> record(new MainMsgItem());
  record->SetId(copy);
  // One reference, held by the document record that the transaction below points at it.
  record->REFCOUNTER = 1;
  record->SetSender(job.sender.LocalPart(), job.sender.Host());
  record->HDRFIELD = int32_t(job.headerFields & ~kContentDroppedFlags);
  record->SetCheck('A');
  MainMsgBase& archive = m_site.ArchiveTable();
  int rc = -1;
  {
    MessageTransaction tx;
    if (tx.Begun()) {
      // Seeded with the new id; ReplaceMessage swaps it for the document's old content id.
      MessageId previous = copy;
      rc = archive.AddMessage(record.Get());
      if (rc == 0) rc = m_table.ReplaceMessage(name.c_str(), previous);
      // A null previous id means the document was still empty, so there is nothing to release.
      if (rc == 0 && !previous.IsNull() && archive.ReleaseOne(previous) < 0) rc = -1;
      if (rc == 0)
        rc = tx.Commit() == 0 ? 0 : -1;
      else
        tx.Rollback();
    }
  }
  if (rc != 0) {
    // The transaction was rolled back, so no record refers to the new file and it can be removed.
    copy.DeleteFile();
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot store document %s (%d)", name.c_str(), rc);
    return rc;
  }
  TraceLog(TRACE_CORE, TRACE_INFO, "Document %s replaced by <%s@%s>", name.c_str(), OrEmpty(job.sender.LocalPart()),
           OrEmpty(job.sender.Host()));
  return 0;
}

void DocBaseManager::WarnPostmaster(const char* subject, const char* text) {
  // Only PostMasterFlag bit 1 (value 2) enables these notices; otherwise the failure is only
  // traced.
  if (!(m_site.Settings()->PostMasterFlag & kPostmasterDocumentNotices)) return;
  m_site.NotifyPostmaster(subject, text);
}

int DocBaseManager::SendDocument(const char* name, const EMailAddr& originator, const EMailAddr& recipient,
                                 bool* sent, const std::function<int()>& alsoInStore) {
  if (sent) *sent = false;
  if (recipient.IsEmpty()) return 0;
  const char* toLocal = OrEmpty(recipient.LocalPart());
  const char* toHost = OrEmpty(recipient.Host());
  MessageId content;
  // Its return value is not needed: FindDocument resets content before the lookup, so any failure
  // leaves it null and is handled below.
  FindDocument(name, content);
  if (content.IsNull()) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "No document of %s to send for <%s@%s>", OrEmpty(name), toLocal, toHost);
    WarnPostmaster("Error: Document Missing",
                   Format("\r\nCannot find document '%s' to send for <%s@%s>\r\n", OrEmpty(name), toLocal, toHost)
                       .c_str());
    return 0;
  }

  MessageId copy;
  copy.Generate(m_site.PrimaryLocalAddress().value_or(0));
  uint32_t headerFlags = 0;
  // The copy gets its own id, so the stored content is never touched; headerFlags comes back from
  // the header writer and goes to the store.
  const int built = CopyDocumentMessage(content, copy, originator, recipient, headerFlags);
  if (built != 0) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot generate a copy of document for <%s@%s>", toLocal, toHost);
    WarnPostmaster("Error: Doucment Error",
                   Format("\r\nCannot generate a document '%s' to send for <%s@%s>\r\n", OrEmpty(name), toLocal, toHost)
                       .c_str());
    return built;
  }
  const int stored = m_site.MessageService().StoreGeneratedMessage(copy, originator, recipient, headerFlags, 0,
                                                                    alsoInStore);
  if (stored != 0) {
    // kAlreadyStored: the file belongs to the record that holds the id.
    if (stored != MainMsgService::kAlreadyStored) copy.DeleteFile();
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot send a copy of document for <%s@%s>", toLocal, toHost);
    return stored;
  }
  if (sent) *sent = true;
  // The new message is queued, so the sender is woken to deliver it now instead of at its next
  // scan.
  m_site.Sender().Wake();
  return 0;
}

int DocBaseManager::CopyDocumentMessage(const MessageId& content, MessageId& copy, const EMailAddr& originator,
                                        const EMailAddr& recipient, uint32_t& headerFlags) {
  // Cleared first, so a failure before the header is written reports no flags.
  headerFlags = 0;
  HeapText contentPath(content.FilePath());
  if (!contentPath) return -1;
  File in(contentPath.get(), "rb");
  if (!in) return -1;
  File out(copy.CreateNewStream("w+b"));
  if (!out) return -1;
  bool ok = WriteGeneratedHeader(out.get(), headerFlags, copy.MSGID1, copy.MSGID2, copy.MSGID3, nullptr,
                                 originator.LocalPart(), originator.Host(), recipient.LocalPart(), recipient.Host(),
                                 nullptr) == 0;
  // The mark sits after the generated header and before the content, so it is part of the copy's
  // header block.
  ok = ok && std::fputs(kAutoReplyField, out.get()) >= 0;
  char block[kCopyBlock];
  // Copies in 2048-byte blocks; a short read ends the loop, and ferror tells an error from end of
  // file. A 5000-byte file reads 2048, 2048, then 904 and stops.
  while (ok) {
    const size_t n = std::fread(block, 1, sizeof block, in.get());
    if (n > 0 && std::fwrite(block, 1, n, out.get()) != n) ok = false;
    if (n < sizeof block) {
      if (std::ferror(in.get())) ok = false;
      break;
    }
  }
  // A close that cannot flush the last buffered bytes fails the copy, like a failed fwrite.
  if (out.Close() != 0) ok = false;
  if (!ok) {
    copy.DeleteFile();
    return -1;
  }
  return 0;
}
