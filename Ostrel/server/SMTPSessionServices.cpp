// SiteSMTPServices: the SMTP session's services over the site's server object.
#include "Ostrel/server/SMTPSessionServices.h"

#include <string>
#include <vector>

#include "DnsQuestions.h"
#include "MainMsgService.h"
#include "NameResolve.h"
#include "POBox.h"
#include "SystemFlags.h"
#include "Ostrel/delivery/ConnectionClass.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "Ostrel/server/StatisticProfile.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/AutoMailBack.h"
#include "Ostrel/services/ContentManager.h"
#include "Ostrel/services/DocBaseManager.h"
#include "Ostrel/services/ExtModuleService.h"
#include "Ostrel/services/MailingListManager.h"
#include "Ostrel/services/MboxAliasService.h"

namespace {

// Returns pointers into the agent's own filters without copying them, so they stay valid only
// while the agent lives.
ConnectionClassLists ClassLists(VirtualAgent& agent) {
  ConnectionClassLists lists;
  lists.classA = &agent.ClassAFilter();
  lists.classB = &agent.ClassBFilter();
  lists.classD = &agent.ClassDFilter();
  lists.classifiedDomains = &agent.ClassifiedDomains();
  return lists;
}

// Checks that the interface's recipient flags have the same values as the agent's, so
// LookupRecipient can pass the agent's result through unchanged.
static_assert(int(SMTPSessionServices::kLocalDomain) == int(VirtualAgent::kLocalDomain) &&
              int(SMTPSessionServices::kNameExists) == int(VirtualAgent::kNameExists) &&
              int(SMTPSessionServices::kNameEnabled) == int(VirtualAgent::kNameEnabled) &&
              int(SMTPSessionServices::kVirtualHost) == int(VirtualAgent::kVirtualHost) &&
              int(SMTPSessionServices::kToPostmaster) == int(VirtualAgent::kToPostmaster) &&
              int(SMTPSessionServices::kLookupError) == int(VirtualAgent::kLookupError));

}  // namespace

SiteSMTPServices::SiteSMTPServices(VirtualAgent& agent) : m_agent(SmartRef<VirtualAgent>::Share(&agent)) {}

SiteSMTPServices::~SiteSMTPServices() = default;

int32_t SiteSMTPServices::MaxFailedCommands() {
  auto settings = m_agent->Settings();
  return settings ? settings->MaxTranscationError : 0;
}

// Each start counts one session in the current hour's statistics, and SessionEnded must follow it
// so that the Leave balances the Enter.
void SiteSMTPServices::SessionStarted(uint32_t localAddress) {
  m_agent->AddLocalAddress(localAddress);
  StatisticProfile& stats = m_agent->Statistics();
  stats.SMTPServerSessions().Enter(stats.CurrentHour());
}

void SiteSMTPServices::SessionEnded() { m_agent->Statistics().SMTPServerSessions().Leave(); }

int SiteSMTPServices::LookupPeerName(uint32_t peerAddress, std::string& name, bool& confirmed) {
  return LookupPeerHostName(peerAddress, name, confirmed);
}

// Passes the blocklists along with the class lists. Reclassify passes no blocklists, so
// classifying again after a login does not ask them.
void SiteSMTPServices::ClassifyPeer(SMTPConnectionPolicy& policy, std::string& reason) {
  policy.ClassifyPeer(ClassLists(*m_agent), &m_agent->Blocklists(), reason);
}

void SiteSMTPServices::Reclassify(SMTPConnectionPolicy& policy) { policy.Classify(ClassLists(*m_agent)); }

int SiteSMTPServices::LookupRecipient(const EMailAddr& address) { return m_agent->LookupRecipient(address); }

bool SiteSMTPServices::IsSiteDomain(const char* host) {
  int32_t token = 0;
  // A domain counts only when the lookup succeeds and the token is 0; a domain found with a
  // nonzero token is not a site domain.
  return m_agent->LookupDomain(host, &token) == 0 && token == 0;
}

int SiteSMTPServices::ResolveAlias(const char* name, EMailAddr& target) {
  const int rc = m_agent->Aliases().ResolveAlias(name, target);
  // Both "none" (1) and a table error (-1) are returned as the alias table gave them.
  if (rc != 0) return rc;
  // Local delivery runs such a service for the name before it follows the alias: the name is a
  // recipient of its own.
  if (m_agent->MailingLists().ListExists(name) == 0 || m_agent->AutoResponders().Exists(name) == 0 ||
      m_agent->Documents().DocumentExists(name) == 0 || m_agent->ExternalModules().ModuleExists(name) == 0) {
    // A name that a list, auto-responder, document or module answers is treated as having no
    // alias, and its target is emptied.
    target.Clear();
    return 1;
  }
  return 0;
}

bool SiteSMTPServices::PostmasterReachable() {
  auto settings = m_agent->Settings();
  // A postmaster address in the settings is enough, and the post office is not asked.
  if (settings && !settings->PostmasterAddress.IsEmpty()) return true;
  return m_agent->PostOffice().ResolveUser("postmaster", nullptr, nullptr) == 0;
}

int SiteSMTPServices::DomainResolves(const char* domain) {
  // Any parse result other than all ones is taken as an address literal and found without DNS.
  if (ParseAddressLiteral(domain) != 0xFFFFFFFFu) return kDnsFound;  // an address literal
  NameResolve resolver;
  auto settings = m_agent->Settings();
  uint32_t server = settings ? static_cast<uint32_t>(settings->DNSAddress) : 0;
  const bool explicitServer = settings && (settings->SystemFlags & kSysFlagExplicitDns);
  // The configured DNS server is used only when the explicit-DNS flag is set; otherwise null is
  // passed to the resolver.
  resolver.Init(explicitServer ? &server : nullptr);
  GarbageMXHosts hosts;
  const int mailHosts = AskMailHosts(DnsQuestion::kSenderDomain, resolver, domain, hosts);
  if (mailHosts == kLookupFound && hosts.Count() > 0) return kDnsFound;
  std::vector<uint32_t> addresses;
  std::vector<std::string> names;
  const int byAddress = AskAddresses(DnsQuestion::kSenderDomain, domain, addresses, names);
  // If the MX answer is "nothing" and the address lookup also finds nothing, the result is
  // kDnsNone. If the MX lookup failed instead, the result is kDnsFailed.
  if (byAddress == kDnsFound && !addresses.empty()) return kDnsFound;
  // The domain is gone for good only when both answers say so; a lookup that failed says nothing.
  return mailHosts == kLookupNothing && byAddress != kDnsFailed ? kDnsNone : kDnsFailed;
}

bool SiteSMTPServices::MailboxChecks() {
  auto settings = m_agent->Settings();
  return settings && (static_cast<uint32_t>(settings->SystemFlags) & kSysFlagCheckMailboxSpace);
}

int SiteSMTPServices::MailboxSpace(const char* name, int64_t* space, int32_t* flags) {
  int32_t userId = 0;
  // The user id is fetched but not returned.
  return m_agent->PostOffice().GetMailboxSpace(name, &userId, space, flags);
}

int SiteSMTPServices::Authenticate(const char* name, const char* password) {
  return m_agent->PostOffice().Authenticate(name, password);
}

uint32_t SiteSMTPServices::MaxMailSize() {
  // -1 (and any value from 0x7FFFFFFF on, unsigned) means no limit.
  auto settings = m_agent->Settings();
  const uint32_t size = settings ? static_cast<uint32_t>(settings->MaxMailSize) : 0;
  // For example, 5000000 stays 5000000, while 0x80000000 or a -1 setting becomes 0xFFFFFFFF;
  // missing settings give 0, which also means no limit.
  return size >= 0x7FFFFFFFu ? 0xFFFFFFFFu : size;
}

uint64_t SiteSMTPServices::ScanOnlineThreshold() {
  auto settings = m_agent->Settings();
  // The setting is cast to 32 bits before widening, so -1 becomes 4294967295, not the 64-bit
  // maximum.
  return settings ? static_cast<uint32_t>(settings->ScanOnlineThreshold) : 0;
}

// The content checks are the server object's ContentManager's: header rules, attachment removal
// and the antivirus scan.
int SiteSMTPServices::CheckHeaderRules(const char* path, const std::function<bool()>& wanted) {
  return m_agent->Content().CheckHeaderRulesFile(path, wanted);
}

int SiteSMTPServices::RemoveAttachments(const char* path) { return m_agent->Content().RemoveAttachments(path); }

int SiteSMTPServices::ScanAttachments(const char* path) {
  std::string report;
  // The scan's report text is dropped; only the reply code is returned.
  return m_agent->Content().ScanAttachments(path, report);
}

int SiteSMTPServices::StoreReceivedMessage(uint32_t headerFlags, uint32_t systemFlags, MailEnvelope& envelope,
                                           char check) {
  const int rc = m_agent->MessageService().StoreReceivedMessage(headerFlags, systemFlags, envelope, check);
  // Maps the message service's own already-stored code to the interface's kAlreadyStored (2); any
  // other code passes through unchanged.
  return rc == MainMsgService::kAlreadyStored ? kAlreadyStored : rc;
}

void SiteSMTPServices::WakeSender() { m_agent->Sender().Wake(); }
