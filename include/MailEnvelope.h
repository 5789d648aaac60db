// MessageFile: the file of a message being received or generated, "B%08X%08X%08X.EML" in the SPOOL
// folder. MailEnvelope: a message in transit (sender, recipients, its file) as handed to the message
// store. MailSession and DestSMTPHostInfo: one outbound job in memory with its destination hosts and
// their reply histories.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MessageId.h"
#include "EMailAddr.h"
#include "SmartPointer.h"
#include "StoreTime.h"
#include "SystemTime.h"

class MessageFile {
 public:
  // From construction to destruction the id counts as a file being written (MessageFileInUse), so
  // that the sweep of orphan files leaves it alone until its store has recorded it.
  explicit MessageFile(const MessageId& id);
  // Flushes and closes the file.
  ~MessageFile();
  MessageFile(const MessageFile&) = delete;
  MessageFile& operator=(const MessageFile&) = delete;

  // Creates the file new and opens it for writing and reading, unless it is open
  // (MessageId::CreateNewFile: a file of that name is never overwritten; the id changes instead, so
  // callers take Id() after Create); a spare of the running SpareMessageFiles is taken instead when
  // one is ready (the id becomes the spare's). The end of the header block becomes 0. 0 or -1 (also once the
  // file made here has been closed: it is not made again).
  int Create();
  // 0 or -1.
  int PutChar(uint8_t c);
  // 0, -2 when the text could not be written, -3 when the CR LF could not.
  int WriteText(const char* text, bool addCrLf);
  // Bytes written so far.
  uint64_t Tell() const { return m_written; }
  // SpoolFolder + "B%08X%08X%08X.EML".
  std::string RelativeName() const;
  // Flushes the file to the disk and closes it: 0, or -1 when a write, the flush or the sync failed
  // (the message is then not safely stored). 0 when the file is not open. A file that cannot be
  // made or written is said once in the system log, and the next one written whole says so again.
  int Close();
  bool IsOpen() const { return m_file != nullptr; }
  // True once Close has flushed and synced everything written: the file needs no other sync.
  bool Synced() const { return m_synced; }
  // True when the file's folder entry was on the disk before the file was handed out (a spare): a
  // store of the message needs no sync of the folder.
  bool EntrySynced() const { return m_entrySynced; }

  const MessageId& Id() const { return m_id; }
  uint32_t HeaderEnd() const { return m_headerEnd; }
  void SetHeaderEnd(uint32_t offset) { m_headerEnd = offset; }

 private:
  MessageId m_id;
  uint32_t m_headerEnd = 0;
  FILE* m_file = nullptr;
  uint64_t m_written = 0;
  // A write failed: the first failure's errno is kept for the notice.
  void Failed();

  bool m_failed = false;
  int m_error = 0;
  bool m_synced = false;
  bool m_created = false;
  bool m_entrySynced = false;
};

// True while a MessageFile object of this process names the id (its file is being written, or is
// about to be stored), or the id is a spare of the running SpareMessageFiles not taken yet.
bool MessageFileInUse(const MessageId& id);

class MailEnvelope {
 public:
  MailEnvelope() = default;
  MailEnvelope(const MailEnvelope&) = delete;
  MailEnvelope& operator=(const MailEnvelope&) = delete;

  // ParsePath's code; a valid recipient is appended and handed out (*out, when given), any other
  // is discarded.
  int AddRecipientPath(const char* text, MailReciver** out = nullptr);
  // 0 appended, -2 when the address is refused.
  int AddRecipient(const char* local, const char* host);
  // 0, or -1 when the envelope has no recipient; the file is not opened yet.
  int CreateMessageFile(const MessageId& id);
  // Flushes and closes the open file; the MessageFile stays. 0, or -1 when the file could not be
  // written completely.
  int CloseMessageFile();
  // Clears the sender, closes and frees the message file, empties the recipients.
  void Reset();

  uint32_t RecipientCount() const { return recipients.Count(); }
  MessageFile* File() const { return messageFile.get(); }

  MailSender sender;  // empty for the null sender "<>"
  MailReceiverList recipients;
  std::unique_ptr<MessageFile> messageFile;
  uint32_t jobFlags = 0;    // SNDFLAGS of the jobs it becomes
  std::string listTitle;    // mailing-list jobs
  uint8_t priority = 4;
  std::string authUser;     // the user that authenticated the SMTP session; empty when none
};

class DestSMTPHostInfo {
 public:
  enum Kind : uint32_t { CycleEntry = 0, FromMx = 1, FromAddressLookup = 2 };
  struct HistoryEntry {
    uint16_t code;
    std::string text;
  };

  explicit DestSMTPHostInfo(std::string name = std::string());
  // Appends the pair; a code whose hundreds are above the worst code's becomes the worst code.
  virtual void AddHistory(uint16_t code, const char* text);
  // Empties the history; worst code 200.
  virtual void ClearHistory();
  // Address and kind 0, worst code 200, time now.
  virtual void Reset();

  std::string hostName;
  uint32_t address = 0;
  uint16_t worstCode = 200;
  SYSTEMTIME attemptTime{};
  uint32_t kind = CycleEntry;
  std::vector<HistoryEntry> history;
};

class MailSession : public SmartPointer {
 public:
  MailSession();
  ~MailSession() override;

  // Clears the user name, the host list (no current host) and the three addresses, and releases
  // the list title.
  virtual void Reset();
  // Appends a host named after the destination domain (address 0, kind 0) and makes it current.
  virtual void AddDestHost();
  // Appends to the current host's history; nothing without a current host.
  virtual void AddHostHistory(uint16_t code, const char* text);
  virtual void ClearHostHistories();

  DestSMTPHostInfo* CurrentHost() {
    return currentHost >= 0 && size_t(currentHost) < destHosts.size() ? &destHosts[currentHost] : nullptr;
  }

  EMailAddr sender;          // FROMNAME, FROMHOST
  EMailAddr storedReceiver;  // TOUSER, TOHOST
  EMailAddr receiver;        // the current recipient (forwarding, aliases, the postmaster)
  SmartRef<SmartBlock> listTitle;
  std::string saslUser;      // SASLUSER
  MessageId id;
  uint32_t jobId = 0;
  uint32_t retries = 0;
  bool noticeWanted = false;  // SYSFLAG bit 0
  bool sysFlagBit1 = false;   // SYSFLAG bit 1
  uint32_t priority = 4;
  StoreTime nextSendTime = 0;
  StoreTime receiveTime = 0;
  uint32_t headerFields = 0;  // HDRFIELD
  uint32_t fileSize = 0;      // FILESIZE
  uint32_t sendFlags = 0;     // SNDFLAGS; bit 0: redirected to the postmaster
  int rounds = 0;             // routing cycles before the current one, those a copy carries included
  uint8_t marks[3] = {0, 0, 0};  // [1] give up (dial-up send-out), [2] retry warning sent
  std::vector<DestSMTPHostInfo> destHosts;
  int currentHost = -1;
  std::string destDomain;
  std::string relayHost;
};
