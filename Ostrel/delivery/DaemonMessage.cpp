// Delivery notices, bounces and plain-text notices of the Mail Delivery Subsystem.
#include "Ostrel/delivery/DaemonMessage.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "MIMEComposer.h"
#include "MailTextScanner.h"
#include "NameResolve.h"
#include "StoreTime.h"
#include "TextUtil.h"

namespace {

// Size of each chunk CopyOriginal reads from the original message file; each chunk is scanned and
// written before the next read.
constexpr size_t kCopyBufferSize = 2048;

const char* OrEmpty(const char* text) { return text ? text : ""; }

const char kPreamble[] = "\r\n\r\nThis is a MIME-encapsulated message\r\n\r\n";
// Five bytes (CR LF, dot, CR LF), which is why every Put of it passes 5.
const char kEndOfData[] = "\r\n.\r\n";

}  // namespace

// Copies the text into out, adding a second dot after each LF that is directly followed by a dot;
// for example "a\r\n.b" becomes "a\r\n..b". Index 0 is never treated as a line start, and the swap
// replaces the caller's string.
void EscapeDotLines(std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == '.') out.push_back('.');
  }
  text.swap(out);
}

// ---- DaemonMessage ----

DaemonMessage::~DaemonMessage() {
  if (m_file) std::fclose(m_file);
}

// Returns -1 when no file is open (before Compose, or after CloseFile). An empty write succeeds,
// and a short fwrite counts as failure.
int DaemonMessage::Put(const char* data, size_t n) {
  if (!m_file) return -1;
  if (n == 0) return 0;
  return std::fwrite(data, 1, n, m_file) == n ? 0 : -1;
}

// m_file is cleared before closing, so a second call and the destructor do nothing. fclose runs
// even when the flush or fsync failed, and any of the three failing gives -1.
int DaemonMessage::CloseFile() {
  if (!m_file) return 0;
  FILE* file = m_file;
  m_file = nullptr;
  int result = std::fflush(file) == 0 && fsync(fileno(file)) == 0 ? 0 : -1;
  if (std::fclose(file) != 0) result = -1;
  return result;
}

int DaemonMessage::WriteMIMEHeader() {
  return WriteMultipartHeader(m_file, m_boundary.c_str(), "multipart/mixed", "8bit");
}

// The base message has an empty body: only the end-of-data line follows the headers.
int DaemonMessage::WriteBody() { return Put(kEndOfData, 5); }

int DaemonMessage::Compose(const char* fromLocal, const char* fromHost, const char* toLocal, const char* toHost,
                           const char* subject) {
  // Per-message state is reset on each call: header flags, a fresh boundary and an emptied
  // envelope.
  m_headerFlags = 0;
  m_boundary = NewBoundary();
  m_envelope.Reset();
  if (IsBlank(fromLocal))
    m_envelope.sender.Clear();
  else
    m_envelope.sender.Set(fromLocal, IsBlank(fromHost) ? nullptr : fromHost);
  // The same host goes into the envelope and into the generated header, so the two always agree.
  const char* recipientHost = IsBlank(toHost) ? "localhost" : toHost;
  m_envelope.AddRecipient(IsBlank(toLocal) ? nullptr : toLocal, recipientHost);

  m_id.Generate(m_idSeed);
  // The file is made new (another id when its name is taken) before the envelope names it.
  m_file = m_id.CreateNewStream("wb");
  // Short-circuit: the envelope's message file is only created once the stream exists.
  const bool created = m_file != nullptr && m_envelope.CreateMessageFile(m_id) == 0;
  if (created) {
    // Generated header, MIME header and body are written in that order, each only if the previous
    // step returned 0. CloseFile runs either way, so a write failure or a close failure both end
    // with r == -1.
    int r = WriteGeneratedHeader(m_file, m_headerFlags, m_id.MSGID1, m_id.MSGID2, m_id.MSGID3,
                                 "Mail Delivery Subsystem", IsBlank(fromLocal) ? nullptr : fromLocal,
                                 IsBlank(fromHost) ? nullptr : fromHost, IsBlank(toLocal) ? nullptr : toLocal,
                                 recipientHost, subject);
    if (r == 0) r = WriteMIMEHeader();
    if (r == 0) r = WriteBody();
    if (CloseFile() != 0) r = -1;
    if (r >= 0) return r;
  }
  // On a failure after the earlier CloseFile this call is a no-op. The id's file is then deleted
  // so no partial message stays in the spool.
  CloseFile();
  m_id.DeleteFile();
  return -1;
}

// ---- FailedMessage ----

FailedMessage::FailedMessage(MailSession& job, uint32_t attachThreshold, uint32_t idSeed)
    : DaemonMessage(idSeed), m_job(SmartRef<MailSession>::Share(&job)), m_attachThreshold(attachThreshold) {}

FailedMessage::~FailedMessage() = default;

int FailedMessage::ComposeTo(const char* local, const char* host) {
  // The fallback is held in a local so that its c_str() stays valid for the whole Compose call.
  const std::string fallback = LocalHostName();
  return Compose(nullptr, nullptr, local, IsBlank(host) ? fallback.c_str() : host, "Mail Daemon Information");
}

int FailedMessage::ComposeForJob() {
  // A job with an empty sender gets no notice: nothing is composed, no file is made, and the
  // result is 0.
  if (m_job->sender.IsEmpty()) return 0;
  return ComposeTo(OrEmpty(m_job->sender.LocalPart()), OrEmpty(m_job->sender.Host()));
}

int FailedMessage::WriteHostHistory(const DestSMTPHostInfo& host) {
  // Hosts with no history write nothing, not even their date and destination lines.
  if (host.history.empty()) return 0;
  const SYSTEMTIME& t = host.attemptTime;
  std::string text = Format("DATE: %04d/%02d/%02d %02d:%02d:%02d\r\n", t.wYear, t.wMonth, t.wDay, t.wHour,
                            t.wMinute, t.wSecond);
  text += Format("DESTINATION MTA: <%s>\r\n", host.hostName.c_str());
  for (const DestSMTPHostInfo::HistoryEntry& entry : host.history)
    text += Format("    %03d %s\r\n", entry.code, entry.text.c_str());
  return Put(text);
}

int FailedMessage::WriteOriginalMissing() {
  return Put(std::string("Subject: Not Found\r\n\r\n ---- Original Message File Not Found ----\r\n"));
}

int FailedMessage::CopyOriginal(bool headerOnly) {
  // FilePath's string is released with free. A null path is handled like a file that cannot be
  // opened.
  std::unique_ptr<char, decltype(&std::free)> path(m_job->id.FilePath(), &std::free);
  FILE* file = path ? std::fopen(path.get(), "rb") : nullptr;
  if (!file) return WriteOriginalMissing();
  std::unique_ptr<FILE, decltype(&std::fclose)> closer(file, &std::fclose);

  MailTextScanner scanner;
  int counter = -1;
  // Header-only copies go through ScanForSend with the shared counter; whole copies go through
  // ScanToEndMarker.
  auto step = [&](int c) { return headerOnly ? scanner.ScanForSend(c, 0, counter) : scanner.ScanToEndMarker(c); };
  std::vector<char> buffer(kCopyBufferSize);
  std::string out;
  bool ended = false;
  while (!ended) {
    out.clear();
    size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
    // A read error aborts with -1. At end of file, step(-1) lets the scanner finish, and TakeAll
    // collects whatever output it still holds.
    if (n == 0) {
      if (std::ferror(file)) return -1;
      step(-1);
      scanner.TakeAll(out);
      ended = true;
    } else {
      ScanBuffer(scanner, buffer.data(), n, out, step);
      // The loop also stops once the scanner reaches its end state, so the rest of the file is
      // never read.
      ended = scanner.State() == MailTextScanner::kEndState;
    }
    // The send copy ends with its own end-of-data line; the notice has only the one at its end.
    if (headerOnly && scanner.State() == MailTextScanner::kEndState && out.size() >= 3 &&
        out.compare(out.size() - 3, 3, ".\r\n") == 0)
      out.resize(out.size() - 3);
    if (Put(out) < 0) return -1;
  }
  return 0;
}

int FailedMessage::AttachOriginal() { return CopyOriginal(false); }

int FailedMessage::AttachOriginalHeaders() { return CopyOriginal(true); }

int FailedMessage::WriteBody() {
  const MailSession& job = *m_job;
  SYSTEMTIME received{};
  // receiveTime is converted to calendar fields for the notice's first line.
  StoreTimeToSystemTime(&received, job.receiveTime);
  std::string text = kPreamble;
  if (Put(text) < 0) return -1;
  // Parts in order: preamble, a text/plain part with the histories, a message/rfc822 part with the
  // original, the closing boundary, then end-of-data.
  if (WritePartHeader(File(), Boundary().c_str(), "text/plain", "8bit", nullptr, nullptr) < 0) return -1;
  text = Format("Message to <%s@%s> received at %04d/%02d/%02d %02d:%02d:%02d:\r\n",
                OrEmpty(job.storedReceiver.LocalPart()), OrEmpty(job.storedReceiver.Host()), received.wYear,
                received.wMonth, received.wDay, received.wHour, received.wMinute, received.wSecond);
  text += "The original message had delivery problems.\r\n";
  text += "\r\nTransaction Histories\r\n---------------------\r\n";
  if (Put(text) < 0) return -1;
  for (const DestSMTPHostInfo& host : job.destHosts)
    if (WriteHostHistory(host) < 0) return -1;
  if (Put(std::string("\r\n\r\n")) < 0) return -1;
  if (WritePartHeader(File(), Boundary().c_str(), "message/rfc822", "8bit", nullptr, nullptr) < 0) return -1;
  const uint64_t size = job.id.FileSize();
  // Example: with a threshold of 100000, an 80000-byte file is attached whole, while a 120000-byte
  // file is attached by its headers only.
  int r = size <= m_attachThreshold ? AttachOriginal() : AttachOriginalHeaders();
  if (r < 0) return -1;
  if (WriteClosingBoundary(File(), Boundary().c_str()) < 0) return -1;
  return Put(kEndOfData, 5);
}

// ---- PlainTextMessage ----

PlainTextMessage::~PlainTextMessage() { std::free(m_text); }

// Any text attached earlier is freed first, and m_text then owns the new pointer; WriteBody
// prefers it over m_string.
void PlainTextMessage::AttachText(char* text) {
  std::free(m_text);
  m_text = text;
}

int PlainTextMessage::WriteBody() {
  if (Put(std::string(kPreamble)) < 0) return -1;
  if (WritePartHeader(File(), Boundary().c_str(), "text/plain", "8bit", nullptr, nullptr) < 0) return -1;
  // m_string is used only when no C string was attached.
  const char* text = m_text ? m_text : m_string.c_str();
  // The text starts a line here: a leading dot is doubled like every other line-starting dot.
  if (text[0] == '.' && Put(".", 1) < 0) return -1;
  if (Put(text, std::strlen(text)) < 0) return -1;
  if (WriteClosingBoundary(File(), Boundary().c_str()) < 0) return -1;
  return Put(kEndOfData, 5);
}
