// libFuzzer target: whole messages through the local delivery of a site, as a delivery session hands
// them on: the content filter first (header rules, removal of attachments, the scan without a
// scanner), then the real local delivery (LocalDelivery::DeliverIfLocal over the site's delivery
// services): mailing lists, auto-responders, documents, the external-module lookup, aliases,
// forwarding, mailboxes and the postmaster's redirection, for a few rounds as long as it forwards.
//
// The first byte of an input picks the recipient (a local name of the site), the second the sender,
// the authenticated user and whether the job is a list copy; the rest is the message. Unless bit 7 of
// the second byte is set, the message is stored as the SMTP server stores one (lines that begin with
// a dot doubled, an end-of-data line at its end); with it, the bytes are the file as they are.
//
// After each input every message the services stored (replies, list copies, confirmations, forwarded
// copies, document contents) is checked: its file is there and, for a message stored as the server
// stores one, it ends with its one end-of-data line. Then the queue and the mailboxes are emptied and
// the archive must hold the documents' contents alone, each file in the SPOOL folder a record's: no
// service may leave a reference or a file behind. Built and run for a bounded time by
// local_delivery_fuzz_test.py.
#include <dirent.h>
#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Clock.h"
#include "EMailAddr.h"
#include "MailEnvelope.h"
#include "MailServiceItems.h"
#include "MailingListTables.h"
#include "MainMsgBase.h"
#include "MainMsgService.h"
#include "NameResolve.h"
#include "POBox.h"
#include "Pause.h"
#include "SendToList.h"
#include "SiteFolders.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "Ostrel/delivery/DeliveryStatus.h"
#include "Ostrel/delivery/LocalDelivery.h"
#include "Ostrel/delivery/SiteDeliveryServices.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/AutoMailBack.h"
#include "Ostrel/services/ContentManager.h"
#include "Ostrel/services/DocBaseManager.h"
#include "Ostrel/services/MailingListManager.h"
#include "Ostrel/services/MboxAliasService.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "support/engine/EngineFixture.h"

namespace {

constexpr char kDomain[] = "example.test";

// The local names an input may write to: lists, responders, documents, aliases, mailboxes (one that
// forwards and keeps a copy), the postmaster, and names that are none of them.
const char* const kRecipients[] = {
    "news", "closed", "members", "digest", "info", "quiet", "price", "blank", "sales", "round",
    "alice", "bob", "postmaster", "mailer-daemon", "nobody", "Info",
};
// The senders: remote, local, the document owner, the null sender and a daemon.
const char* const kSenders[] = {"carol@remote.test", "alice@example.test", "owner@example.test", "",
                                "MAILER-DAEMON@remote.test", "dave@remote.test", "news@example.test",
                                "alice@remote.test"};
// The authenticated users a message may have been sent by.
const char* const kAuthUsers[] = {"", "owner", "alice", "OWNER"};
// Names whose mailboxes the services may fill.
const char* const kMailboxes[] = {"alice", "bob", "owner", "postmaster"};

EngineFixture* g_site = nullptr;
SiteDeliveryServices* g_services = nullptr;
const char* const kDocuments[] = {"price", "welcome", "blank"};

// The documents with content: the archive records that stay.
size_t DocumentContents() {
  size_t n = 0;
  for (const char* name : kDocuments) {
    MessageId id;
    g_site->Agent().Documents().FindDocument(name, id);
    n += !id.IsNull();
  }
  return n;
}

MessageId StoreText(const std::string& text) {
  const MessageId id = g_site->StoreMessage(1);
  HeapText path(id.FilePath());
  std::ofstream(path.get(), std::ios::binary | std::ios::trunc) << text;
  return id;
}

std::string FileOf(const MessageId& id) {
  HeapText path(id.FilePath());
  std::ifstream in(path.get(), std::ios::binary);
  if (!in) return std::string("\x01missing");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The input's message as the SMTP server stores it: dot-stuffed, ending with the end-of-data line.
std::string AsStored(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && c == '.') out.push_back('.');
    out.push_back(c);
    lineStart = c == '\n';
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out + ".\r\n";
}

void AddList(const char* title, int32_t flags, const char* owner, const std::vector<EMailAddr>& members) {
  MailingListManager& lists = g_site->Agent().MailingLists();
  SmartRef<MailingListItem> item(new MailingListItem());
  item->SetTitle(title);
  item->SetOwner(owner);
  item->TITLE_FLAG = flags;
  if (flags & kListSubscribeByMail) item->SetDocuments("welcome", nullptr);
  if (lists.AddList(item.Get()) != 0) __builtin_trap();
  for (const EMailAddr& m : members)
    if (lists.AddMember(item->TITLE_TOKE, m) != 0) __builtin_trap();
}

void AddResponder(const char* name, const char* document) {
  SmartRef<AutoMailItem> item(new AutoMailItem());
  item->USER = strdup(name);
  item->DOCUNAME = strdup(document);
  if (g_site->Agent().AutoResponders().Add(item.Get()) != 0) __builtin_trap();
}

void AddAlias(const char* name, const char* target) {
  SmartRef<MboxAliasItem> item(new MboxAliasItem());
  item->USER = DupNonBlank(name);
  item->SetForward(target, kDomain);
  if (g_site->Agent().Aliases().AddAlias(item.Get()) != 0) __builtin_trap();
}

// The ids of the messages the queue's jobs carry, each once.
std::vector<MessageId> QueuedMessages() {
  GenericDatabaseItemArray jobs;
  g_site->Agent().OutboundTable().LoadAll(jobs);
  std::vector<MessageId> ids;
  for (GenericDatabaseItem* item : jobs) {
    auto* j = static_cast<SendListItem*>(item);
    const MessageId id(uint32_t(j->MSGID1), uint32_t(j->MSGID2), uint32_t(j->MSGID3));
    bool seen = false;
    for (const MessageId& s : ids) seen |= s == id;
    if (!seen) ids.push_back(id);
  }
  return ids;
}

size_t SpoolFiles() {
  size_t n = 0;
  if (DIR* dir = opendir(SpoolFolder.c_str())) {
    while (dirent* e = readdir(dir)) n += std::strstr(e->d_name, ".EML") != nullptr;
    closedir(dir);
  }
  return n;
}

// A message every service stores ends with its one end-of-data line.
void CheckStored(const MessageId& id, bool wellFormed) {
  const std::string text = FileOf(id);
  if (text == "\x01missing") __builtin_trap();
  if (!wellFormed) return;
  if (text.size() < 3 || text.compare(text.size() - 3, 3, ".\r\n") != 0) __builtin_trap();
  const size_t end = text.find("\r\n.\r\n");
  if (end != std::string::npos && end != text.size() - 5) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As in the session target: SQLite's undo journal in small pieces, no real pauses.
  sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, -1);
  sqlite3_initialize();
  SetPauseHook([](uint32_t) { return true; });
  Clock::SetFixedSeconds(1800000000);
  EngineFixture::Options options;
  options.domain = kDomain;
  static EngineFixture site(options);
  g_site = &site;
  InitLocalDomain(kDomain);
  VirtualAgent& agent = site.Agent();
  static SiteDeliveryServices services(agent);
  g_services = &services;
  site.ChangeSettings([](VirtualAgentParameters& p) {
    ReplaceWithDup(&p.DocumentOwner, "owner");
    p.PostMasterFlag = 1 | 2;  // unknown names to the postmaster; missing documents told
  });
  for (const char* name : {"alice", "owner", "postmaster"}) site.AddMailbox(name, "pw");
  site.AddMailbox("bob", "pw", 0x4, "alice", kDomain);  // forwards a copy and keeps one

  DocBaseManager& docs = agent.Documents();
  for (const char* name : kDocuments) docs.AddDocument(name, nullptr);
  for (const char* name : {"price", "welcome"}) {
    SmartRef<MailSession> job(new MailSession());
    job->id = StoreText("Subject: " + std::string(name) + "\r\n\r\ncontent\r\n.\r\n");
    job->receiver.Set(name, kDomain);
    job->sender.Set("owner", kDomain);
    job->saslUser = "owner";
    if (docs.StoreDocument(*job) != 0) __builtin_trap();
    agent.ArchiveTable().ReleaseOne(job->id);
  }
  AddResponder("info", "price");
  AddResponder("quiet", "blank");  // a document without content
  const EMailAddr alice("alice", kDomain), remote("member", "remote.test"), news("news", kDomain);
  AddList("news", kListOpen | kListSubscribeByMail | kListUnsubscribeByMail, nullptr, {alice, remote});
  AddList("closed", kListSubscribeByMail | kListDistributeCommands | kListFromIsList, "alice", {alice});
  AddList("members", kListMembersOnly | kListSenderIsList | kListPersonalTo | kListDropFailedMembers, nullptr,
          {alice, remote});
  AddList("digest", kListOpen | kListFromIsList | kListNoFailureNotices, nullptr, {news, remote});
  AddAlias("sales", "alice");
  AddAlias("round", "sales");

  ContentManager& content = agent.Content();
  for (const auto& [selector, pattern] : std::vector<std::pair<int32_t, std::u16string>>{
           {0, u"spam@"}, {1, u"^undisclosed"}, {2, u"(a|b)*c$"}, {3, u"pills"}, {3, u"^$"}, {4, u"."}})
    content.HeaderRules().AddRule(selector, pattern);
  content.SetRemovePatterns("*.exe;*.bat;*.scr");
  content.SetScanPatterns("*");

  // Every trace line is formatted, and then dropped: no writer runs here to take the queue.
  SetTraceMasks(0xFFFFFFFFu, 0xFFFFFFFFu);
  SetTraceLogEnabled(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  VirtualAgent& agent = g_site->Agent();
  const char* recipient = kRecipients[data[0] % (sizeof kRecipients / sizeof *kRecipients)];
  const char* sender = kSenders[data[1] & 7];
  const char* authUser = kAuthUsers[(data[1] >> 3) & 3];
  const bool listCopy = data[1] & 0x20;
  const bool wellFormed = !(data[1] & 0x80);
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  // A minute later each time: a responder answers a sender again once its window has passed (a
  // day's step would take the clock past its range within a long run).
  Clock::Advance(std::chrono::minutes(1));

  SmartRef<MailSession> job(new MailSession());
  job->id = StoreText(wellFormed ? AsStored(text) : std::string(text.empty() ? std::string_view("\n") : text));
  HeapText path(job->id.FilePath());
  job->receiver.Set(recipient, kDomain);
  job->storedReceiver = job->receiver;
  if (*sender) job->sender.ParseAddress(sender);
  // A document's content is only taken from a message stored as the server stores one: the replies
  // made of it are checked as such.
  job->saslUser = wellFormed ? authUser : "";
  job->headerFields = ForEachMessageHeaderField(path.get(), "Subject", [](const std::string&) { return false; }) > 0
                          ? 0x10
                          : 0;
  if (listCopy) job->listTitle = SmartRef<SmartBlock>(new SmartBlock());
  job->AddDestHost();

  // The checks of receipt, then the delivery unless they refused it.
  ContentManager& content = agent.Content();
  int code = content.CheckHeaderRulesFile(path.get());
  if (code == ContentManager::kPass) code = content.RemoveAttachments(path.get());
  // Whatever the removal cut, a message stored as the server stores one keeps its end-of-data line.
  if (code == ContentManager::kPass) CheckStored(job->id, wellFormed);
  std::string report;
  if (code == ContentManager::kPass) code = content.ScanAttachments(path.get(), report);
  if (code == ContentManager::kPass) {
    for (int round = 0; round < 4; ++round) {
      const int status = LocalDelivery::DeliverIfLocal(*g_services, job->receiver.Host(), *job, nullptr);
      if (status != Delivery::kForwarded) break;
    }
  }

  // What the services stored, then the site emptied again.
  const std::vector<MessageId> queued = QueuedMessages();
  for (const MessageId& id : queued) CheckStored(id, wellFormed);
  MainMsgService& store = agent.MessageService();
  for (const MessageId& id : queued) store.RemoveMessageJobs(id);
  POBox& box = agent.PostOffice();
  for (const char* name : kMailboxes) {
    std::shared_ptr<const MailBoxListing> listing;
    if (box.ListKept(name, listing) < 0 || !listing) __builtin_trap();
    for (size_t i = 0; i < listing->Count(); ++i) box.RemoveMessage(name, (*listing)[i].id);
  }
  agent.ArchiveTable().ReleaseOne(job->id);
  const size_t contents = DocumentContents();
  if (agent.ArchiveTable().CountMatching("REFCOUNTER>=0") != int32_t(contents) || SpoolFiles() != contents)
    __builtin_trap();
  return 0;
}
