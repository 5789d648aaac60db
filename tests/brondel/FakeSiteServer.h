// FakeSiteServer: a scripted administration server that keeps mailboxes, virtual hosts and virtual
// mailboxes as the engine would and answers the console's list, add, update, delete, clear and remail
// commands from that state. Names in the refusal sets are refused with status 1; every request is
// recorded. Built on FakeAdminServer (one session, its own thread); the state is guarded by a mutex.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DataItemStream.h"
#include "SocketObject.h"
#include "UserBase.h"
#include "VirtualHostService.h"
#include "brondel/FakeAdminServer.h"
#include "brondel/FakeSession.h"

namespace fake_admin {

// The mailbox, virtual host and virtual mailbox state shared by the site handlers, together with
// records of what the console sent.
struct SiteState {
  std::map<std::string, SmartRef<UserItem>> mailboxes;  // by name
  std::map<int32_t, SmartRef<VirtualHostItem>> hosts;   // by token
  std::vector<SmartRef<VirtualMailboxItem>> vmailboxes;
  // The names served by code 70.
  std::vector<std::string> windowsUsers;
  std::set<std::string> refuse;  // names (mailboxes, hosts, virtual mailboxes) refused by every command
  // Records are kept exactly as received, whether or not they were refused.
  std::vector<SmartRef<UserItem>> added, updated;  // the records the console sent
  // Names are appended whether or not the command was refused.
  std::vector<std::string> deleted, cleared, remailed;
  // This is the token for the next accepted virtual host (code 131). Two accepted hosts on a fresh
  // state get 100 and 101.
  int32_t nextToken = 100;
};

// Inherits the shared socket, status word and record-reading helpers.
class FakeSiteServer : protected FakeSession {
 public:
  // flags is sent in the greeting, which lets a test choose the flags word the console receives.
  explicit FakeSiteServer(SiteState initial, uint32_t flags = 0x8000)
      : m_state(std::move(initial)),
        m_server(Handlers(), "secret", 0x300, flags) {}

  std::string address() const { return m_server.address(); }
  std::vector<uint16_t> Join() { return m_server.Join(); }
  // A copy of part of the state, taken under the lock.
  template <class F>
  auto With(F f) {
    // Runs f with the mutex held, and the auto return type yields a copy of f's result.
    std::lock_guard<std::mutex> lock(m_mutex);
    return f(m_state);
  }

  // Builds a mailbox record for seeding; a maxSize of -1 is the default.
  static SmartRef<UserItem> Mailbox(const char* name, int32_t flags = 0, int32_t maxSize = -1, int32_t count = 0,
                                    const char* full = nullptr, const char* fwdUser = nullptr,
                                    const char* fwdHost = nullptr) {
    SmartRef<UserItem> u(new UserItem());
    u->SetName(name);
    u->userFlag = flags;
    u->maxSize = maxSize;
    u->messageCount = count;
    if (full) u->fullName = strdup(full);
    u->SetForward(fwdUser, fwdHost);
    return u;
  }

 private:
  // Sends the items in the container's order. Callers hold the mutex.
  template <class Container>
  bool WriteList(RawConnection& peer, const Container& items) {
    GenericDatabaseItemArray list;
    for (const auto& item : items) {
      item->AddRef();
      list.Append(item.Get());
    }
    DataItemStream stream(Socket(peer), DataItemStream::Engine);
    return stream.WriteItems(list) == 0;
  }

  std::map<uint16_t, FakeAdminServer::Handler> Handlers() {
    std::map<uint16_t, FakeAdminServer::Handler> h;
    // Mailboxes go out in name order.
    h[0] = [this](RawConnection& p) {
      std::lock_guard<std::mutex> lock(m_mutex);
      std::vector<SmartRef<UserItem>> all;
      for (auto& [name, item] : m_state.mailboxes) all.push_back(item);
      return WriteList(p, all);
    };
    // The record goes into added as sent. The stored copy has its password cleared, so later
    // listings never carry it.
    h[1] = [this](RawConnection& p) {
      auto item = ReadItem<UserItem>(p);
      if (!item.Get()) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_state.added.push_back(item);
      const std::string name = item->user ? item->user : "";
      const bool refused = name.empty() || m_state.refuse.count(name) || m_state.mailboxes.count(name);
      if (!refused) {
        SmartRef<UserItem> kept(new UserItem());
        kept->CopyFrom(item.Get());
        kept->SetPassword(nullptr);
        m_state.mailboxes[name] = kept;
      }
      return Status(p, refused);
    };
    // Codes 2 (delete) and 5 (clear) share the reading and the refusal rule; each lambda captures
    // its own code.
    for (uint16_t code : {uint16_t(2), uint16_t(5)}) {
      h[code] = [this, code](RawConnection& p) {
        std::string name;
        if (Socket(p)->ReadString(name) < 0) return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool refused = m_state.refuse.count(name) || !m_state.mailboxes.count(name);
        if (code == 2) {
          m_state.deleted.push_back(name);
          if (!refused) m_state.mailboxes.erase(name);
        } else {
          m_state.cleared.push_back(name);
          // Clearing keeps the mailbox and only sets its message count to 0.
          if (!refused) m_state.mailboxes[name]->messageCount = 0;
        }
        return Status(p, refused);
      };
    }
    // The stored mailbox takes the received fields, except that the password is cleared and the
    // message count is kept. With a stored count of 7 and 0 sent, the count stays 7.
    h[9] = [this](RawConnection& p) {
      auto item = ReadItem<UserItem>(p);
      if (!item.Get()) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_state.updated.push_back(item);
      const std::string name = item->user ? item->user : "";
      const bool refused = m_state.refuse.count(name) || !m_state.mailboxes.count(name);
      if (!refused) {
        const int32_t count = m_state.mailboxes[name]->messageCount;
        m_state.mailboxes[name]->CopyFrom(item.Get());
        m_state.mailboxes[name]->SetPassword(nullptr);
        m_state.mailboxes[name]->messageCount = count;
      }
      return Status(p, refused);
    };
    // Written as raw bytes: a 4-byte big-endian count, then each name with a one-byte length.
    // {"ab"} gives 00 00 00 01 02 'a' 'b'.
    h[70] = [this](RawConnection& p) {
      std::lock_guard<std::mutex> lock(m_mutex);
      std::vector<uint8_t> out = U32(uint32_t(m_state.windowsUsers.size()));
      for (const std::string& n : m_state.windowsUsers) out = Cat({out, Text(n)});
      return p.Send(out);
    };
    // Reads three strings but records only the name; it is refused only by the refuse set, and
    // existence is not checked.
    h[200] = [this](RawConnection& p) {
      std::string name, user, host;
      if (Socket(p)->ReadString(name) < 0 || Socket(p)->ReadString(user) < 0 || Socket(p)->ReadString(host) < 0)
        return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_state.remailed.push_back(name);
      return Status(p, m_state.refuse.count(name) > 0);
    };
    h[130] = [this](RawConnection& p) {
      std::lock_guard<std::mutex> lock(m_mutex);
      std::vector<SmartRef<VirtualHostItem>> all;
      for (auto& [token, item] : m_state.hosts) all.push_back(item);
      return WriteList(p, all);
    };
    // The status goes out first, and the new token follows only when the host is accepted. A null
    // HOSTNAME is refused.
    h[131] = [this](RawConnection& p) {
      auto item = ReadItem<VirtualHostItem>(p);
      if (!item.Get()) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      const bool refused = !item->HOSTNAME || m_state.refuse.count(item->HOSTNAME);
      if (!Status(p, refused)) return false;
      if (refused) return true;
      item->HOSTTOKEN = m_state.nextToken++;
      m_state.hosts[item->HOSTTOKEN] = item;
      return Socket(p)->WriteInt32(item->HOSTTOKEN) == 0 && Socket(p)->Flush() >= 0;
    };
    h[132] = [this](RawConnection& p) {
      int32_t token = 0;
      if (Socket(p)->ReadInt32(token) < 0) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_state.hosts.find(token);
      // A host is refused when the token is unknown or the stored host's name is in refuse.
      const bool refused = it == m_state.hosts.end() || m_state.refuse.count(it->second->HOSTNAME);
      if (!refused) m_state.hosts.erase(it);
      return Status(p, refused);
    };
    // The host is matched by the record's HOSTTOKEN, and refusal uses the stored name, not the
    // name sent.
    h[133] = [this](RawConnection& p) {
      auto item = ReadItem<VirtualHostItem>(p);
      if (!item.Get()) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_state.hosts.find(item->HOSTTOKEN);
      const bool refused = it == m_state.hosts.end() || m_state.refuse.count(it->second->HOSTNAME);
      if (!refused) it->second = item;
      return Status(p, refused);
    };
    // Sends only the virtual mailboxes whose HOSTTOKEN equals the token read, in stored order.
    h[134] = [this](RawConnection& p) {
      int32_t token = 0;
      if (Socket(p)->ReadInt32(token) < 0) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      std::vector<SmartRef<VirtualMailboxItem>> some;
      for (auto& m : m_state.vmailboxes)
        if (m->HOSTTOKEN == token) some.push_back(m);
      return WriteList(p, some);
    };
    // Codes 135 (update), 136 (delete) and 137 (add) share the read and the lookup by host token
    // and user name.
    for (uint16_t code : {uint16_t(135), uint16_t(136), uint16_t(137)}) {
      h[code] = [this, code](RawConnection& p) {
        auto item = ReadItem<VirtualMailboxItem>(p);
        if (!item.Get()) return false;
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::string name = item->USERNAME ? item->USERNAME : "";
        auto it = std::find_if(m_state.vmailboxes.begin(), m_state.vmailboxes.end(), [&](auto& m) {
          return m->HOSTTOKEN == item->HOSTTOKEN && name == (m->USERNAME ? m->USERNAME : "");
        });
        bool refused = m_state.refuse.count(name) > 0;
        if (code == 137) {
          // An add is refused if the pair already exists or its host token is unknown.
          refused = refused || it != m_state.vmailboxes.end() || !m_state.hosts.count(item->HOSTTOKEN);
          if (!refused) m_state.vmailboxes.push_back(item);
        } else {
          refused = refused || it == m_state.vmailboxes.end();
          // An update or delete needs an existing pair; 135 replaces the record in place and 136
          // removes it.
          if (!refused && code == 135) *it = item;
          if (!refused && code == 136) m_state.vmailboxes.erase(it);
        }
        return Status(p, refused);
      };
    }
    return h;
  }

  // Guards m_state between the server thread and With.
  std::mutex m_mutex;
  SiteState m_state;
  FakeAdminServer m_server;         // last: its thread uses the members above
};

}  // namespace fake_admin
