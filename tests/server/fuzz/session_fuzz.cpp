// libFuzzer target: whole SMTP and POP3 server sessions over a fake socket. The first byte of an
// input picks the protocol (odd: SMTP, even: POP3) and, for SMTP, the connection class; the low
// four bits of the second the size of the pieces the socket hands out (0: everything at once); the
// rest is what the client sends. The socket ends when the input does, so every session ends.
// SMTP runs on services of the fuzzer's own (recipients, logins, an in-memory store that checks
// each stored file), and its replies are checked. POP3 runs on a site over a temporary root with
// one mailbox of a few messages; bit 6 of the second byte adds a message whose file the input
// gives first (two bytes of length, low byte first, then the file). Every RETR and TOP reply is
// checked: one end line, its last, line ends CR LF only, and a RETR body as long as LIST says.
// Built and run for a bounded time by smtp_session_fuzz_test.py; inputs are files such as
// "S0EHLO x\r\nQUIT\r\n".
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "NameResolve.h"
#include "Ostrel/delivery/ConnectionClass.h"
#include "Ostrel/server/ClientThread_POP3.h"
#include "Ostrel/server/ClientThread_SMTP.h"
#include "Ostrel/server/POP3MessageCopy.h"
#include "Ostrel/server/POP3SessionServices.h"
#include "Ostrel/server/VirtualAgent.h"
#include "POBox.h"
#include "Pause.h"
#include "SiteFolders.h"
#include "SocketObject.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "support/engine/EngineFixture.h"

namespace {

// A socket over the fuzzer's bytes: reads hand out pieces of at most `chunk` bytes and fail at
// the end of the input; what is written is kept.
class FakeSocket : public SocketObject {
 public:
  FakeSocket(const uint8_t* data, size_t size, size_t chunk) : m_data(data), m_size(size), m_chunk(chunk) {
    m_peerAddress = 0x0A000001;   // 10.0.0.1
    m_localAddress = 0x7F000001;  // 127.0.0.1
  }
  int ReceiveSome(void* buffer, uint32_t length) override {
    if (m_pos >= m_size) {
      SetLastError(WSAEDISCON);
      return -1;
    }
    size_t n = std::min<size_t>(length, m_size - m_pos);
    if (m_chunk && n > m_chunk) n = m_chunk;
    std::memcpy(buffer, m_data + m_pos, n);
    m_pos += n;
    return static_cast<int>(n);
  }
  uint32_t BytesAvailable() override { return static_cast<uint32_t>(m_size - m_pos); }
  int SendAll(const void* data, uint32_t length) override {
    m_sent.append(static_cast<const char*>(data), length);
    return static_cast<int>(length);
  }
  const std::string& Sent() const { return m_sent; }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_chunk;
  size_t m_pos = 0;
  std::string m_sent;
};

// SMTP services of the fuzzer: a local domain with two mailboxes, one login, a store that reads
// every message file it is given and removes it.
class FuzzServices : public SMTPSessionServices {
 public:
  SMTPClassPolicy policy;

  int32_t MaxFailedCommands() override { return 20; }
  void SessionStarted(uint32_t) override {}
  void SessionEnded() override {}
  int LookupPeerName(uint32_t, std::string& name, bool& confirmed) override {
    name = "client.example";
    confirmed = true;
    return 0;
  }
  void ClassifyPeer(SMTPConnectionPolicy& p, std::string& reason) override {
    reason = "listed";
    p.classNumber = 3;
    p.LoadClassPolicy(policy);
    p.SetListed(false);
  }
  void Reclassify(SMTPConnectionPolicy& p) override {
    p.classNumber = 1;
    p.LoadClassPolicy(SMTPClassPolicy());
  }
  int LookupRecipient(const EMailAddr& address) override {
    const char* host = address.Host() ? address.Host() : "";
    const char* local = address.LocalPart() ? address.LocalPart() : "";
    if (strcasecmp(host, "example.test") != 0) return 0;
    if (!strcasecmp(local, "alice") || !strcasecmp(local, "bob"))
      return kLocalDomain | kNameExists | kNameEnabled;
    if (!strcasecmp(local, "tiny")) return kLocalDomain | kNameExists | kNameEnabled;
    if (!strcasecmp(local, "broken")) return kLocalDomain | kLookupError;
    if (!strcasecmp(local, "postmaster")) return kLocalDomain | kNameExists | kNameEnabled;
    return kLocalDomain;
  }
  bool IsSiteDomain(const char* host) override {
    return host && (!strcasecmp(host, "example.test") || !strcasecmp(host, "[127.0.0.1]"));
  }
  bool PostmasterReachable() override { return false; }
  int DomainResolves(const char* domain) override {
    return domain && std::strstr(domain, ".example") ? 0 : 1;
  }
  bool MailboxChecks() override { return true; }
  int MailboxSpace(const char* name, int64_t* space, int32_t* flags) override {
    *flags = 0;
    *space = -1;
    if (name && !strcasecmp(name, "tiny")) *space = 2000;
    return 0;
  }
  int Authenticate(const char* name, const char* password) override {
    return !std::strcmp(name, "alice") && !std::strcmp(password, "wonder") ? 0 : 1;
  }
  uint64_t ScanOnlineThreshold() override { return 30000; }
  int CheckHeaderRules(const char*, const std::function<bool()>&) override { return 200; }
  int RemoveAttachments(const char*) override { return 200; }
  int ScanAttachments(const char*) override { return 200; }
  int StoreReceivedMessage(uint32_t, uint32_t, MailEnvelope& envelope, char) override {
    MessageFile* file = envelope.File();
    if (!file) __builtin_trap();
    // The stored file ends with its one end line, and nothing was stored without a recipient.
    if (envelope.RecipientCount() == 0) __builtin_trap();
    HeapText path(file->Id().FilePath());
    std::FILE* f = std::fopen(path.get(), "rb");
    if (!f) __builtin_trap();
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    if (text.size() < 5 || text.compare(text.size() - 5, 5, "\r\n.\r\n") != 0) __builtin_trap();
    if (text.find("\r\n.\r\n") != text.size() - 5) __builtin_trap();
    if (text.find('\0') != std::string::npos) __builtin_trap();
    file->Id().DeleteFile();
    envelope.Reset();
    return 0;
  }
  void WakeSender() override {}
};

class FuzzSMTP : public ClientThread_SMTP {
 public:
  using ClientThread_SMTP::ClientThread_SMTP;
  void RunHere() {
    preRun();
    run();
    postRun();
  }
};

// What an SMTP session sent: reply lines of a code and a blank or '-', each ending in CR LF, with no
// other CR or LF and no NUL byte.
void CheckSMTPReplies(const std::string& sent) {
  size_t at = 0;
  while (at < sent.size()) {
    const size_t lf = sent.find('\n', at);
    if (lf == std::string::npos || lf - at < 6 || sent[lf - 1] != '\r') __builtin_trap();
    const std::string_view line(sent.data() + at, lf - 1 - at);
    for (size_t i = 0; i < 3; ++i)
      if (line[i] < '0' || line[i] > '9') __builtin_trap();
    if (line[3] != ' ' && line[3] != '-') __builtin_trap();
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) __builtin_trap();
    at = lf + 1;
  }
}

// A RETR or TOP reply as a client reads it: the status line, then lines ending in CR LF up to the
// one line of a single "."; the body's size as the client keeps it (stuffing dots left out).
void CheckMessageReply(const std::string& reply, int64_t listed) {
  constexpr char kStatus[] = "+OK \r\n";
  if (reply.compare(0, sizeof kStatus - 1, kStatus) != 0) __builtin_trap();
  int64_t size = 0;
  size_t at = sizeof kStatus - 1;
  for (;;) {
    const size_t lf = reply.find('\n', at);
    if (lf == std::string::npos || lf == at || reply[lf - 1] != '\r') __builtin_trap();
    const std::string_view line(reply.data() + at, lf + 1 - at);
    if (line.substr(0, line.size() - 2).find_first_of("\r\n") != std::string_view::npos) __builtin_trap();
    at = lf + 1;
    if (line == ".\r\n") break;
    size += int64_t(line.size()) - (line[0] == '.' ? 1 : 0);
  }
  if (at != reply.size()) __builtin_trap();
  if (listed >= 0 && size != listed) __builtin_trap();
}

class FuzzPOP3 : public ClientThread_POP3 {
 public:
  FuzzPOP3(std::shared_ptr<POP3SessionServices> services, FakeSocket* socket)
      : ClientThread_POP3(std::move(services)), m_socket(socket) {}
  void RunHere() {
    preRun();
    run();
    postRun();
  }

 protected:
  int SendMessage(size_t index, int lines) override {
    const size_t before = m_socket->Sent().size();
    const int rc = ClientThread_POP3::SendMessage(index, lines);
    const std::string reply = m_socket->Sent().substr(before);
    if (rc == 0 && reply.compare(0, 3, "+OK") == 0)
      CheckMessageReply(reply, lines == kPOP3AllLines ? int64_t(MessageSize(index)) : -1);
    return rc;
  }

 private:
  FakeSocket* m_socket;
};

// The class policies an SMTP input may pick (bits 1 to 3 of its first byte).
const SMTPClassPolicy kPolicies[8] = {
    {0, kNoLimit, kNoLimit, kNoLimit},
    {kClassRefuseRelay | kClassAllowBcc, kNoLimit, kNoLimit, kNoLimit},
    {kClassRefuseRelay | kClassRefuseNullSender | kClassValidateSenderDomain, 3, kNoLimit, kNoLimit},
    {kClassAllowBcc | kClassFromMatchesSender | kClassHeaderRules, kNoLimit, kNoLimit, 4000},
    {kClassAllowBcc | kClassRemoveAttachments | kClassScanVirus, kNoLimit, 5000, kNoLimit},
    {kClassRequireHostName | kClassAllowBcc, 1, kNoLimit, kNoLimit},
    {kClassRefuseAll, kNoLimit, kNoLimit, kNoLimit},
    {kClassAllowBcc, kNoLimit, kNoLimit, 600},
};

EngineFixture* g_site = nullptr;

// The POP3 mailbox holds a few messages at the start of each input (sessions delete them) and
// alice's password (sessions change it); a mailbox as it should be is only read.
void RefillMailbox() {
  POBox& box = g_site->Agent().PostOffice();
  if (box.Authenticate("alice", "wonder") != 0) box.ChangePassword("alice", "wonder");
  std::shared_ptr<const MailBoxListing> list;
  if (box.ListKept("alice", list) >= 0 && list && list->Count() >= 3) return;
  for (size_t size : {120, 900, 40}) {
    const MessageId id = g_site->StoreMessage(size);
    box.DeliverToMailbox("alice", id, 0, 0, false, [](int, const char*) {});
  }
}

// A message of the given file text at the end of alice's mailbox, for this input only.
MessageId AddMessage(std::string_view text) {
  const MessageId id = g_site->StoreMessage(1);  // the archive takes no empty file
  HeapText path(id.FilePath());
  std::FILE* f = std::fopen(path.get(), "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
    __builtin_trap();
  if (g_site->Agent().PostOffice().DeliverToMailbox("alice", id, 0, 0, false, [](int, const char*) {}) != 0)
    __builtin_trap();
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // SQLite keeps a level's undo journal in small pieces of memory here: the table kit linked in is
  // built without the sanitizer, so it asks for one 16 MiB first piece, which costs AddressSanitizer
  // a mapping and its poisoning at every change. Set before SQLite starts, so the kit's own setting
  // afterwards is a no-op.
  sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, -1);
  sqlite3_initialize();
  SetPauseHook([](uint32_t) { return true; });  // no real waits: refusals and limits pause
  EngineFixture::Options options;
  options.domain = "example.test";
  static EngineFixture site(options);
  g_site = &site;
  InitLocalDomain("example.test");
  site.AddMailbox("alice", "wonder");
  // Every trace line is formatted, and then dropped: no writer runs here to take the queue.
  SetTraceMasks(0xFFFFFFFFu, 0xFFFFFFFFu);
  SetTraceLogEnabled(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t selector = data[0];
  const size_t chunk = data[1] & 0x0F;
  size_t skip = 2;
  std::string_view file;
  if (!(selector & 1) && (data[1] & 0x40) && size >= 4) {
    file = std::string_view(reinterpret_cast<const char*>(data) + 4,
                            std::min<size_t>(data[2] | data[3] << 8, size - 4));
    skip = 4 + file.size();
  }
  SmartRef<FakeSocket> socket(new FakeSocket(data + skip, size - skip, chunk));
  if (selector & 1) {
    auto services = std::make_shared<FuzzServices>();
    services->policy = kPolicies[(selector >> 1) & 7];
    SmartRef<FuzzSMTP> session(new FuzzSMTP(services));
    session->SetSocket(socket.Get());
    session->RunHere();
    CheckSMTPReplies(socket->Sent());
  } else {
    RefillMailbox();
    const MessageId added = file.data() ? AddMessage(file) : MessageId();
    VirtualAgent& agent = g_site->Agent();
    agent.BeginPOP3Session();
    SmartRef<FuzzPOP3> session(new FuzzPOP3(std::make_shared<SitePOP3Services>(agent), socket.Get()));
    session->SetSocket(socket.Get());
    session->RunHere();
    if (file.data()) agent.PostOffice().RemoveMessage("alice", added);
  }
  return 0;
}
