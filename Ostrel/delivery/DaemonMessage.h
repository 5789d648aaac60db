// The server's own messages, sent in the name of the Mail Delivery Subsystem: the failure notice
// (bounce) and the retry warning to the sender of a failed job (FailedMessage), and plain-text
// notices (PlainTextMessage). Each is a multipart/mixed message written straight into a new message
// file of the spool; its user then hands the envelope to the message store, or deletes the file when
// storing fails. Every notice holds exactly one end-of-data line, at its end.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "MailEnvelope.h"

class MailTextScanner;

// Doubles the dot that starts a line (after CR LF or a bare LF); the first character of the text is
// not a line start here and stays.
void EscapeDotLines(std::string& text);

class DaemonMessage {
 public:
  // idSeed: the site's primary IPv4 address (VirtualAgent::PrimaryLocalAddress), 0 when none.
  explicit DaemonMessage(uint32_t idSeed = 0) : m_idSeed(idSeed) {}
  virtual ~DaemonMessage();
  DaemonMessage(const DaemonMessage&) = delete;
  DaemonMessage& operator=(const DaemonMessage&) = delete;

  // Writes the whole message: envelope (blank texts as absent, the recipient's host "localhost" when
  // absent), a new message file, the generated header, the MIME header and the body. 0, or -1 with
  // the message file deleted.
  virtual int Compose(const char* fromLocal, const char* fromHost, const char* toLocal, const char* toHost,
                      const char* subject);
  virtual int WriteMIMEHeader();
  // The base form: an empty body and the end-of-data line.
  virtual int WriteBody();

  MailEnvelope& Envelope() { return m_envelope; }
  // HDRFIELD for the store (0x10 Subject, 0x20 To).
  uint32_t HeaderFlags() const { return m_headerFlags; }
  const MessageId& Id() const { return m_id; }
  const std::string& Boundary() const { return m_boundary; }

 protected:
  // Writes bytes to the open file; 0 or -1.
  int Put(const char* data, size_t n);
  int Put(const std::string& text) { return Put(text.data(), text.size()); }
  // Flushes, syncs and closes the file; 0 or -1 when any of it failed.
  int CloseFile();
  FILE* File() const { return m_file; }

 private:
  MailEnvelope m_envelope;
  FILE* m_file = nullptr;
  uint32_t m_headerFlags = 0;
  std::string m_boundary;
  uint32_t m_idSeed;
  MessageId m_id;
};

class FailedMessage : public DaemonMessage {
 public:
  // attachThreshold: BouncedAttachmentThreshold; a message file of at most that many bytes is
  // returned whole, a larger one by its header block.
  FailedMessage(MailSession& job, uint32_t attachThreshold, uint32_t idSeed = 0);
  ~FailedMessage() override;

  int WriteBody() override;
  // Compose with no sender, to the address (host LocalHostName when absent), subject
  // "Mail Daemon Information". Compose's result.
  virtual int ComposeTo(const char* local, const char* host);
  // ComposeTo the job's sender; 0 without composing anything for a null sender.
  virtual int ComposeForJob();
  virtual int AttachOriginal();
  virtual int AttachOriginalHeaders();
  virtual int WriteOriginalMissing();
  virtual int WriteHostHistory(const DestSMTPHostInfo& host);

 private:
  // Copies the job's message file through the scanner step; missing file: WriteOriginalMissing.
  int CopyOriginal(bool headerOnly);

  SmartRef<MailSession> m_job;
  uint32_t m_attachThreshold;
};

class PlainTextMessage : public DaemonMessage {
 public:
  explicit PlainTextMessage(uint32_t idSeed = 0) : DaemonMessage(idSeed) {}
  ~PlainTextMessage() override;

  // The text as a heap C string, owned and freed by the message; used when present.
  void AttachText(char* text);
  void SetText(std::string text) { m_string = std::move(text); }
  int WriteBody() override;

 private:
  char* m_text = nullptr;
  std::string m_string;
};
