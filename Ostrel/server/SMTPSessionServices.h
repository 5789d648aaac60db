// SMTPSessionServices: what an SMTP server session needs of its site, as one narrow interface: the
// limits it reads, the peer's name and class, recipient and mailbox lookups, the login check, the
// store and the content checks. SiteSMTPServices implements it over the server object; tests and
// the session fuzzer give the session their own.
#pragma once
#include <cstdint>
#include <memory>
#include <functional>
#include <string>

#include "SmartPointer.h"

class EMailAddr;
class MailEnvelope;
class SMTPConnectionPolicy;
class VirtualAgent;

class SMTPSessionServices {
 public:
  // Recipient lookup flags (LookupRecipient).
  enum RecipientFlags : int {
    kLocalDomain = 1,
    kNameExists = 2,
    kNameEnabled = 4,
    kVirtualHost = 8,
    kToPostmaster = 16,
    kLookupError = 0x100,  // a table could not be read: the answer is unknown
  };
  // StoreReceivedMessage: an id already in the archive names that record's file.
  static constexpr int kAlreadyStored = 2;

  virtual ~SMTPSessionServices() = default;

  // The number of failed commands that ends a session.
  virtual int32_t MaxFailedCommands() = 0;
  // A session starts on the local address (host order) of its connection, or ends.
  virtual void SessionStarted(uint32_t localAddress) = 0;
  virtual void SessionEnded() = 0;

  // The peer's host name by reverse lookup (empty when none); confirmed when it resolves back.
  // kDnsFound, kDnsNone (no name, or a name without address), kDnsFailed: a lookup failed for now
  // (DnsQuestions.h).
  virtual int LookupPeerName(uint32_t peerAddress, std::string& name, bool& confirmed) = 0;
  // Asks the blocklists when a class uses them (reason: the refusal text), then classifies.
  virtual void ClassifyPeer(SMTPConnectionPolicy& policy, std::string& reason) = 0;
  // Classifies again (after a login).
  virtual void Reclassify(SMTPConnectionPolicy& policy) = 0;

  // RecipientFlags of an address.
  virtual int LookupRecipient(const EMailAddr& address) = 0;
  // True when a host names the site's own mailboxes: one of its domains (not a virtual host), or
  // an address literal of the server itself.
  virtual bool IsSiteDomain(const char* host) = 0;
  // The target of the mailbox alias of that name (empty when it has none): 0 found; 1 none, or a
  // name that a mail service (list, auto-responder, document, module) answers as well; -1 table
  // error.
  virtual int ResolveAlias(const char* /*name*/, EMailAddr& /*target*/) { return 1; }
  // True when mail to the postmaster of the site has somewhere to go: a postmaster mailbox or a
  // postmaster address in the settings.
  virtual bool PostmasterReachable() = 0;
  // Whether a domain has an MX host, or else an address: kDnsFound; kDnsNone when DNS says surely
  // neither; kDnsFailed when a lookup failed for now (DnsQuestions.h).
  virtual int DomainResolves(const char* domain) = 0;
  // True while mailbox space checks are on.
  virtual bool MailboxChecks() = 0;
  // An account's remaining space (-1 unlimited) and flags: 0, 1 no such account, -1 table error.
  virtual int MailboxSpace(const char* name, int64_t* space, int32_t* flags) = 0;
  // 0 the password is right, 1 refused, -1 table error.
  virtual int Authenticate(const char* name, const char* password) = 0;

  // The site's largest message in bytes (0 or all ones: none); the class limits apply as well.
  virtual uint32_t MaxMailSize() { return 0xFFFFFFFFu; }

  // Messages larger than this wait for the background scanner instead of the online scan.
  virtual uint64_t ScanOnlineThreshold() = 0;
  // The content filter's checks of a message file: reply codes, 200 passes.
  // wanted: asked now and then during the check; false (the client has gone) ends it (451).
  virtual int CheckHeaderRules(const char* path, const std::function<bool()>& wanted) = 0;
  virtual int RemoveAttachments(const char* path) = 0;
  virtual int ScanAttachments(const char* path) = 0;
  // Stores a received message: 0 stored, kAlreadyStored, other values failures.
  virtual int StoreReceivedMessage(uint32_t headerFlags, uint32_t systemFlags, MailEnvelope& envelope,
                                   char check) = 0;
  // A stored message waits for delivery.
  virtual void WakeSender() = 0;
};

// The services of a site's server object. Holds a reference on it.
class SiteSMTPServices : public SMTPSessionServices {
 public:
  explicit SiteSMTPServices(VirtualAgent& agent);
  ~SiteSMTPServices() override;

  int32_t MaxFailedCommands() override;
  void SessionStarted(uint32_t localAddress) override;
  void SessionEnded() override;
  int LookupPeerName(uint32_t peerAddress, std::string& name, bool& confirmed) override;
  void ClassifyPeer(SMTPConnectionPolicy& policy, std::string& reason) override;
  void Reclassify(SMTPConnectionPolicy& policy) override;
  int LookupRecipient(const EMailAddr& address) override;
  bool IsSiteDomain(const char* host) override;
  int ResolveAlias(const char* name, EMailAddr& target) override;
  bool PostmasterReachable() override;
  int DomainResolves(const char* domain) override;
  bool MailboxChecks() override;
  int MailboxSpace(const char* name, int64_t* space, int32_t* flags) override;
  int Authenticate(const char* name, const char* password) override;
  uint32_t MaxMailSize() override;
  uint64_t ScanOnlineThreshold() override;
  int CheckHeaderRules(const char* path, const std::function<bool()>& wanted) override;
  int RemoveAttachments(const char* path) override;
  int ScanAttachments(const char* path) override;
  int StoreReceivedMessage(uint32_t headerFlags, uint32_t systemFlags, MailEnvelope& envelope,
                           char check) override;
  void WakeSender() override;

 private:
  SmartRef<VirtualAgent> m_agent;
};
