// EngineFixture: a server object for one test, on a fresh installation root and site mail folder,
// with a site key in the registry stand-in, the stored-data cipher keyed from the installation key
// file, the settings loaded from the site key, every table open and
// GlobalVirtualAgent set. No listener, sender or background thread runs. At the end the object is
// released (GlobalVirtualAgent emptied) before the folders go. QUORVEX_RUNTIME points below the
// temporary root meanwhile, so a test that starts the server keeps its mailslots there.
//
//   EngineFixture engine;                       // defaults: site "vhTest", domain "test.example"
//   engine.AddMailbox("alice", "secret");
//   engine.ChangeSettings([](VirtualAgentParameters& p) { p.PostMasterFlag = 1; });
//   VirtualAgent& agent = engine.Agent();      // also *GlobalVirtualAgent
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "MessageId.h"
#include "Ostrel/server/SiteServer.h"
#include "Ostrel/server/VirtualAgent.h"
#include "platform/registry/Registry.h"
#include "support/TempRoot.h"
#include "support/TempSite.h"

class EngineFixture {
 public:
  struct Options {
    std::string siteName = "vhTest";
    std::string domain = "test.example";
    // Called with the open site key after the fixture wrote its own values and before the settings
    // are loaded from it: write further settings here (for example "PostMasterUser").
    std::function<void(HKEY siteKey)> writeKey;
  };

  EngineFixture();
  explicit EngineFixture(Options options);
  ~EngineFixture();
  EngineFixture(const EngineFixture&) = delete;
  EngineFixture& operator=(const EngineFixture&) = delete;

  VirtualAgent& Agent() { return *m_agent; }
  VirtualAgent* operator->() { return m_agent.Get(); }
  HKEY SiteKey() const { return m_siteKey; }
  const std::string& SiteName() const { return m_options.siteName; }
  const std::string& Root() const { return m_root.path(); }
  // The site's mail folder, ending in '/'.
  std::string MailPath() const;

  // Changes the settings through SetParameters (so ApplySettings runs).
  void ChangeSettings(const std::function<void(VirtualAgentParameters&)>& change);
  // Adds an account; flags are the account flags (0x1 disabled, 0x2 forward, 0x4 forward and keep).
  // 0 or the account table's error.
  int AddMailbox(const char* name, const char* password, int32_t flags = 0, const char* fwdUser = nullptr,
                 const char* fwdHost = nullptr);
  // Writes a message file of `bytes` bytes and its archive record (reference count 1); the new id.
  MessageId StoreMessage(size_t bytes = 100);
  // Writes a value into the site key (REG_SZ / REG_DWORD); 0 or the registry error.
  static long WriteText(HKEY key, const char* name, const char* value);
  static long WriteNumber(HKEY key, const char* name, uint32_t value);

 private:
  Options m_options;
  TempRoot m_root;
  TempSite m_site;
  HKEY m_siteKey = nullptr;
  std::string m_savedRuntime;
  bool m_hadRuntime = false;
  SmartRef<VirtualAgent> m_agent;
};
