// ControlRecord: the console's session with a connected site (see the header).
#include "Brondel/client/ControlRecord.h"

#include <cstring>
#include <utility>

#include "Brondel/client/ConsoleStrings.h"

// The feedback may be null; Fail, and the version-mismatch handler set up in AttachStub, then show
// nothing.
ControlRecord::ControlRecord(ConsoleFeedback* feedback) : m_feedback(feedback) {}

ControlRecord::~ControlRecord() = default;

void ControlRecord::Fail(int stringId) const {
  if (m_feedback) m_feedback->ShowError(stringId);
}

// Replacing m_stub destroys any previous client. The handler captures the feedback pointer held at
// this moment, so a later SetFeedback does not reach it. The returned pointer stays owned by the
// record and is null when stub is null.
ServerStub* ControlRecord::AttachStub(std::unique_ptr<ServerStub> stub) {
  m_stub = std::move(stub);
  if (m_stub) {
    ConsoleFeedback* feedback = m_feedback;
    m_stub->SetVersionMismatchHandler([feedback] {
      if (feedback) feedback->ShowError(kStrDifferentVersion, kStrRemoteServerError);
    });
  }
  return m_stub.get();
}

// The end-of-session code goes out before the client is freed. Clearing the loaded flags and
// caches makes the next session fetch everything anew. The snapshot members are left as they are.
void ControlRecord::Disconnect() {
  if (m_stub) {
    m_stub->EndSession();
    m_stub.reset();
  }
  m_settings.reset();
  m_dialupLoaded = m_headerRulesLoaded = m_filtersLoaded = false;
  m_dialupEntries.clear();
  m_dialupListed = 0;
  for (IPFilterList* list : {&m_pop3List, &m_classAList, &m_classBList, &m_classDList}) list->Reset();
  m_headerRules.clear();
}

// Without settings or a client this answers true with no message. A write failure and a non-zero
// server status are both reported as the same "cannot modify" error.
bool ControlRecord::SaveSettings() {
  if (!m_settings || !m_stub) return true;
  m_settings->Normalise();
  ScopedWait wait(m_feedback);
  if (m_stub->SetServerSettings(*m_settings) < 0 || m_stub->LastStatus() != 0) {
    Fail(kStrCannotModifySettings);
    return true;
  }
  return false;
}

// A cached record is kept unless reload is set. Dropping it first makes the fetch below run.
bool ControlRecord::LoadSettings(bool reload) {
  if (reload) m_settings.reset();
  if (m_settings) return false;
  // The new record stays held even when the fetch fails; the lost connection then fails every
  // later exchange until the administrator connects again, which starts from a fresh record.
  m_settings = std::make_unique<ConsoleSettings>();
  ScopedWait wait(m_feedback);
  if (!m_stub || m_stub->GetServerSettings(*m_settings) < 0) {
    Fail(kStrCannotDownload);
    return true;
  }
  return false;
}

// There is no loaded flag: each call fetches again. The list is cleared first, so a failure leaves
// it empty.
bool ControlRecord::LoadBlocklistServices() {
  m_blocklistServices.clear();
  ScopedWait wait(m_feedback);
  if (!m_stub || m_stub->ListBlocklistServices(m_blocklistServices) < 0) {
    Fail(kStrCannotDownload);
    return true;
  }
  return false;
}

// The flag is set only after the IP lists arrived, so a failed call is retried by the next one.
bool ControlRecord::LoadFilters() {
  if (m_filtersLoaded) return false;
  ScopedWait wait(m_feedback);
  if (!m_stub || m_stub->GetIPFilterLists(m_pop3List, m_classAList, m_classBList, m_classDList) < 0) {
    Fail(kStrCannotDownload);
    return true;
  }
  m_stub->GetClassifiedDomains(m_domains);
  m_filtersLoaded = true;
  return false;
}

bool ControlRecord::SaveFilters() {
  m_filtersLoaded = true;
  ScopedWait wait(m_feedback);
  // The IP lists first; the classified domains only when the server took them.
  if (!m_stub || m_stub->SetIPFilterLists(m_pop3List, m_classAList, m_classBList, m_classDList) < 0 ||
      m_stub->LastStatus() != 0) {
    Fail(kStrCannotModifySettings);
    return true;
  }
  // Reached only after the IP lists were accepted with status 0.
  if (m_stub->SetClassifiedDomains(m_domains) < 0 || m_stub->LastStatus() != 0) {
    Fail(kStrCannotModifySettings);
    return true;
  }
  return false;
}

void ControlRecord::ReplaceSettings(std::unique_ptr<ConsoleSettings> settings) {
  m_settings = std::move(settings);
}

// No message is shown here on failure; the caller reports it. The flag stays false, so the next
// call asks the server again.
bool ControlRecord::LoadDialupEntries() {
  if (m_dialupLoaded) return false;
  if (!m_stub) return true;
  ScopedWait wait(m_feedback);
  if (m_stub->ListDialupEntries(m_dialupListed, m_dialupEntries) < 0) return true;
  m_dialupLoaded = true;
  return false;
}

void ControlRecord::AdoptDialupEntries(int32_t listed, std::vector<std::string> entries) {
  m_dialupListed = listed;
  m_dialupEntries = std::move(entries);
  m_dialupLoaded = true;
}

bool ControlRecord::LoadHeaderRules() {
  if (m_headerRulesLoaded) return false;
  // Without a client nothing can be fetched: that is a failure, not an empty rule list.
  if (!m_stub) return true;
  // Cleared so that rules from an earlier fetch are not mixed with the new answer.
  m_headerRules.clear();
  ScopedWait wait(m_feedback);
  if (m_stub->GetHeaderRules(m_headerRules) < 0) return true;
  m_headerRulesLoaded = true;
  return false;
}

// The cache is updated only after the server accepted the rules with status 0, so it follows what
// the site holds.
bool ControlRecord::SaveHeaderRules(const std::vector<AdminHeaderRule>& rules) {
  if (!m_stub) return true;
  ScopedWait wait(m_feedback);
  if (m_stub->SetHeaderRules(rules) < 0 || m_stub->LastStatus() != 0) return true;
  m_headerRules = rules;
  m_headerRulesLoaded = true;
  return false;
}

// TrustDomains[0] counts 16-bit words, and the policies follow that count word. For classIndex 1:
// end = 32, which needs words * 2 >= 32, so at least 16 words; the result is the base + 2 + 16.
uint8_t* ControlRecord::ClassPolicy(int classIndex) {
  if (!m_settings || !m_settings->TrustDomains || classIndex < 0 || classIndex >= kClassCount) {
    return nullptr;
  }
  const size_t words = m_settings->TrustDomains[0];
  const size_t end = kClassPolicySize * size_t(classIndex + 1);
  if (words * sizeof(uint16_t) < end) return nullptr;
  return reinterpret_cast<uint8_t*>(m_settings->TrustDomains) + sizeof(uint16_t) +
         kClassPolicySize * size_t(classIndex);
}

// The domains are always copied; the settings only when a record is loaded. RestoreSnapshot
// applies the same rule in reverse.
void ControlRecord::TakeSnapshot() {
  m_snapshotDomains.CopyFrom(m_domains);
  if (m_settings) m_snapshotSettings.CopyFrom(m_settings.get());
}

void ControlRecord::RestoreSnapshot() {
  m_domains.CopyFrom(m_snapshotDomains);
  if (m_settings) m_settings->CopyFrom(&m_snapshotSettings);
}
