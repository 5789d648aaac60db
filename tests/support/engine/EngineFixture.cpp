// EngineFixture: a server object on a temporary installation root (see EngineFixture.h).
#include "support/engine/EngineFixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "InstallationKeys.h"
#include "MainMsgBase.h"
#include "POBox.h"
#include "StoredCipher.h"
#include "UserBase.h"
#include "Ostrel/delivery/ConnectionClass.h"

namespace {
// Throws runtime_error naming the failed step, which ends the constructor there.
void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("EngineFixture: ") + what);
}
}  // namespace

EngineFixture::EngineFixture() : EngineFixture(Options()) {}

EngineFixture::EngineFixture(Options options) : m_options(std::move(options)) {
  // Monitor mailslots of a started server live below the temporary root.
  if (const char* runtime = std::getenv("QUORVEX_RUNTIME")) m_savedRuntime = runtime, m_hadRuntime = true;
  // mkdir's result is not checked, so an existing folder is used as it is.
  const std::string runtime = m_root.path() + "/run";
  ::mkdir(runtime.c_str(), 0700);
  ::setenv("QUORVEX_RUNTIME", runtime.c_str(), 1);
  const std::string keyPath = "SOFTWARE\\Quorvex3\\" + m_options.siteName;
  Require(RegCreateKey(HKEY_LOCAL_MACHINE, keyPath.c_str(), &m_siteKey, true) == 0, "site key");
  WriteText(m_siteKey, "DomainName", m_options.domain.c_str());
  WriteText(m_siteKey, "MAILPATH", MailPath().c_str());
  WriteText(m_siteKey, "PostMasterUser", "postmaster");
  WriteText(m_siteKey, "PostMasterHost", m_options.domain.c_str());
  // The test's hook runs after the defaults, so it can overwrite them, and before LoadSettings
  // reads the key.
  if (m_options.writeKey) m_options.writeKey(m_siteKey);

  // The stored-data cipher is keyed from the installation's key file, as the engine does at start.
  InstallationKeys keys;
  Require(LoadInstallationKeys(keys) == 0, "installation keys");
  StoredCipher::Init(keys.storedKeys);
  SetDefaultClassPolicies();
  m_agent = SmartRef<VirtualAgent>(new VirtualAgent());
  m_agent->SetSiteName(m_options.siteName);
  Require(m_agent->LoadSettings(m_siteKey) == 0, "settings");
  Require(m_agent->OpenDatabase() == 0, "tables");
  // The global is set only after every step has succeeded.
  GlobalVirtualAgent = m_agent;
}

EngineFixture::~EngineFixture() {
  // The global is cleared only when it still points at this fixture's agent, so an agent a test
  // installed itself is left in place.
  if (GlobalVirtualAgent.Get() == m_agent.Get()) GlobalVirtualAgent = SmartRef<VirtualAgent>();
  if (m_agent && m_agent->IsStarted()) m_agent->Stop();
  m_agent = SmartRef<VirtualAgent>();
  if (m_siteKey) RegCloseKey(m_siteKey);
  // The cipher is cleared after the agent is released, and the runtime variable is restored last.
  StoredCipher::Clear();
  if (m_hadRuntime)
    ::setenv("QUORVEX_RUNTIME", m_savedRuntime.c_str(), 1);
  else
    ::unsetenv("QUORVEX_RUNTIME");
}

std::string EngineFixture::MailPath() const { return m_site.path() + "/"; }

// Works on a copy of the current settings: change edits the copy and SetParameters installs it
// whole. The const_cast only serves CopyFrom's parameter.
void EngineFixture::ChangeSettings(const std::function<void(VirtualAgentParameters&)>& change) {
  VirtualAgentParameters copy;
  copy.CopyFrom(const_cast<VirtualAgentParameters*>(m_agent->Settings().get()));
  change(copy);
  m_agent->SetParameters(copy);
}

int EngineFixture::AddMailbox(const char* name, const char* password, int32_t flags, const char* fwdUser,
                              const char* fwdHost) {
  SmartRef<UserItem> item(new UserItem());
  item->SetName(name);
  item->SetPassword(password);
  // Forwarding is set only when fwdUser is given. The return value is AddAccount's result.
  if (fwdUser) item->SetForward(fwdUser, fwdHost);
  item->userFlag = flags;
  return m_agent->PostOffice().AddAccount(item.Get());
}

MessageId EngineFixture::StoreMessage(size_t bytes) {
  // seed is shared by every fixture in the process and grows with each call, so ids never repeat
  // within one run.
  static uint32_t seed = 1;
  MessageId id;
  id.Generate(seed++);
  // The message file is written before the archive record is added. A failed add throws and leaves
  // the file in place.
  TempSite::WriteMessage(id, bytes);
  SmartRef<MainMsgItem> item(new MainMsgItem());
  item->SetId(id);
  item->SetSender("sender", "remote.example");
  Require(m_agent->ArchiveTable().AddMessage(item.Get()) == 0, "archive record");
  return id;
}

long EngineFixture::WriteText(HKEY key, const char* name, const char* value) {
  // The length counts the terminating NUL, so "abc" is stored as 4 bytes.
  return RegSetValue(key, name, REG_SZ, value, uint32_t(std::strlen(value) + 1));
}

long EngineFixture::WriteNumber(HKEY key, const char* name, uint32_t value) {
  return RegSetValue(key, name, REG_DWORD, &value, sizeof value);
}
