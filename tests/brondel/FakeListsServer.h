// FakeListsServer: a scripted administration server that keeps mailing lists and their members as the
// engine would and answers the console's list commands (30-33, 37, 40-42; code 0 gets an empty mailbox list)
// from that state. Titles (and "local@host" members) in `refuse` are refused with status 1; a title in `drop`
// closes the link in the middle of its command. Every request is recorded. Built on FakeAdminServer (one
// session, its own thread); the state is guarded by a mutex.
#pragma once
#include <sys/socket.h>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "DataItemStream.h"
#include "MailingListTables.h"
#include "SocketObject.h"
#include "brondel/FakeAdminServer.h"
#include "brondel/FakeSession.h"

namespace fake_admin {

// The lists, members and records shared by the list handlers. Tests seed it through the
// constructor and read it back through With.
struct ListsState {
  std::map<int32_t, SmartRef<MailingListItem>> lists;  // by token
  // Members are kept as "local@host" strings, so a sorted set gives the order that command 40
  // sends them in.
  std::map<int32_t, std::set<std::string>> members;    // "local@host" by token
  std::set<std::string> refuse, drop;
  // Each list command appends one entry here before its outcome is decided, so refused and dropped
  // requests are recorded too.
  std::vector<std::string> requests;  // "add news", "delete 3", "rename 3 x", "update 3", "member+ 3 a@b" ...
  // This is the token given to the next accepted add, and it advances only on success. On a fresh
  // state two accepted adds get 100 and 101, and a refused add in between uses no token.
  int32_t nextToken = 100;
};

// Inherits the shared socket, status word and hang-up helpers that the handlers use.
class FakeListsServer : protected FakeSession {
 public:
  // m_state is declared before m_server, so it is already built when Handlers() is called and the
  // server thread starts.
  explicit FakeListsServer(ListsState initial)
      : m_state(std::move(initial)), m_server(Handlers(), "secret", 0x300, 0x8000) {}

  std::string address() const { return m_server.address(); }
  std::vector<uint16_t> Join() { return m_server.Join(); }
  // Runs f with the mutex held, so the server thread cannot change the state meanwhile. The auto
  // return type yields a value, so a reference returned by f arrives as a copy.
  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return f(m_state);
  }

  // Builds a list record for seeding a ListsState; it does not insert the record anywhere.
  static SmartRef<MailingListItem> List(int32_t token, const char* title, const char* owner, int32_t flags,
                                        const char* subDoc = nullptr, const char* unsubDoc = nullptr) {
    SmartRef<MailingListItem> l(new MailingListItem());
    l->TITLE_TOKE = token;
    l->SetTitle(title);
    l->SetOwner(owner);
    l->TITLE_FLAG = flags;
    l->SetDocuments(subDoc, unsubDoc);
    return l;
  }

 private:
  // The title of a list (empty when there is none).
  std::string TitleOf(int32_t token) {
    auto it = m_state.lists.find(token);
    return it != m_state.lists.end() && it->second->TITLE_TEXT ? it->second->TITLE_TEXT : "";
  }
  // Exact, case-sensitive comparison over every list. Callers hold the mutex.
  bool TitleTaken(const std::string& title) {
    for (const auto& [token, list] : m_state.lists)
      if (list->TITLE_TEXT && title == list->TITLE_TEXT) return true;
    return false;
  }
  // token + member address; the member as "local@host".
  bool ReadMember(RawConnection& p, int32_t& token, std::string& member) {
    std::string local, host;
    if (Socket(p)->ReadInt32(token) < 0 || SocketReadMailAddress(Socket(p), local, host) < 0) return false;
    member = local + "@" + host;
    return true;
  }

  // Called while m_server is being constructed. The lambdas capture this and run later on the
  // server thread, one at a time.
  std::map<uint16_t, FakeAdminServer::Handler> Handlers() {
    std::map<uint16_t, FakeAdminServer::Handler> h;
    // The mailbox list (for the mailboxes pane of a whole console): always empty.
    h[0] = [this](RawConnection& p) {
      DataItemStream stream(Socket(p), DataItemStream::Engine);
      return stream.WriteItems(GenericDatabaseItemArray()) == 0;
    };
    // The array is built under the lock, so the console receives one consistent snapshot in token
    // order.
    h[30] = [this](RawConnection& p) {
      std::lock_guard<std::mutex> lock(m_mutex);
      GenericDatabaseItemArray list;
      for (const auto& [token, item] : m_state.lists) {
        item->AddRef();
        list.Append(item.Get());
      }
      DataItemStream stream(Socket(p), DataItemStream::Engine);
      return stream.WriteItems(list) == 0;
    };
    // The record is read before the lock is taken, so With is not blocked while the console is
    // still sending.
    h[31] = [this](RawConnection& p) {
      SmartRef<MailingListItem> item(new MailingListItem());
      DataItemStream stream(Socket(p), DataItemStream::Engine);
      if (stream.ReadItem(item.Get()) < 0) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      const std::string title = item->TITLE_TEXT ? item->TITLE_TEXT : "";
      m_state.requests.push_back("add " + title);
      // Refused when the title is empty, listed in refuse, or already used. Adding "news" while
      // "news" exists answers token -1 and then status 1.
      const bool refused = title.empty() || m_state.refuse.count(title) || TitleTaken(title);
      int32_t token = -1;
      if (!refused) {
        token = m_state.nextToken++;
        item->TITLE_TOKE = token;
        m_state.lists[token] = item;
      }
      // The token goes out before the status word, and Status flushes both.
      return Socket(p)->WriteInt32(token) == 0 && Status(p, refused);
    };
    // The drop check comes after recording, so a dropped delete still appears in requests.
    h[32] = [this](RawConnection& p) {
      int32_t token = 0;
      if (Socket(p)->ReadInt32(token) < 0) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      const std::string title = TitleOf(token);
      m_state.requests.push_back("delete " + title);
      if (m_state.drop.count(title)) return Hangup(p);
      // An unknown token gives an empty title, so the delete is refused.
      const bool refused = title.empty() || m_state.refuse.count(title);
      if (!refused) {
        m_state.lists.erase(token);
        m_state.members.erase(token);
      }
      return Status(p, refused);
    };
    // The new title is checked against every list, including the one being renamed, so renaming
    // "news" to "news" is refused.
    h[33] = [this](RawConnection& p) {
      int32_t token = 0;
      std::string title;
      if (Socket(p)->ReadInt32(token) < 0 || Socket(p)->ReadString(title) < 0) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      const std::string old = TitleOf(token);
      m_state.requests.push_back("rename " + old + " " + title);
      if (m_state.drop.count(old)) return Hangup(p);
      const bool refused = old.empty() || m_state.refuse.count(old) || TitleTaken(title);
      // The entry exists here because a non-empty old title means the token was found.
      if (!refused) m_state.lists[token]->SetTitle(title.c_str());
      return Status(p, refused);
    };
    // The token inside the received record chooses which list is replaced.
    h[37] = [this](RawConnection& p) {
      SmartRef<MailingListItem> item(new MailingListItem());
      DataItemStream stream(Socket(p), DataItemStream::Engine);
      if (stream.ReadItem(item.Get()) < 0) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      const std::string title = TitleOf(item->TITLE_TOKE);
      m_state.requests.push_back("update " + title);
      // Only an unknown token or a refused title is refused; the fields sent are not checked.
      const bool refused = title.empty() || m_state.refuse.count(title);
      if (!refused) {
        // The owner, flags and documents change; the title stays the server's.
        item->SetTitle(title.c_str());
        m_state.lists[item->TITLE_TOKE] = item;
      }
      return Status(p, refused);
    };
    // Uses operator[], so an unknown token gets an empty set and the answer is a count of 0 with
    // no addresses.
    h[40] = [this](RawConnection& p) {
      int32_t token = 0;
      if (Socket(p)->ReadInt32(token) < 0) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      const std::set<std::string>& members = m_state.members[token];
      if (Socket(p)->WriteUInt32(uint32_t(members.size())) < 0) return false;
      for (const std::string& m : members) {
        const size_t at = m.find('@');
        if (SocketWriteMailAddress(Socket(p), m.substr(0, at).c_str(), m.substr(at + 1).c_str()) < 0)
          return false;
      }
      return Socket(p)->Flush() >= 0;
    };
    // drop and refuse are matched against the member address here, not the list title.
    h[41] = [this](RawConnection& p) {
      int32_t token = 0;
      std::string member;
      if (!ReadMember(p, token, member)) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_state.requests.push_back("member+ " + TitleOf(token) + " " + member);
      if (m_state.drop.count(member)) return Hangup(p);
      // Refused for an unknown list, a refused address, or an address that is already a member.
      const bool refused =
          !m_state.lists.count(token) || m_state.refuse.count(member) || m_state.members[token].count(member);
      if (!refused) m_state.members[token].insert(member);
      return Status(p, refused);
    };
    // There is no list check; an address that is not a member is refused, and operator[] creates
    // an empty set for an unknown token.
    h[42] = [this](RawConnection& p) {
      int32_t token = 0;
      std::string member;
      if (!ReadMember(p, token, member)) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_state.requests.push_back("member- " + TitleOf(token) + " " + member);
      if (m_state.drop.count(member)) return Hangup(p);
      const bool refused = m_state.refuse.count(member) || !m_state.members[token].count(member);
      if (!refused) m_state.members[token].erase(member);
      return Status(p, refused);
    };
    return h;
  }

  // Guards m_state between the server thread and With.
  std::mutex m_mutex;
  ListsState m_state;
  FakeAdminServer m_server;         // last: its thread uses the members above
};

}  // namespace fake_admin
