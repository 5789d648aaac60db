// VirtualAgent's settings (see VirtualAgent.h): the published settings snapshot, its load from and
// save to the site key with the IP filter lists and the two list files of the DB folder, the
// corrections the running site makes to a record, and the administration changes, each saved
// first and in force only once saved.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "NameResolve.h"
#include "SiteFolders.h"
#include "SystemInfo.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "Ostrel/delivery/ConnectionClass.h"
#include "Ostrel/delivery/MailHeaderRules.h"
#include "Ostrel/server/VirtualAgentServices.h"
#include "Ostrel/shared/RegistryItemStream.h"

// ---- settings ----

ReaderWriterSync& VirtualAgent::SettingsLock() { return m_settingsLock; }

std::shared_ptr<const VirtualAgentParameters> VirtualAgent::Settings() const {
  std::lock_guard<std::mutex> hold(m_settingsMutex);
  return m_settings;
}

void VirtualAgent::Publish(std::shared_ptr<VirtualAgentParameters> settings) {
  std::lock_guard<std::mutex> hold(m_settingsMutex);
  m_settings = std::move(settings);
}

void VirtualAgent::UpdateSettings(const std::function<void(VirtualAgentParameters&)>& change) {
  AutoWriteLock hold(m_settingsLock);
  auto copy = SettingsCopy();
  change(*copy);
  Publish(std::move(copy));
}

void VirtualAgent::SetDefaults() {
  UpdateSettings([](VirtualAgentParameters& p) {
    p.SetDefaults();
    p.SystemFlags = int32_t(kSysFlagsDefault);
    ReplaceWithDup(&p.LoginDomain, LocalComputerName);
    ReplaceWithDup(&p.AvailLoginDomain, LocalComputerName);
    ReplaceWithDup(&p.RemoveAttachmentFilter, "*.exe;*.pif;*.bat;*.dll;*.cmd;*.scr");
    ReplaceWithDup(&p.ScanVirusFilter, "*.exe;*.pif;*.bat;*.dll;*.cmd;*.zip;*.rar;*.scr");
  });
  IPFilterList classA;
  const uint32_t ranges[4][2] = {
      {0x0A000000u, 0x0AFFFFFFu}, {0x7F000000u, 0x7FFFFFFFu}, {0xAC100000u, 0xAC1FFFFFu}, {0xC0A80000u, 0xC0A8FFFFu}};
  for (const auto& r : ranges) {
    IPRange range;
    range.Set(r[0], r[1]);
    classA.Add(range);
  }
  m_classAFilter.Assign(classA);
}

namespace {

// The four IP filter lists in the site key, in their order on the administration link.
constexpr const char* kFilterListNames[4] = {"POP3Filter", "ClassAFilter", "ClassBFilter", "ClassDFilter"};

// Says, in the trace and the system log, that a stored value is not used and why.
void ReportUnreadValue(HKEY siteKey, const std::string& name, const std::string& why) {
  const std::string text = "Site value " + name + " of " + RegKeyPath(siteKey) + " " + why +
                           ": it is not used (the site runs with the setting's default) and stays as stored "
                           "until the setting is changed";
  TraceAndWarn(TRACE_ERROR, text);
}

// Why a site whose administration password value is not read does not start.
std::string PasswordRefusal(HKEY siteKey, const RegistryItemStream::UnreadValue& value) {
  return "Site value " + value.name + " of " + RegKeyPath(siteKey) + " " + value.why +
         ": without its administration password a site would let the first login from this machine set a new "
         "one, so it does not start (restore the installation's key file; to start the site without a password, "
         "remove the value)";
}

// The values a default in place of which could open the site, with what each decides: one that is
// stored but cannot be read as its type and form refuses the start (the administration password has
// its own refusal).
struct GuardedValue {
  const char* name;
  const char* decides;
};
constexpr GuardedValue kGuardedValues[] = {
    {"DomainName", "the site's own domain (with a default, mail for it would be relayed)"},
    {"TrustDomains", "what each connection class may do (relay among it)"},
    {"POP3Filter", "which peers may use POP3"},
    {"POP3FilterExclude", "whether POP3Filter lists the peers let in or those kept out"},
    {"ClassAFilter", "which peers are of the intranet class, which may relay"},
    {"ClassAFilterExclude", "whether ClassAFilter lists the peers in the class or those out of it"},
    {"ClassBFilter", "which peers are of the trusted class"},
    {"ClassBFilterExclude", "whether ClassBFilter lists the peers in the class or those out of it"},
    {"ClassDFilter", "which peers are of the restricted class"},
    {"ClassDFilterExclude", "whether ClassDFilter lists the peers in the class or those out of it"},
};

const GuardedValue* Guarded(const std::string& name) {
  for (const GuardedValue& g : kGuardedValues)
    if (strcasecmp(g.name, name.c_str()) == 0) return &g;
  return nullptr;
}

std::string GuardedRefusal(HKEY siteKey, const GuardedValue& value, const std::string& why) {
  return "Site value " + std::string(value.name) + " of " + RegKeyPath(siteKey) + " " + why + ": it decides " +
         value.decides + ", so the site does not start (store the value again in its own type and form)";
}

// Why a stored value of the right type has not the form its setting needs; empty when it has.
std::string FormFault(HKEY siteKey, const char* name) {
  std::vector<uint8_t> data;
  std::string why;
  if (strcasecmp(name, "DomainName") == 0) {
    if (SystemInfo::RegReadTyped(siteKey, name, REG_SZ, data, &why) != 0) return std::string();
    for (uint8_t c : data) {
      if (c == 0) break;
      if (c > ' ') return std::string();
    }
    return "is empty";
  }
  if (strcasecmp(name, "TrustDomains") == 0) {
    if (SystemInfo::RegReadTyped(siteKey, name, REG_BINARY, data, &why) != 0 || data.size() < 2)
      return std::string();  // a value too short is one the read refuses
    const size_t count = size_t(data[0]) | size_t(data[1]) << 8;
    if (count == 0 || count == kTrustDomainsValues) return std::string();  // none: the defaults
    return "holds " + std::to_string(count) + " values, not the " + std::to_string(kTrustDomainsValues) +
           " of the four class policies";
  }
  return std::string();
}

// Every setting of params but the administration password, which p keeps.
void TakeParameters(VirtualAgentParameters& p, const VirtualAgentParameters& params) {
  SmartBlock keepPassword;
  keepPassword.Assign(p.BrondelAdminPassword.Data<void>(), p.BrondelAdminPassword.Length());
  p.CopyFrom(const_cast<VirtualAgentParameters*>(&params));
  p.BrondelAdminPassword.Assign(keepPassword.Data<void>(), keepPassword.Length());
}

}  // namespace

// What the running site corrects in a settings record: a Windows logon domain other than the
// machine's domain becomes the computer name; a record without the four connection-class policies
// gets those in force; secret copies to a mailbox that does not exist are switched off.
struct VirtualAgent::SettingsCorrections {
  bool resetLogin = false;
  bool fillTrust = false;
  std::vector<uint16_t> policies;  // with fillTrust
  bool dropSecretCC = false;

  bool Any() const { return resetLogin || fillTrust || dropSecretCC; }
  void ApplyTo(VirtualAgentParameters& p) const {
    if (resetLogin) ReplaceWithDup(&p.LoginDomain, LocalComputerName);
    if (fillTrust) {
      std::free(p.TrustDomains);
      p.TrustDomains = static_cast<uint16_t*>(std::malloc((policies.size() + 1) * sizeof(uint16_t)));
      if (p.TrustDomains) {
        p.TrustDomains[0] = static_cast<uint16_t>(policies.size());
        std::memcpy(p.TrustDomains + 1, policies.data(), policies.size() * sizeof(uint16_t));
      }
    }
    if (dropSecretCC) {
      p.SystemFlags = int32_t(uint32_t(p.SystemFlags) & ~kSysFlagSecretCopy);
      std::free(p.SecretCCmailbox);
      p.SecretCCmailbox = nullptr;
    }
  }
};

namespace {
// The Windows logon domain: the machine's domain when the setting names it, else the computer.
bool UsesWindowsDomain(const VirtualAgentParameters& p) {
  return LocalDomainName[0] && p.LoginDomain && strcasecmp(p.LoginDomain, LocalComputerName) != 0 &&
         strcasecmp(p.LoginDomain, LocalDomainName) == 0;
}
}  // namespace

VirtualAgent::SettingsCorrections VirtualAgent::CorrectionsFor(const VirtualAgentParameters& p) {
  SettingsCorrections fix;
  fix.resetLogin = !UsesWindowsDomain(p) && (!p.LoginDomain || std::strcmp(p.LoginDomain, LocalComputerName) != 0);
  fix.fillTrust = !p.TrustDomains || p.TrustDomains[0] != kTrustDomainsValues;
  if (fix.fillTrust) fix.policies = ClassPolicies.TrustDomains();
  // Secret carbon copies need an existing mailbox.
  if (IsDatabaseOpen() && (uint32_t(p.SystemFlags) & kSysFlagSecretCopy)) {
    fix.dropSecretCC = IsBlank(p.SecretCCmailbox) ||
                       m_services->postOffice.ResolveUser(p.SecretCCmailbox, nullptr, nullptr) != 0;
  }
  return fix;
}

int VirtualAgent::LoadSettings(HKEY siteKey, std::string* refused) {
  int result = 0;
  std::vector<RegistryItemStream::UnreadValue> unread;
  {
    AutoWriteLock hold(m_settingsLock);
    auto copy = SettingsCopy();
    RegistryItemStream stream;
    stream.SetKey(siteKey);
    if (stream.ReadItem(copy.get(), &unread) != 0) result = -1;
    Publish(std::move(copy));
  }
  IPFilterList* lists[4] = {&m_pop3Filter, &m_classAFilter, &m_classBFilter, &m_classDFilter};
  std::vector<std::pair<std::string, std::string>> unreadLists;
  std::set<std::string> heldLists;
  for (size_t i = 0; i < 4; ++i) {
    const size_t before = unreadLists.size();
    const int rc = lists[i]->Load(siteKey, kFilterListNames[i], &unreadLists);
    // A list not read keeps both its values as stored; else the one value not read.
    if (rc < 0) {
      heldLists.insert(kFilterListNames[i]);
      heldLists.insert(IPFilterList::ExcludeValueName(kFilterListNames[i]));
    }
    for (size_t k = before; k < unreadLists.size(); ++k) heldLists.insert(unreadLists[k].first);
  }
  // The settings in force (the trace log among them) before the list files are read, so that what
  // their reading finds is traced. A list file that is missing (a new site) or unreadable leaves its
  // list as it was.
  ApplySettings();
  LoadClassifiedDomains();
  LoadHeaderRules();

  // The values not read, now that the trace runs as the settings say: held, and reported.
  if (!unread.empty() || !unreadLists.empty()) result = -1;
  {
    std::lock_guard<std::mutex> hold(m_heldMutex);
    m_held = HeldValues{};
    m_held.asRun = Settings();
    for (const auto& value : unread) m_held.fields.insert(value.field);
    std::vector<RegValueWrite> forms;
    for (size_t i = 0; i < 4; ++i) lists[i]->RegistryValues(kFilterListNames[i], forms);
    for (RegValueWrite& form : forms)
      if (heldLists.count(form.name)) m_held.listValues[form.name] = std::move(form.data);
  }
  // A value that guards the site is not run with a default: its refusal says so instead.
  for (const auto& value : unread)
    if (value.field != VirtualAgentParameters::kBrondelAdminPasswordField && !Guarded(value.name))
      ReportUnreadValue(siteKey, value.name, value.why);
  for (const auto& [name, why] : unreadLists)
    if (!Guarded(name)) ReportUnreadValue(siteKey, name, why);
  const std::string refusal = SecuritySettingsRefusal(siteKey);
  if (!refusal.empty()) result = -1;
  if (refused) *refused = refusal;
  return result;
}

std::string VirtualAgent::SecuritySettingsRefusal(HKEY siteKey) {
  std::string refusal;
  auto add = [&refusal](const std::string& text) { refusal += (refusal.empty() ? "" : "; ") + text; };
  SmartRef<VirtualAgentParameters> record(new VirtualAgentParameters());
  RegistryItemStream stream;
  stream.SetKey(siteKey);
  std::vector<RegistryItemStream::UnreadValue> unread;
  stream.ReadItem(record.Get(), &unread);
  for (const auto& value : unread) {
    if (value.field == VirtualAgentParameters::kBrondelAdminPasswordField)
      add(PasswordRefusal(siteKey, value));
    else if (const GuardedValue* guarded = Guarded(value.name))
      add(GuardedRefusal(siteKey, *guarded, value.why));
  }
  for (const GuardedValue& guarded : kGuardedValues)
    if (const std::string why = FormFault(siteKey, guarded.name); !why.empty()) add(GuardedRefusal(siteKey, guarded, why));
  std::vector<std::pair<std::string, std::string>> unreadLists;
  for (const char* name : kFilterListNames) {
    IPFilterList list;
    list.Load(siteKey, name, &unreadLists);
  }
  for (const auto& [name, why] : unreadLists)
    if (const GuardedValue* guarded = Guarded(name)) add(GuardedRefusal(siteKey, *guarded, why));
  return refusal;
}

int VirtualAgent::SaveSettings(HKEY siteKey) {
  int result = 0;
  auto keep = [&result](int rc) {
    if (rc != 0 && result == 0) result = rc;
  };
  {
    AutoReadLock hold(m_settingsLock);
    auto settings = Settings();
    keep(SaveSettingsRecord(siteKey, const_cast<VirtualAgentParameters&>(*settings)));
  }
  keep(static_cast<int>(SaveFilterLists(siteKey, {&m_pop3Filter, &m_classAFilter, &m_classBFilter, &m_classDFilter})));
  // A list file the load could not read stays as it is: this save changes no list.
  keep(m_services->listFiles.SaveClassifiedDomains(DBFolder, m_classifiedDomains, false));
  keep(m_services->listFiles.SaveHeaderRules(DBFolder, m_services->content->HeaderRules().Rules(), false));
  return result;
}

std::shared_ptr<VirtualAgentParameters> VirtualAgent::SettingsCopy() const {
  auto copy = std::make_shared<VirtualAgentParameters>();
  copy->CopyFrom(const_cast<VirtualAgentParameters*>(Settings().get()));
  return copy;
}

int VirtualAgent::SaveSettingsRecord(HKEY siteKey, VirtualAgentParameters& settings) {
  RegistryItemStream stream;
  stream.SetKey(siteKey);
  std::lock_guard<std::mutex> hold(m_heldMutex);
  // A value the load could not read stays as stored while its setting is as it ran.
  std::vector<int> rewritten;
  const int rc = stream.WriteItem(&settings, [this, &rewritten](int field, const ItemFieldDesc& d) {
    if (!m_held.fields.count(field) || !m_held.asRun) return false;
    ItemFieldDesc asRun;
    auto* record = const_cast<VirtualAgentParameters*>(m_held.asRun.get());
    if (record->DescribeField(field, asRun) && RegistryItemStream::SameValue(d, asRun)) return true;
    rewritten.push_back(field);
    return false;
  });
  if (rc == RegistryItemStream::kKeyMismatch) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot save the settings in %s: %s", RegKeyPath(siteKey).c_str(),
             stream.KeyError().c_str());
    WriteEventLog(false, ("Quorvex settings not saved: " + stream.KeyError()).c_str());
  } else if (rc == RegistryItemStream::kKeyUnavailable)
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot save the settings in %s: %s, so the enciphered settings cannot be "
             "written; nothing was saved", RegKeyPath(siteKey).c_str(), stream.KeyError().c_str());
  else if (rc != 0)
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot save the settings in %s (%s)", RegKeyPath(siteKey).c_str(),
             RegErrorText(rc));
  else
    for (int field : rewritten) m_held.fields.erase(field);
  return rc;
}

long VirtualAgent::SaveFilterLists(HKEY siteKey, const IPFilterList* const (&lists)[4]) {
  std::vector<RegValueWrite> values;
  for (size_t i = 0; i < 4; ++i) lists[i]->RegistryValues(kFilterListNames[i], values);
  std::lock_guard<std::mutex> hold(m_heldMutex);
  // A value the load could not read stays as stored while its list is as it ran.
  std::vector<std::string> rewritten;
  std::erase_if(values, [this, &rewritten](const RegValueWrite& value) {
    const auto held = m_held.listValues.find(value.name);
    if (held == m_held.listValues.end()) return false;
    if (held->second == value.data) return true;
    rewritten.push_back(value.name);
    return false;
  });
  const long rc = values.empty() ? REG_OK : RegSetValues(siteKey, values);
  if (rc != REG_OK)
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot save the IP filter lists in %s (%s)", RegKeyPath(siteKey).c_str(),
             RegErrorText(rc));
  else
    for (const std::string& name : rewritten) m_held.listValues.erase(name);
  return rc;
}

void VirtualAgent::SetParameters(const VirtualAgentParameters& params) {
  UpdateSettings([&params](VirtualAgentParameters& p) { TakeParameters(p, params); });
  ApplySettings();
}

void VirtualAgent::SetAdminPassword(const char* storedForm) {
  UpdateSettings([storedForm](VirtualAgentParameters& p) {
    if (storedForm)
      p.BrondelAdminPassword.Assign(storedForm, std::strlen(storedForm));
    else
      p.BrondelAdminPassword.Clear();
  });
}

void VirtualAgent::SetAdminPassword(const uint8_t* digest, size_t length) {
  UpdateSettings([digest, length](VirtualAgentParameters& p) {
    if (digest && length)
      p.BrondelAdminPassword.Assign(digest, length);
    else
      p.BrondelAdminPassword.Clear();
  });
}

// ---- administration changes: saved first, then in force ----

int VirtualAgent::ChangeParameters(HKEY siteKey, const VirtualAgentParameters& params) {
  std::lock_guard<std::mutex> change(m_changeMutex);
  // A blank DomainName arrives as the record's default "localhost": a site serving its own domain
  // would take that domain for a remote one from then on (its mail relayed or refused). Such a
  // change is refused, as a blank stored value refuses the start.
  {
    const char* running = Settings()->DomainName;
    if (params.DomainName && strcasecmp(params.DomainName, "localhost") == 0 && !IsBlank(running) &&
        strcasecmp(running, "localhost") != 0) {
      TraceLog(TRACE_CORE, TRACE_ERROR,
               "Administration: the site's domain %s is not changed to \"localhost\" (a blank DomainName); "
               "nothing was changed", running);
      return -1;
    }
  }
  auto settings = SettingsCopy();
  TakeParameters(*settings, params);
  CorrectionsFor(*settings).ApplyTo(*settings);
  if (const int rc = SaveSettingsRecord(siteKey, *settings); rc != 0) return rc;
  {
    AutoWriteLock hold(m_settingsLock);
    Publish(std::move(settings));
  }
  ApplySettings();
  return 0;
}

int VirtualAgent::ChangeAdminPassword(HKEY siteKey, const uint8_t* digest, size_t length) {
  std::lock_guard<std::mutex> change(m_changeMutex);
  auto settings = SettingsCopy();
  if (digest && length)
    settings->BrondelAdminPassword.Assign(digest, length);
  else
    settings->BrondelAdminPassword.Clear();
  if (const int rc = SaveSettingsRecord(siteKey, *settings); rc != 0) return rc;
  AutoWriteLock hold(m_settingsLock);
  Publish(std::move(settings));
  return 0;
}

int VirtualAgent::ChangeIPFilterLists(HKEY siteKey, const IPFilterList (&lists)[4]) {
  std::lock_guard<std::mutex> change(m_changeMutex);
  if (const long rc = SaveFilterLists(siteKey, {&lists[0], &lists[1], &lists[2], &lists[3]}); rc != REG_OK)
    return static_cast<int>(rc);
  IPFilterList* live[4] = {&m_pop3Filter, &m_classAFilter, &m_classBFilter, &m_classDFilter};
  for (size_t i = 0; i < 4; ++i) live[i]->Assign(lists[i]);
  ApplySettings();
  return 0;
}

int VirtualAgent::ChangeClassifiedDomains(DomainNameArchive& archive) {
  std::lock_guard<std::mutex> change(m_changeMutex);
  if (m_services->listFiles.SaveClassifiedDomains(DBFolder, archive) != 0) return -1;
  AutoWriteLock hold(m_classifiedDomains);
  m_classifiedDomains.CopyFrom(archive);
  return 0;
}

int VirtualAgent::ChangeHeaderRules(const std::vector<HeaderRule>& rules) {
  std::lock_guard<std::mutex> change(m_changeMutex);
  if (m_services->listFiles.SaveHeaderRules(DBFolder, rules) != 0) return -1;
  // The checks running keep the list they started with; the next ones read the new list.
  return m_services->content->HeaderRules().Replace(rules);
}

void VirtualAgent::ApplySettings() {
  Services& s = *m_services;
  // The running site's corrections first, so that everything below works with the record as it runs.
  if (const SettingsCorrections fix = CorrectionsFor(*Settings()); fix.Any())
    UpdateSettings([&fix](VirtualAgentParameters& p) { fix.ApplyTo(p); });
  auto settings = Settings();
  // Process-wide parts first (trace file and masks, default socket time-out), so that what follows
  // is traced as the new settings say.
  settings->ApplyToProcess();
  {
    // Values the running parts take over as they are: blocklists, upstream server, host name, the
    // bounds of parallel robot and delivery sessions, attachment patterns.
    AutoReadLock hold(m_settingsLock);
    m_blocklists.Select(uint32_t(settings->RBLType));
    s.dialup->SetOutgoingServer(settings->OutgoingSMTP, settings->OutgoingSMTPPort);
    SetLocalHostName(settings->DomainName);
    int32_t parallel = settings->IssueRate * 80 / 1000;
    if (parallel < 1) parallel = 1;
    s.robot->SetMaxSessions(parallel);
    s.sender->SetMaximum(SMTPSender::BoundFor(settings->IssueRate));
    s.content->SetRemovePatterns(settings->RemoveAttachmentFilter);
    s.content->SetScanPatterns(settings->ScanVirusFilter);
  }
  // Admission lists and session maximum of the listeners (also kept for listeners made later).
  s.site->SetSMTPAccessList(m_smtpAcceptFilter);
  s.site->SetPOP3AccessList(m_pop3Filter);
  s.site->SetMaxConnections(uint32_t(settings->ServerMaxConnections));
  // Connection-class policies from the setting (which the corrections filled when it held none).
  if (settings->TrustDomains)
    ClassPolicies.LoadTrustDomains(
        std::vector<uint16_t>(settings->TrustDomains + 1, settings->TrustDomains + 1 + settings->TrustDomains[0]));
  // The logon domain is handed to the post office before the site runs; its links are not swapped
  // while sessions use them.
  if (!IsStarted()) {
    s.postOffice.SetLinks(PostOfficeLinks(*this, UsesWindowsDomain(*settings) ? LocalDomainName : ""));
  }
  // The dial-up manager recomputes its schedule from the new settings.
  s.dialup->RecomputeSchedule();
}

// ---- list files ----

int VirtualAgent::LoadClassifiedDomains() {
  return m_services->listFiles.LoadClassifiedDomains(DBFolder, m_classifiedDomains);
}

int VirtualAgent::SaveClassifiedDomains() {
  return m_services->listFiles.SaveClassifiedDomains(DBFolder, m_classifiedDomains);
}

int VirtualAgent::LoadHeaderRules() {
  return m_services->listFiles.LoadHeaderRules(DBFolder, m_services->content->HeaderRules());
}

void VirtualAgent::ReloadUnreadListFiles() {
  if (m_services->listFiles.DomainsUnread()) LoadClassifiedDomains();
  if (m_services->content->HeaderRules().Unreadable()) LoadHeaderRules();
}

int VirtualAgent::SaveHeaderRules() {
  return m_services->listFiles.SaveHeaderRules(DBFolder, m_services->content->HeaderRules().Rules());
}
