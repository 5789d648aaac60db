// Message files, envelopes and outbound jobs in memory.
#include "MailEnvelope.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <tuple>

#include "OutageNotice.h"
#include "SiteFolders.h"
#include "SpareMessageFiles.h"
#include "TextUtil.h"

// ---- MessageFile ----

namespace {

// The ids of the MessageFile objects alive in the process (an id may have more than one).
struct FilesInUse {
  // Guards ids, because MessageFile objects are made and destroyed from any thread.
  std::mutex mutex;
  // A multiset, so two live objects with the same id each count, and the id stays in use until
  // both are gone.
  std::multiset<std::tuple<uint32_t, uint32_t, uint32_t>> ids;
};
FilesInUse& InUse() {
  static FilesInUse* files = new FilesInUse();  // never destroyed: used by objects of any lifetime
  return *files;
}
std::tuple<uint32_t, uint32_t, uint32_t> Key(const MessageId& id) { return {id.MSGID1, id.MSGID2, id.MSGID3}; }

// Said once when message files cannot be made or written (a folder gone, read-only or full), and
// once when one is written whole again.
OutageNotice& FilesNotice() {
  static OutageNotice* notice = new OutageNotice("Writing message files");  // used by objects of any lifetime
  return *notice;
}

}  // namespace

MessageFile::MessageFile(const MessageId& id) : m_id(id) {
  std::lock_guard<std::mutex> hold(InUse().mutex);
  InUse().ids.insert(Key(id));
}

MessageFile::~MessageFile() {
  Close();
  std::lock_guard<std::mutex> hold(InUse().mutex);
  auto& ids = InUse().ids;
  // Erases a single copy through find, leaving any other live object's entry for the same id in
  // place.
  if (auto it = ids.find(Key(m_id)); it != ids.end()) ids.erase(it);
}

// The lock is released before asking SpareMessageFiles, so the two locks are never held together.
bool MessageFileInUse(const MessageId& id) {
  {
    std::lock_guard<std::mutex> hold(InUse().mutex);
    if (InUse().ids.count(Key(id)) > 0) return true;
  }
  return SpareMessageFiles::RunningHolds(id);
}

// Returns 0 when the file is already open and -1 on any failure.
int MessageFile::Create() {
  if (m_file) return 0;
  // Once made and closed, the file is the message's: it is never made a second time.
  if (m_created) return -1;
  // A spare whose folder entry is on the disk already, else a file made new, never over an existing
  // one (a name taken already gives the message another id).
  MessageId id = m_id;
  int fd = -1;
  const bool spare = SpareMessageFiles::TakeFromRunning(id, fd);
  if (!spare) fd = id.CreateNewFile();
  // A spare or a new file can come with another id, so the in-use entry and m_id follow it under
  // the lock, before the fd is checked.
  if (!(id == m_id)) {
    std::lock_guard<std::mutex> hold(InUse().mutex);
    auto& ids = InUse().ids;
    if (auto it = ids.find(Key(m_id)); it != ids.end()) ids.erase(it);
    ids.insert(Key(id));
    m_id = id;
  }
  if (fd < 0) {
    FilesNotice().Failed("cannot make " + RelativeName() + ": " + std::strerror(errno));
    return -1;
  }
  // Binary mode with "w+", so CRLF pairs are written unchanged and the file can be read back.
  m_file = ::fdopen(fd, "w+b");
  // When fdopen fails, the descriptor is closed and the file just made is unlinked by its relative
  // name.
  if (!m_file) {
    ::close(fd);
    ::unlink(RelativeName().c_str());
    return -1;
  }
  m_created = true;
  // A spare's folder entry is already on disk; a newly made file's entry is not.
  m_entrySynced = spare;
  m_headerEnd = 0;
  m_written = 0;
  m_failed = false;
  m_error = 0;
  m_synced = false;
  return 0;
}

// Makes the file on first use, returns -1 on failure and counts each byte in m_written.
int MessageFile::PutChar(uint8_t c) {
  if (!m_file && Create() != 0) return -1;
  if (std::fputc(c, m_file) == EOF) {
    Failed();
    return -1;
  }
  ++m_written;
  return 0;
}

// Returns -2 when making the file or writing the text fails and -3 when the CRLF fails; null text
// writes nothing but can still add the CRLF.
int MessageFile::WriteText(const char* text, bool addCrLf) {
  if (!m_file && Create() != 0) return -2;
  const size_t n = text ? std::strlen(text) : 0;
  if (n && std::fwrite(text, 1, n, m_file) != n) {
    Failed();
    return -2;
  }
  m_written += n;
  if (addCrLf) {
    if (std::fwrite("\r\n", 1, 2, m_file) != 2) {
      Failed();
      return -3;
    }
    m_written += 2;
  }
  return 0;
}

std::string MessageFile::RelativeName() const {
  HeapText path(m_id.FilePath());
  return path ? std::string(path.get()) : std::string();
}

// Only the first errno is kept, so the reported cause is the earliest failure.
void MessageFile::Failed() {
  if (!m_failed) m_error = errno;
  m_failed = true;
}

int MessageFile::Close() {
  if (!m_file) return 0;
  // After a write failure, the flush and fsync are skipped; otherwise the data must reach the disk
  // before success is reported.
  bool ok = !m_failed && std::fflush(m_file) == 0 && ::fsync(fileno(m_file)) == 0;
  if (!ok && !m_failed) m_error = errno;
  // fclose runs in every case so the FILE is released.
  const bool closed = std::fclose(m_file) == 0;
  if (ok && !closed) m_error = errno;
  ok = closed && ok;
  m_file = nullptr;
  // m_synced is set only when flush, fsync and close all succeeded; EIO is reported when no errno
  // was caught.
  m_synced = ok;
  if (ok)
    FilesNotice().Works();
  else
    FilesNotice().Failed("cannot write " + RelativeName() + ": " + std::strerror(m_error ? m_error : EIO));
  return ok ? 0 : -1;
}

// ---- MailEnvelope ----

int MailEnvelope::AddRecipientPath(const char* text, MailReciver** out) {
  // out is cleared first, so a caller sees null on every failure.
  if (out) *out = nullptr;
  MailReciver* recipient = new (std::nothrow) MailReciver();
  if (!recipient) return EMailAddr::PathSyntaxError;
  const int result = recipient->ParsePath(text);
  // A path that parses but is empty counts as a syntax error.
  if (result != EMailAddr::PathOk || recipient->IsEmpty()) {
    delete recipient;
    return result == EMailAddr::PathOk ? EMailAddr::PathSyntaxError : result;
  }
  recipients.PushBack(recipient);
  if (out) *out = recipient;
  return EMailAddr::PathOk;
}

// Returns -2 on allocation failure or an empty address.
int MailEnvelope::AddRecipient(const char* local, const char* host) {
  MailReciver* recipient = new (std::nothrow) MailReciver();
  if (!recipient) return -2;
  recipient->Set(local, host);
  if (recipient->IsEmpty()) {
    delete recipient;
    return -2;
  }
  recipients.PushBack(recipient);
  return 0;
}

int MailEnvelope::CreateMessageFile(const MessageId& id) {
  // Returns -1 without recipients; otherwise it replaces any earlier file object, whose destructor
  // closes it.
  if (recipients.IsEmpty()) return -1;
  messageFile = std::make_unique<MessageFile>(id);
  return 0;
}

int MailEnvelope::CloseMessageFile() { return messageFile ? messageFile->Close() : 0; }

void MailEnvelope::Reset() {
  sender.Clear();
  messageFile.reset();
  recipients.RemoveAll(true);
}

// ---- DestSMTPHostInfo ----

DestSMTPHostInfo::DestSMTPHostInfo(std::string name) : hostName(std::move(name)) {
  GetLocalTime(&attemptTime);
}

void DestSMTPHostInfo::AddHistory(uint16_t code, const char* text) {
  history.push_back({code, text ? text : ""});
  // Keeps the worst code by its hundreds class: after 250, code 451 replaces it, a later 452 does
  // not, and 550 does.
  if (code / 100 > worstCode / 100) worstCode = code;
}

void DestSMTPHostInfo::ClearHistory() {
  history.clear();
  worstCode = 200;
}

// The history is left as it is; only the address, kind, worst code and attempt time start over.
void DestSMTPHostInfo::Reset() {
  address = 0;
  kind = CycleEntry;
  worstCode = 200;
  GetLocalTime(&attemptTime);
}

// ---- MailSession ----

MailSession::MailSession() = default;
MailSession::~MailSession() = default;

void MailSession::Reset() {
  saslUser.clear();
  destHosts.clear();
  currentHost = -1;
  sender.Clear();
  storedReceiver.Clear();
  receiver.Clear();
  listTitle.Reset();
}

void MailSession::AddDestHost() {
  destHosts.emplace_back(destDomain);
  // currentHost points at the host just added.
  currentHost = int(destHosts.size()) - 1;
}

// Does nothing when there is no current host.
void MailSession::AddHostHistory(uint16_t code, const char* text) {
  if (DestSMTPHostInfo* host = CurrentHost()) host->AddHistory(code, text);
}

void MailSession::ClearHostHistories() {
  for (DestSMTPHostInfo& host : destHosts) host.ClearHistory();
}
