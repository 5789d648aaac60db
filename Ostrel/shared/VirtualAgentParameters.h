// VirtualAgentParameters: the 50 settings of a site in one record item, with their defaults and the
// corrections applied after every read. Stored one registry value per setting (RegistryItemStream),
// sent as one record on the administration link (DataItemStream). Field i is setting i; the member
// names are the settings' registry value names.
#pragma once
#include <cstdint>

#include "EMailAddr.h"
#include "GenericDatabaseItem.h"
#include "SystemFlags.h"

class VirtualAgentParameters : public GenericDatabaseItem {
 public:
  static constexpr int kFieldCount = 50;
  static constexpr int kAvailLoginDomainMax = 127;
  // The field index of BrondelAdminPassword.
  static constexpr int kBrondelAdminPasswordField = 33;

  // The range a ranged setting is kept in: Validate brings a value outside it (compared unsigned) to
  // the nearer end, and the console's fields keep to it.
  struct Range {
    int32_t low, high;
  };
  static constexpr Range kMaxTranscationErrorRange{20, 32767};
  static constexpr Range kServerMaxConnectionsRange{1, 257};
  static constexpr Range kTCPTimeOutRange{60000, 3600000};
  static constexpr Range kReSendIntervalRange{3, 2880};
  static constexpr Range kPOP3FetchDurationRange{3, 10080};
  static constexpr Range kIssueRateRange{5, 1000};
  static constexpr Range kMAXSendRetryRange{1, 2880};
  static constexpr Range kAutoSyncMailboxesPeriodRange{1, 48};
  static constexpr Range kDiskFreespaceRatioRange{100, 9800};
  static constexpr Range kMaxReceiverRange{1, 1024};
  // Minutes between periodic dial-ups (0 dials every minute) and seconds between dialing retries.
  static constexpr Range kDialupDurationRange{0, 10080};
  static constexpr Range kDialupFailedWaitRange{0, 86400};

  VirtualAgentParameters();
  ~VirtualAgentParameters() override;

  // Frees every text and block field.
  void Reset() override { FreeFields(); }
  int FieldCount() override { return kFieldCount; }
  // Clears the top bit of OperatingMode, rebuilds AvailLoginDomain, sets the postmaster address
  // from PostMasterUser and PostMasterHost, lower-cases DocumentOwner, then Validate.
  void AfterRead() override;
  // A new record with the defaults.
  GenericDatabaseItem* NewItem() override { return Clone(); }
  virtual VirtualAgentParameters* Clone() const { return new VirtualAgentParameters; }
  bool DescribeField(int i, ItemFieldDesc& out) override;
  // The registry value name of setting i; null from 50 on.
  const char* FieldName(int i) override;
  // Frees the fields and sets every default.
  virtual void SetDefaults();
  // The range limits and corrections, in their fixed order (comparisons unsigned).
  virtual void Validate();

  // Writes what the process takes from the settings: the time-out of sockets made from now on
  // (TCPTimeOut) and the trace log's masks and switch.
  void ApplyToProcess() const;

  // Derived from settings 0 and 1.
  EMailAddr PostmasterAddress;

  char* PostMasterUser = nullptr;         // 0
  char* PostMasterHost = nullptr;         // 1
  int32_t PostMasterFlag = 0;             // 2
  int32_t POP3FetchDuration = 0;          // 3
  int32_t IssueRate = 0;                  // 4
  int32_t TraceLogLevel = 0;              // 5
  int32_t TraceClass = 0;                 // 6
  int32_t EnableTraceLog = 0;             // 7
  int32_t OperatingMode = 0;              // 8
  int32_t MAXSendRetry = 0;               // 9
  int32_t MaxMailSize = 0;                // 10
  int32_t MaxExpiryDay = 0;               // 11
  int32_t TCPTimeOut = 0;                 // 12
  char* DomainName = nullptr;             // 13
  int32_t SystemFlags = 0;                // 14
  char* SecretCCmailbox = nullptr;        // 15, enciphered
  char* OutgoingSMTP = nullptr;           // 16
  int32_t OutgoingSMTPPort = 0;           // 17
  int32_t ServerMaxConnections = 0;       // 18
  int32_t DNSAddress = 0;                 // 19
  int32_t DialupDuration = 0;             // 20
  char* DialupEntry = nullptr;            // 21
  char* DialupUser = nullptr;             // 22
  char* DialupDomain = nullptr;           // 23
  char* DialupPassword = nullptr;         // 24, enciphered
  int32_t DialupWorkingHour = 0;          // 25
  int32_t DialupFailedRetry = 0;          // 26
  int32_t DialupFailedWait = 0;           // 27
  uint16_t* DialupAt = nullptr;           // 28, counted array
  int32_t SenderRecvTest = 0;             // 29
  int32_t MaxReceiver = 0;                // 30
  int32_t MaxTranscationError = 0;        // 31
  int32_t ReSendInterval = 0;             // 32
  SmartBlock BrondelAdminPassword;        // 33, enciphered block: MD5 of the password
  char* RemoveAttachmentFilter = nullptr; // 34
  char* ScanVirusFilter = nullptr;        // 35
  uint16_t* TrustDomains = nullptr;       // 36, counted array
  int32_t BouncedAttachmentThreshold = 0; // 37
  int32_t ScanOnlineThreshold = 0;        // 38
  char* DocumentOwner = nullptr;          // 39
  int32_t VirusScannerPlugInType = 0;     // 40
  char* VirusScannerPath = nullptr;       // 41
  int32_t RBLType = 0;                    // 42
  char* DefaultCharset = nullptr;         // 43
  int32_t AutoSyncMailboxesPeriod = 0;    // 44
  int32_t DiskFreespaceRatio = 0;         // 45
  char* LoginDomain = nullptr;            // 46
  char* AvailLoginDomain = nullptr;       // 47
  char* SmartHostUsername = nullptr;      // 48
  char* SmartHostPassword = nullptr;      // 49, enciphered
};
