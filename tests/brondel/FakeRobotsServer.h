// FakeRobotsServer: a scripted administration server that keeps POP3 robot accounts as the engine
// would (named by login and POP3 server) and answers the console's robot commands (50 to 55) from
// that state, and serves and records the settings record (71, 72). Login names in `refuse` are refused
// with status 1; a login name in `drop` closes the link in the middle of its command. Every robot
// request is recorded. Built on FakeAdminServer (one session, its own thread); the state is guarded by
// a mutex.
#pragma once
#include <sys/socket.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Brondel/client/ConsoleSettings.h"
#include "DataItemStream.h"
#include "SocketObject.h"
#include "brondel/FakeAdminServer.h"
#include "brondel/FakeSession.h"

namespace fake_admin {

struct RobotAccount {
  int32_t flag = 0;
  std::string fwdUser, fwdHost, password;
};

// One robot request as the console sent it.
struct RobotRequest {
  uint16_t code = 0;
  std::string user, host;
  std::string text;  // the password (51, 53) or the forward address "user@host" (51, 54)
  int32_t mask = 0, value = 0;
};

struct RobotsState {
  std::map<std::pair<std::string, std::string>, RobotAccount> accounts;  // by (login, host)
  std::set<std::string> refuse, drop;                                    // login names
  std::vector<RobotRequest> requests;
  // The settings served for 71; every record received with 72, and the status answered to it.
  std::unique_ptr<ConsoleSettings> settings;
  std::vector<std::unique_ptr<ConsoleSettings>> settingsReceived;
  uint16_t settingsStatus = 0;
};

// A settings record as it arrives from the console, without the receiving side's normalisation.
struct ReceivedSettings : ConsoleSettings {
  void AfterRead() override {}
};

class FakeRobotsServer : protected FakeSession {
 public:
  explicit FakeRobotsServer(RobotsState initial)
      : m_state(std::move(initial)), m_server(Handlers(), "secret", 0x300, 0x8000) {}

  std::string address() const { return m_server.address(); }
  std::vector<uint16_t> Join() { return m_server.Join(); }
  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return f(m_state);
  }

  static RobotAccount Robot(int32_t flag, const char* fwdUser, const char* fwdHost,
                            const char* password = "") {
    return RobotAccount{flag, fwdUser ? fwdUser : "", fwdHost ? fwdHost : "", password};
  }

 private:
  // Records the request; true when the link is to be dropped here.
  bool Record(const RobotRequest& r) {
    m_state.requests.push_back(r);
    return m_state.drop.count(r.user) > 0;
  }
  // The account the request names, or null when it is refused or unknown.
  RobotAccount* Target(const RobotRequest& r) {
    if (m_state.refuse.count(r.user)) return nullptr;
    auto it = m_state.accounts.find({r.user, r.host});
    return it == m_state.accounts.end() ? nullptr : &it->second;
  }

  std::map<uint16_t, FakeAdminServer::Handler> Handlers() {
    std::map<uint16_t, FakeAdminServer::Handler> h;
    h[50] = [this](RawConnection& p) {
      std::lock_guard<std::mutex> lock(m_mutex);
      SocketObject* s = Socket(p);
      if (s->WriteUInt32(uint32_t(m_state.accounts.size())) < 0) return false;
      for (const auto& [key, a] : m_state.accounts) {
        if (s->WriteInt32(a.flag) < 0 ||
            SocketWriteMailAddress(s, key.first.c_str(), key.second.c_str()) < 0 ||
            SocketWriteMailAddress(s, a.fwdUser.c_str(), a.fwdHost.c_str()) < 0) {
          return false;
        }
      }
      return s->Flush() >= 0;
    };
    h[51] = [this](RawConnection& p) {
      SocketObject* s = Socket(p);
      RobotRequest r;
      r.code = 51;
      std::string fwdUser, fwdHost, password;
      if (s->ReadInt32(r.value) < 0 || SocketReadMailAddress(s, fwdUser, fwdHost) < 0 ||
          SocketReadMailAddress(s, r.user, r.host) < 0 || s->ReadString(password) < 0) {
        return false;
      }
      r.text = password;
      std::lock_guard<std::mutex> lock(m_mutex);
      if (Record(r)) return Hangup(p);
      const bool refused = r.user.empty() || r.host.empty() || m_state.refuse.count(r.user) ||
                           m_state.accounts.count({r.user, r.host});
      if (!refused) m_state.accounts[{r.user, r.host}] = RobotAccount{r.value, fwdUser, fwdHost, password};
      return Status(p, refused);
    };
    h[52] = [this](RawConnection& p) {
      RobotRequest r;
      r.code = 52;
      if (SocketReadMailAddress(Socket(p), r.user, r.host) < 0) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      if (Record(r)) return Hangup(p);
      const bool refused = !Target(r);
      if (!refused) m_state.accounts.erase({r.user, r.host});
      return Status(p, refused);
    };
    h[53] = [this](RawConnection& p) {
      RobotRequest r;
      r.code = 53;
      if (SocketReadMailAddress(Socket(p), r.user, r.host) < 0 || Socket(p)->ReadString(r.text) < 0)
        return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      if (Record(r)) return Hangup(p);
      RobotAccount* a = Target(r);
      if (a) a->password = r.text;
      return Status(p, !a);
    };
    h[54] = [this](RawConnection& p) {
      RobotRequest r;
      r.code = 54;
      std::string fwdUser, fwdHost;
      if (SocketReadMailAddress(Socket(p), r.user, r.host) < 0 ||
          SocketReadMailAddress(Socket(p), fwdUser, fwdHost) < 0)
        return false;
      r.text = fwdUser.empty() ? std::string() : fwdUser + "@" + fwdHost;
      std::lock_guard<std::mutex> lock(m_mutex);
      if (Record(r)) return Hangup(p);
      RobotAccount* a = Target(r);
      if (a) {
        a->fwdUser = fwdUser;
        a->fwdHost = fwdHost;
      }
      return Status(p, !a);
    };
    h[55] = [this](RawConnection& p) {
      RobotRequest r;
      r.code = 55;
      if (SocketReadMailAddress(Socket(p), r.user, r.host) < 0 || Socket(p)->ReadInt32(r.mask) < 0 ||
          Socket(p)->ReadInt32(r.value) < 0) {
        return false;
      }
      std::lock_guard<std::mutex> lock(m_mutex);
      if (Record(r)) return Hangup(p);
      RobotAccount* a = Target(r);
      if (a) a->flag = (a->flag & ~r.mask) | (r.value & r.mask);
      return Status(p, !a);
    };
    h[71] = [this](RawConnection& p) {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_state.settings) return false;
      DataItemStream stream(Socket(p), DataItemStream::Engine);
      return stream.WriteItem(m_state.settings.get(), true) == 0;
    };
    h[72] = [this](RawConnection& p) {
      auto got = std::make_unique<ReceivedSettings>();
      DataItemStream stream(Socket(p), DataItemStream::Engine);
      if (stream.ReadItem(got.get()) != 0) return false;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_state.settingsReceived.push_back(std::move(got));
      return Status(p, m_state.settingsStatus != 0);
    };
    return h;
  }

  std::mutex m_mutex;
  RobotsState m_state;
  FakeAdminServer m_server;         // last: its thread uses the members above
};

}  // namespace fake_admin
