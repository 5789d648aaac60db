// ProControl: the settings and system lists, the IP lists, the classified domains, the header rules
// and the administration password. A change is saved first and is in force only once saved
// (VirtualAgent::Change...): a change that cannot be saved is refused and changes nothing.
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AccountHelperApi.h"
#include "DataItemStream.h"
#include "DomainNameArchive.h"
#include "MD5.h"
#include "SystemInfo.h"
#include "TraceLog.h"
#include "Ostrel/shared/IPFilterList.h"
#include "Ostrel/server/SiteServer.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/shared/AdminCommand.h"
#include "Ostrel/server/admin/ProControl.h"
#include "Ostrel/services/DialupManager.h"
#include "Ostrel/services/ContentManager.h"

namespace {

// The four lists in their order on the link.
std::vector<IPFilterList*> LinkFilterLists(VirtualAgent& agent) {
  // GetIPFilterLists and SetIPFilterLists both rely on this order: POP3, class A, class B, class
  // D, the same four-slot layout that SetIPFilterLists reads into.
  return {&agent.POP3Filter(), &agent.ClassAFilter(), &agent.ClassBFilter(), &agent.ClassDFilter()};
}

}  // namespace

void ProControl::ListBlocklistServices() {
  std::vector<std::string> names;
  // The result of Guarded is ignored: names is replaced only when Names() returns, otherwise an
  // empty list is sent.
  Guarded([&] {
    names = Agent().Blocklists().Names();
    return 0;
  });
  WriteTextList(names);
}

void ProControl::ListWindowsUsers() {
  std::vector<std::string> names;
  Guarded([&] {
    auto settings = Agent().Settings();
    // Without the Windows-auth system flag, names stays empty and an empty list is sent.
    if (!(static_cast<uint32_t>(settings->SystemFlags) & kSysFlagWindowsAuth)) return 0;
    // Domain users are listed only when LoginDomain equals the non-empty local domain name,
    // compared case-insensitively; otherwise the local computer's users are listed.
    const bool domain = settings->LoginDomain && LocalDomainName[0] &&
                        strcasecmp(settings->LoginDomain, LocalDomainName) == 0;
    ::ListWindowsUsers(domain ? AccountServerNameW : LocalComputerNameW, names);
    return 0;
  });
  WriteTextList(names);
}

void ProControl::GetServerSettings() {
  // The snapshot stays alive while it is written; the stored password digest never travels.
  std::shared_ptr<const VirtualAgentParameters> settings;
  {
    // The read lock covers only taking the shared pointer; the socket write below runs unlocked,
    // on that snapshot.
    AutoReadLock hold(Agent().SettingsLock());
    settings = Agent().Settings();
  }
  DataItemStream stream(Socket(), DataItemStream::Engine);
  if (stream.WriteItem(const_cast<VirtualAgentParameters*>(settings.get()), true) < 0) Abort();
}

void ProControl::SetServerSettings() {
  SmartRef<VirtualAgentParameters> received(new VirtualAgentParameters());
  if (!ReadRecord(received.Get())) return;
  Reply([&] { return WithSiteKey([&](HKEY key) { return Agent().ChangeParameters(key, *received.Get()); }); });
}

void ProControl::ListDialupEntries() {
  std::vector<std::string> names;
  // Guarded yields 0 only when the phonebook was listed; on any other result the names are
  // cleared, so the peer reads a 0 status followed by an empty list instead of a partial one.
  const bool listed = Guarded([&] { return Agent().Dialup().ListPhonebookEntries(names) ? 0 : 1; }) == 0;
  if (!listed) names.clear();
  if (Socket()->WriteInt32(listed ? 1 : 0) < 0) return Abort();
  WriteTextList(names);
}

void ProControl::GetIPFilterLists() {
  for (IPFilterList* live : LinkFilterLists(Agent())) {
    // Each list is sent from a copy, not from the live list; a failed send aborts and the lists
    // after it are not sent.
    IPFilterList copy;
    copy.Assign(*live);
    if (copy.Send(Socket()) < 0) return Abort();
  }
}

void ProControl::SetIPFilterLists() {
  // All four lists are read before Reply runs, so a broken read aborts with nothing changed.
  IPFilterList received[4];
  for (IPFilterList& list : received) {
    if (list.Receive(Socket()) < 0) return Abort();
  }
  Reply([&] { return WithSiteKey([&](HKEY key) { return Agent().ChangeIPFilterLists(key, received); }); });
}

void ProControl::GetClassifiedDomains() {
  DomainNameArchive copy;
  {
    DomainNameArchive& live = Agent().ClassifiedDomains();
    // The live archive is read-locked only while it is copied; writing to the socket happens after
    // the lock is released.
    AutoReadLock hold(live);
    copy.CopyFrom(live);
  }
  if (copy.WriteTo(Socket()) < 0) Abort();
}

void ProControl::SetClassifiedDomains() {
  DomainNameArchive received;
  if (received.ReadFrom(Socket()) < 0) return Abort();
  Reply([&] { return Agent().ChangeClassifiedDomains(received); });
}

void ProControl::GetHeaderRules() {
  std::vector<HeaderRule> rules;
  // As with the blocklist names, a failure is ignored and an empty count is sent.
  Guarded([&] {
    rules = Agent().Content().HeaderRules().Rules();
    return 0;
  });
  SocketObject* s = Socket();
  if (s->WriteUInt32(static_cast<uint32_t>(rules.size())) < 0) return Abort();
  for (const auto& rule : rules) {
    if (s->WriteUInt8(static_cast<uint8_t>(rule.selector)) < 0 ||
        s->WriteWideString(std::u16string_view(rule.pattern)) < 0) {
      return Abort();
    }
  }
  if (s->Flush() < 0) Abort();
}

void ProControl::SetHeaderRules() {
  SocketObject* s = Socket();
  uint32_t count = 0;
  // A count above kMaxHeaderRules aborts before a single rule is read.
  if (s->ReadUInt32(count) < 0 || count > AdminLink::kMaxHeaderRules) return Abort();
  // Read in full before anything changes: a request broken off leaves the live rules as they are.
  std::vector<HeaderRule> rules;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t selector = 0;
    std::u16string pattern;
    if (s->ReadUInt8(selector) < 0 || s->ReadWideString(pattern) < 0) return Abort();
    rules.push_back({selector, std::move(pattern)});
  }
  Reply([&] { return Agent().ChangeHeaderRules(rules); });
}

void ProControl::ChangeAdminPassword() {
  uint8_t sealed[AdminLink::kPasswordChangeSize];
  if (Socket()->ReadBytesExact(sealed, sizeof sealed) < 0) return Abort();
  Reply([&] {
    RC6Context context;
    std::vector<uint8_t> plain;
    // A missing link context, a block that does not unseal, or a plain length other than
    // kPasswordChangePlainSize refuses with 1.
    if (!LinkContext(context) || !UnsealBlock(context, sealed, sizeof sealed, plain) ||
        plain.size() != AdminLink::kPasswordChangePlainSize) {
      return 1;
    }
    // The plain block holds the current password's digest first, followed by the new digest, each
    // DigestSize bytes.
    const uint8_t* current = plain.data();
    const uint8_t* fresh = plain.data() + MD5Class::DigestSize;
    {
      auto settings = Agent().Settings();
      const SmartBlock& stored = settings->BrondelAdminPassword;
      // With no stored password, any current digest is accepted; otherwise the stored value must
      // be exactly one digest long and match the current one.
      if (stored.Length() != 0 &&
          (stored.Length() != MD5Class::DigestSize ||
           std::memcmp(stored.Data(), current, MD5Class::DigestSize) != 0)) {
        return 1;
      }
    }
    // The empty password would open the site to every address that reaches the port.
    uint8_t empty[MD5Class::DigestSize];
    Md5OfText("", empty);
    if (std::memcmp(fresh, empty, sizeof empty) == 0) return 1;
    // Only the new digest's bytes are passed on to be saved.
    return WithSiteKey([&](HKEY key) { return Agent().ChangeAdminPassword(key, fresh, MD5Class::DigestSize); });
  });
}
