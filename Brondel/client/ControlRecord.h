// ControlRecord: the console's one session with a connected site. It owns the administration client
// (ServerStub) and caches what the settings dialogs edit: the settings record, the four IP filter
// lists, the classified domains, the header rules, the dial-up entry names and the blocklist service
// names. Each cache is fetched the first time a dialog needs it in the session and sent back when a
// dialog is confirmed. Load and save operations answer false when they succeeded and true when they
// failed; failures are shown through the ConsoleFeedback by their string id. User-interface thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Brondel/client/ConsoleFeedback.h"
#include "Brondel/client/ConsoleSettings.h"
#include "Brondel/client/ServerStub.h"
#include "DomainNameArchive.h"
#include "Ostrel/shared/IPFilterList.h"
#include "SmartPointer.h"

class ControlRecord : public SmartPointer {
 public:
  static constexpr int kClassCount = 4;
  static constexpr size_t kClassPolicySize = 16;

  explicit ControlRecord(ConsoleFeedback* feedback = nullptr);
  ~ControlRecord() override;

  void SetFeedback(ConsoleFeedback* feedback) { m_feedback = feedback; }
  ConsoleFeedback* Feedback() const { return m_feedback; }

  // Takes a new client for a connection attempt (the previous one must have been disconnected). A
  // version mismatch at its login is shown as the "Remote server error" message box.
  ServerStub* AttachStub(std::unique_ptr<ServerStub> stub);
  ServerStub* Stub() const { return m_stub.get(); }
  // Connected while a client is held, even when a failed exchange has since freed its socket.
  bool IsConnected() const { return m_stub != nullptr; }

  // Ends the session (end-of-session code when a client is held) and forgets every cache.
  virtual void Disconnect();
  virtual bool SaveSettings();
  virtual bool LoadSettings(bool reload = false);
  virtual bool LoadBlocklistServices();
  virtual bool LoadFilters();
  virtual bool SaveFilters();
  // Adopts the record as the live settings.
  virtual void ReplaceSettings(std::unique_ptr<ConsoleSettings> settings);
  virtual bool LoadDialupEntries();
  virtual bool LoadHeaderRules();
  virtual bool SaveHeaderRules(const std::vector<AdminHeaderRule>& rules);
  // The 16-byte policy of connection class 0 to 3 inside the live settings' TrustDomains value
  // (behind its 16-bit count); null without settings, for another index, or when the value is short.
  virtual uint8_t* ClassPolicy(int classIndex);
  virtual void TakeSnapshot();
  virtual void RestoreSnapshot();

  ConsoleSettings* Settings() const { return m_settings.get(); }
  IPFilterList& Pop3List() { return m_pop3List; }
  IPFilterList& ClassAList() { return m_classAList; }
  IPFilterList& ClassBList() { return m_classBList; }
  IPFilterList& ClassDList() { return m_classDList; }
  DomainNameArchive& ClassifiedDomains() { return m_domains; }
  const std::vector<AdminHeaderRule>& HeaderRules() const { return m_headerRules; }
  const std::vector<std::string>& DialupEntries() const { return m_dialupEntries; }
  int32_t DialupEntriesListed() const { return m_dialupListed; }
  // In the server's order: index + 1 is the value of the setting RBLType.
  const std::vector<std::string>& BlocklistServices() const { return m_blocklistServices; }
  bool FiltersLoaded() const { return m_filtersLoaded; }

 protected:
  // Takes a phone-book listing as LoadDialupEntries takes the engine's (for a record that is filled
  // without a server, as the console's gallery fills one).
  void AdoptDialupEntries(int32_t listed, std::vector<std::string> entries);

 private:
  void Fail(int stringId) const;

  ConsoleFeedback* m_feedback;
  DomainNameArchive m_snapshotDomains;
  ConsoleSettings m_snapshotSettings;
  bool m_dialupLoaded = false;
  bool m_headerRulesLoaded = false;
  std::unique_ptr<ServerStub> m_stub;
  std::unique_ptr<ConsoleSettings> m_settings;
  IPFilterList m_pop3List;
  IPFilterList m_classAList;
  IPFilterList m_classBList;
  IPFilterList m_classDList;
  DomainNameArchive m_domains;
  std::vector<AdminHeaderRule> m_headerRules;
  std::vector<std::string> m_dialupEntries;
  int32_t m_dialupListed = 0;
  std::vector<std::string> m_blocklistServices;
  bool m_filtersLoaded = false;
};
