// FakeRasApi: a scripted remote-access layer for the dial-up tests. Dial answers the scripted
// results in turn (0 after the script), counts every call, and keeps the connections it "made" plus
// any foreign ones a test adds, so a test sees which were hung up.
#pragma once
#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ras/RasApi.h"

class FakeRasApi : public RasApi {
 public:
  struct Calls {
    int dials = 0, hangUps = 0, statusChecks = 0, enums = 0;
    std::vector<RasHandle> hungUp;
    std::vector<RasCredentials> credentials;
  };

  bool loaded = true;
  std::vector<std::string> entries{"provider"};
  std::deque<int> dialResults;  // scripted Dial results, in turn

  // A connection the site did not dial.
  void AddForeignConnection(RasHandle handle) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_connections.push_back({handle, "foreign"});
  }
  Calls calls() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_calls;
  }
  size_t connectionCount() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_connections.size();
  }

  bool IsLoaded() override { return loaded; }
  int EnumEntries(std::vector<std::string>& names) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    ++m_calls.enums;
    names = loaded ? entries : std::vector<std::string>();
    return loaded ? 0 : kNoPhonebook;
  }
  int EnumConnections(std::vector<RasConnection>& connections) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    connections = m_connections;
    return loaded ? 0 : kNoPhonebook;
  }
  int Dial(const std::string& entry, const RasCredentials& credentials, RasHandle* handle) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    ++m_calls.dials;
    m_calls.credentials.push_back(credentials);
    *handle = 0;
    int rc = 0;
    if (!dialResults.empty()) {
      rc = dialResults.front();
      dialResults.pop_front();
    }
    if (rc != 0) return rc;
    *handle = m_next++;
    m_connections.push_back({*handle, entry});
    return 0;
  }
  int HangUp(RasHandle handle) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    ++m_calls.hangUps;
    m_calls.hungUp.push_back(handle);
    auto it = std::find_if(m_connections.begin(), m_connections.end(), [&](auto& c) { return c.handle == handle; });
    if (it == m_connections.end()) return kInvalidHandle;
    m_connections.erase(it);
    return 0;
  }
  int GetConnectStatus(RasHandle handle, uint32_t* state) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    ++m_calls.statusChecks;
    auto it = std::find_if(m_connections.begin(), m_connections.end(), [&](auto& c) { return c.handle == handle; });
    *state = it == m_connections.end() ? kDisconnected : kConnected;
    return 0;
  }
  std::string ErrorText(int code) override { return "fake error " + std::to_string(code); }

 private:
  std::mutex m_mutex;
  Calls m_calls;
  std::vector<RasConnection> m_connections;
  RasHandle m_next = 100;
};
