// FakeMailServicesServer: a scripted administration server that keeps mailbox aliases, auto-responders,
// documents and external modules as the engine would and answers the console's list, add, update and delete
// commands from that state. Names in `refuse` are refused with status 1; a name in `drop` closes the link in
// the middle of its command. Built on FakeAdminServer (one session, its own thread); the state is guarded by
// a mutex.
#pragma once
#include <sys/socket.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DataItemStream.h"
#include "ExtModuleBase.h"
#include "MailServiceItems.h"
#include "SocketObject.h"
#include "brondel/FakeAdminServer.h"
#include "brondel/FakeSession.h"

namespace fake_admin {

// The state shared by the mail-service handlers, with each kind of item keyed by its name.
struct MailServicesState {
  std::map<std::string, SmartRef<MboxAliasItem>> aliases;  // by name
  std::map<std::string, SmartRef<AutoMailItem>> responders;
  std::map<std::string, SmartRef<DocumentItem>> documents;
  std::map<std::string, SmartRef<ExtModuleBaseItem>> modules;
  std::set<std::string> refuse, drop;
  // Holds every update record received, including refused and dropped ones.
  std::vector<SmartRef<MboxAliasItem>> aliasUpdates;  // every update the console sent
  std::vector<SmartRef<ExtModuleBaseItem>> moduleUpdates;
  // Delete names from all four kinds go into this one vector, whether or not the delete succeeded.
  std::vector<std::string> deleted;  // every name a delete named
};

// Inherits the shared socket, status word, hang-up and record-reading helpers.
class FakeMailServicesServer : protected FakeSession {
 public:
  // m_state is built before m_server starts the thread that runs Handlers' lambdas.
  explicit FakeMailServicesServer(MailServicesState initial)
      : m_state(std::move(initial)), m_server(Handlers(), "secret", 0x300, 0x8000) {}

  std::string address() const { return m_server.address(); }
  std::vector<uint16_t> Join() { return m_server.Join(); }
  // Runs f with the mutex held, and the auto return type yields a copy of f's result.
  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return f(m_state);
  }

  // USER holds the alias name that the handlers use as the key; the comment goes to FULLNAME only
  // when one is given.
  static SmartRef<MboxAliasItem> Alias(const char* name, const char* user, const char* host,
                                       const char* comment = nullptr) {
    SmartRef<MboxAliasItem> a(new MboxAliasItem());
    a->USER = strdup(name);
    a->SetForward(user, host);
    if (comment) a->FULLNAME = strdup(comment);
    return a;
  }
  // The responder's key is USER; DOCUNAME names its document.
  static SmartRef<AutoMailItem> Responder(const char* name, const char* document) {
    SmartRef<AutoMailItem> r(new AutoMailItem());
    r->USER = strdup(name);
    r->DOCUNAME = strdup(document);
    return r;
  }
  static SmartRef<ExtModuleBaseItem> Module(const char* name, const char* path, const char* parameters) {
    SmartRef<ExtModuleBaseItem> m(new ExtModuleBaseItem());
    m->USER = strdup(name);
    m->MODULEPATH = strdup(path);
    if (parameters) m->CMDLINE = strdup(parameters);
    return m;
  }
  // HasContent is stored as 1 or 0.
  static SmartRef<DocumentItem> Document(const char* name, const char* remark, bool content) {
    SmartRef<DocumentItem> d(new DocumentItem());
    d->NAME = strdup(name);
    d->REMARK = strdup(remark);
    d->HasContent = content ? 1 : 0;
    return d;
  }

 private:
  // Sends the items in the map's key order. Callers hold the mutex.
  template <class Map>
  bool WriteList(RawConnection& peer, const Map& items) {
    GenericDatabaseItemArray list;
    for (const auto& [name, item] : items) {
      item->AddRef();
      list.Append(item.Get());
    }
    DataItemStream stream(Socket(peer), DataItemStream::Engine);
    return stream.WriteItems(list) == 0;
  }
  // A delete by name from one of the maps.
  template <class Map>
  FakeAdminServer::Handler Deleter(Map MailServicesState::*map) {
    return [this, map](RawConnection& p) {
      std::string name;
      if (Socket(p)->ReadString(name) < 0) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_state.deleted.push_back(name);
      // The name is recorded before the drop check, so a dropped delete is still listed in
      // deleted.
      if (m_state.drop.count(name)) return Hangup(p);
      auto& items = m_state.*map;
      // Refused when the name is listed in refuse or absent from the chosen map.
      const bool refused = m_state.refuse.count(name) || !items.count(name);
      if (!refused) items.erase(name);
      return Status(p, refused);
    };
  }

  // Called during m_server's construction; the lambdas run later on the server thread.
  std::map<uint16_t, FakeAdminServer::Handler> Handlers() {
    std::map<uint16_t, FakeAdminServer::Handler> h;
    h[60] = [this](RawConnection& p) {
      std::lock_guard<std::mutex> lock(m_mutex);
      return WriteList(p, m_state.aliases);
    };
    // An empty SmartRef from ReadItem means the read failed, and returning false ends the session.
    h[61] = [this](RawConnection& p) {
      auto item = ReadItem<MboxAliasItem>(p);
      if (!item.Get()) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      const std::string name = item->USER ? item->USER : "";
      // Refused when the name is empty, listed in refuse, or already present.
      const bool refused = name.empty() || m_state.refuse.count(name) || m_state.aliases.count(name);
      if (!refused) m_state.aliases[name] = item;
      return Status(p, refused);
    };
    h[62] = Deleter(&MailServicesState::aliases);
    // The record is kept in aliasUpdates before the drop and refusal checks.
    h[63] = [this](RawConnection& p) {
      auto item = ReadItem<MboxAliasItem>(p);
      if (!item.Get()) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_state.aliasUpdates.push_back(item);
      const std::string name = item->USER ? item->USER : "";
      if (m_state.drop.count(name)) return Hangup(p);
      // An update can only replace an existing alias, and the whole stored record is swapped for
      // the one received.
      const bool refused = m_state.refuse.count(name) || !m_state.aliases.count(name);
      if (!refused) m_state.aliases[name] = item;
      return Status(p, refused);
    };
    h[80] = [this](RawConnection& p) {
      auto item = ReadItem<AutoMailItem>(p);
      if (!item.Get()) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      const std::string name = item->USER ? item->USER : "";
      // Refused only when the name is listed in refuse or already present.
      const bool refused = m_state.refuse.count(name) || m_state.responders.count(name);
      if (!refused) m_state.responders[name] = item;
      return Status(p, refused);
    };
    h[81] = [this](RawConnection& p) {
      std::lock_guard<std::mutex> lock(m_mutex);
      return WriteList(p, m_state.responders);
    };
    h[82] = Deleter(&MailServicesState::responders);
    // The add arrives as two strings rather than a record, and the stored document is built with
    // HasContent 0.
    h[90] = [this](RawConnection& p) {
      std::string name, remark;
      if (Socket(p)->ReadString(name) < 0 || Socket(p)->ReadString(remark) < 0) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      const bool refused = name.empty() || m_state.refuse.count(name) || m_state.documents.count(name);
      if (!refused) m_state.documents[name] = Document(name.c_str(), remark.c_str(), false);
      return Status(p, refused);
    };
    h[91] = [this](RawConnection& p) {
      std::lock_guard<std::mutex> lock(m_mutex);
      return WriteList(p, m_state.documents);
    };
    h[92] = Deleter(&MailServicesState::documents);
    h[100] = [this](RawConnection& p) {
      std::lock_guard<std::mutex> lock(m_mutex);
      return WriteList(p, m_state.modules);
    };
    // Uses the same refusal rule as the alias add: an empty, refused or existing name.
    h[101] = [this](RawConnection& p) {
      auto item = ReadItem<ExtModuleBaseItem>(p);
      if (!item.Get()) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      const std::string name = item->USER ? item->USER : "";
      const bool refused = name.empty() || m_state.refuse.count(name) || m_state.modules.count(name);
      if (!refused) m_state.modules[name] = item;
      return Status(p, refused);
    };
    h[102] = Deleter(&MailServicesState::modules);
    // Records the update first, then applies the drop and refusal checks, as 63 does for aliases.
    h[103] = [this](RawConnection& p) {
      auto item = ReadItem<ExtModuleBaseItem>(p);
      if (!item.Get()) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_state.moduleUpdates.push_back(item);
      const std::string name = item->USER ? item->USER : "";
      if (m_state.drop.count(name)) return Hangup(p);
      const bool refused = m_state.refuse.count(name) || !m_state.modules.count(name);
      if (!refused) m_state.modules[name] = item;
      return Status(p, refused);
    };
    return h;
  }

  // Guards m_state between the server thread and With.
  std::mutex m_mutex;
  MailServicesState m_state;
  FakeAdminServer m_server;         // last: its thread uses the members above
};

}  // namespace fake_admin
