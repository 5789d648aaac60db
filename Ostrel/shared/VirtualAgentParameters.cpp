// The site settings record: field table, defaults, corrections after every read, and what the
// process takes from it when the settings are applied.
#include "Ostrel/shared/VirtualAgentParameters.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "SocketObject.h"
#include "SystemInfo.h"
#include "TextUtil.h"
#include "TraceLog.h"

namespace {

struct SettingDesc {
  const char* name;
  int type;
};

// Row i describes field i, so this order must match the storage list in DescribeField and the
// numbered members in the header. A mismatch would store one setting's value under another's name.
// One row too many fails to compile; one too few leaves a last entry with a null name and type 0.
constexpr SettingDesc kSettings[VirtualAgentParameters::kFieldCount] = {
    {"PostMasterUser", ItemText},
    {"PostMasterHost", ItemText},
    {"PostMasterFlag", ItemNumber},
    {"POP3FetchDuration", ItemNumber},
    {"IssueRate", ItemNumber},
    {"TraceLogLevel", ItemNumber},
    {"TraceClass", ItemNumber},
    {"EnableTraceLog", ItemNumber},
    {"OperatingMode", ItemNumber},
    {"MAXSendRetry", ItemNumber},
    {"MaxMailSize", ItemNumber},
    {"MaxExpiryDay", ItemNumber},
    {"TCPTimeOut", ItemNumber},
    {"DomainName", ItemText},
    {"SystemFlags", ItemNumber},
    {"SecretCCmailbox", ItemCipherText},
    {"OutgoingSMTP", ItemText},
    {"OutgoingSMTPPort", ItemNumber},
    {"ServerMaxConnections", ItemNumber},
    {"DNSAddress", ItemNumber},
    {"DialupDuration", ItemNumber},
    {"DialupEntry", ItemText},
    {"DialupUser", ItemText},
    {"DialupDomain", ItemText},
    {"DialupPassword", ItemCipherText},
    {"DialupWorkingHour", ItemNumber},
    {"DialupFailedRetry", ItemNumber},
    {"DialupFailedWait", ItemNumber},
    {"DialupAt", ItemArray16},
    {"SenderRecvTest", ItemNumber},
    {"MaxReceiver", ItemNumber},
    {"MaxTranscationError", ItemNumber},
    {"ReSendInterval", ItemNumber},
    {"BrondelAdminPassword", ItemCipherBlock},
    {"RemoveAttachmentFilter", ItemText},
    {"ScanVirusFilter", ItemText},
    {"TrustDomains", ItemArray16},
    {"BouncedAttachmentThreshold", ItemNumber},
    {"ScanOnlineThreshold", ItemNumber},
    {"DocumentOwner", ItemText},
    {"VirusScannerPlugInType", ItemNumber},
    {"VirusScannerPath", ItemText},
    {"RBLType", ItemNumber},
    {"DefaultCharset", ItemText},
    {"AutoSyncMailboxesPeriod", ItemNumber},
    {"DiskFreespaceRatio", ItemNumber},
    {"LoginDomain", ItemText},
    {"AvailLoginDomain", ItemText},
    {"SmartHostUsername", ItemText},
    {"SmartHostPassword", ItemCipherText},
};

// Unsigned clamp of a number field: below low to low, above high to high.
void Clamp(int32_t& field, VirtualAgentParameters::Range range) {
  // The value is compared unsigned, so a negative value counts as very large. For example,
  // MaxReceiver -1 becomes 0xFFFFFFFF, which is above 1024, so it is set to 1024. DialupDuration
  // -5 becomes 10080, not 0.
  const uint32_t v = uint32_t(field);
  if (v < uint32_t(range.low)) field = range.low;
  else if (v > uint32_t(range.high)) field = range.high;
}

// The pointer is nulled after the free, so the field never keeps a freed address.
void Drop(char*& text) {
  std::free(text);
  text = nullptr;
}

// A blank text is dropped; true when it was.
bool DropBlank(char*& text) {
  // Only a blank text is freed; a non-blank one stays in the field.
  if (!IsBlank(text)) return false;
  Drop(text);
  return true;
}

// Null stays null; anything else becomes a strdup copy, so std::free in Drop can release it like
// any other text.
char* Dup(const char* text) { return text ? strdup(text) : nullptr; }

// The computer name, then ";" and the Windows domain when the machine has one; at most 127 bytes.
std::string AvailableLoginDomains() {
  // For example, computer "MAIL01" in domain "CORP" gives "MAIL01;CORP"; a machine with no domain
  // gives just "MAIL01".
  std::string out = LocalComputerName;
  if (LocalDomainName[0]) out += std::string(";") + LocalDomainName;
  // The cut is at byte 127 with no regard to the ";" boundary, so the domain part can be cut
  // short.
  if (out.size() > size_t(VirtualAgentParameters::kAvailLoginDomainMax))
    out.resize(VirtualAgentParameters::kAvailLoginDomainMax);
  return out;
}

}  // namespace

// A new record, including one from NewItem, holds the defaults before any read overwrites the
// stored fields.
VirtualAgentParameters::VirtualAgentParameters() { SetDefaults(); }

VirtualAgentParameters::~VirtualAgentParameters() { FreeFields(); }

// Indices outside 0..49 get null rather than reading past kSettings.
const char* VirtualAgentParameters::FieldName(int i) {
  return i >= 0 && i < kFieldCount ? kSettings[i].name : nullptr;
}

bool VirtualAgentParameters::DescribeField(int i, ItemFieldDesc& out) {
  if (i < 0 || i >= kFieldCount) return false;
  // Rebuilt on each call from this object's own members, in kSettings order, so out.storage is
  // only valid while this record lives.
  void* storage[kFieldCount] = {
      &PostMasterUser, &PostMasterHost, &PostMasterFlag, &POP3FetchDuration, &IssueRate,
      &TraceLogLevel, &TraceClass, &EnableTraceLog, &OperatingMode, &MAXSendRetry,
      &MaxMailSize, &MaxExpiryDay, &TCPTimeOut, &DomainName, &SystemFlags,
      &SecretCCmailbox, &OutgoingSMTP, &OutgoingSMTPPort, &ServerMaxConnections, &DNSAddress,
      &DialupDuration, &DialupEntry, &DialupUser, &DialupDomain, &DialupPassword,
      &DialupWorkingHour, &DialupFailedRetry, &DialupFailedWait, &DialupAt, &SenderRecvTest,
      &MaxReceiver, &MaxTranscationError, &ReSendInterval, &BrondelAdminPassword,
      &RemoveAttachmentFilter, &ScanVirusFilter, &TrustDomains, &BouncedAttachmentThreshold,
      &ScanOnlineThreshold, &DocumentOwner, &VirusScannerPlugInType, &VirusScannerPath,
      &RBLType, &DefaultCharset, &AutoSyncMailboxesPeriod, &DiskFreespaceRatio, &LoginDomain,
      &AvailLoginDomain, &SmartHostUsername, &SmartHostPassword,
  };
  out.storage = storage[i];
  out.type = kSettings[i].type;
  // Every setting is marked as both sent and accepted by the engine.
  out.sentByEngine = true;
  out.acceptedByEngine = true;
  return true;
}

void VirtualAgentParameters::SetDefaults() {
  // Frees the texts first so that resetting a used record does not leak what a read allocated.
  FreeFields();
  PostmasterAddress.Clear();
  PostMasterFlag = 0;
  POP3FetchDuration = 60;
  IssueRate = 200;
  // -1 reaches SetTraceMasks as 0xFFFFFFFF, which has every bit set. TraceClass gets the same.
  TraceLogLevel = -1;
  TraceClass = -1;
  EnableTraceLog = 1;
  OperatingMode = 0;
  MAXSendRetry = 288;
  MaxMailSize = 0;
  MaxExpiryDay = -1;
  TCPTimeOut = 600000;
  SystemFlags = int32_t(kSysFlagsDefault);
  OutgoingSMTPPort = 25;
  // Kept as -1 until a read; Validate would then clamp it, compared unsigned, to 257.
  ServerMaxConnections = -1;
  DNSAddress = -1;
  DialupDuration = 0;
  DialupWorkingHour = 0x7FFFFFFF;
  DialupFailedRetry = 0;
  DialupFailedWait = 0;
  SenderRecvTest = 0;
  MaxReceiver = -1;
  MaxTranscationError = 40;
  ReSendInterval = 10;
  // These are heap copies, so Validate and FreeFields can free them like values that were read.
  RemoveAttachmentFilter = Dup("*.exe;*.pif;*.bat;*.dll;*.cmd;*.scr");
  ScanVirusFilter = Dup("*.exe;*.pif;*.bat;*.dll;*.cmd;*.zip;*.rar;*.scr");
  BouncedAttachmentThreshold = 0;
  ScanOnlineThreshold = 0x8000;
  VirusScannerPlugInType = 0;
  RBLType = 0;
  AutoSyncMailboxesPeriod = 1;
  DiskFreespaceRatio = 500;
  LoginDomain = DupNonBlank(LocalComputerName);
  AvailLoginDomain = DupNonBlank(LocalComputerName);
}

void VirtualAgentParameters::AfterRead() {
  // Only the top bit is cleared: 0x80000003 becomes 3.
  OperatingMode = int32_t(uint32_t(OperatingMode) & 0x7FFFFFFFu);
  std::free(AvailLoginDomain);
  // The stored value is always discarded and rebuilt from this machine's names.
  AvailLoginDomain = DupNonBlank(AvailableLoginDomains().c_str());
  // This must run before Validate, which drops PostMasterUser and PostMasterHost and rebuilds them
  // from this address.
  PostmasterAddress.Set(PostMasterUser, PostMasterHost);
  LowerCaseInPlace(DocumentOwner);
  // Runs last, so its checks see the lower-cased and rebuilt fields.
  Validate();
}

void VirtualAgentParameters::Validate() {
  Clamp(MaxTranscationError, kMaxTranscationErrorRange);
  Clamp(ServerMaxConnections, kServerMaxConnectionsRange);
  Clamp(TCPTimeOut, kTCPTimeOutRange);
  Clamp(ReSendInterval, kReSendIntervalRange);
  Clamp(POP3FetchDuration, kPOP3FetchDurationRange);
  Clamp(IssueRate, kIssueRateRange);
  Clamp(MAXSendRetry, kMAXSendRetryRange);
  Clamp(AutoSyncMailboxesPeriod, kAutoSyncMailboxesPeriodRange);
  Clamp(DiskFreespaceRatio, kDiskFreespaceRatioRange);
  Clamp(DialupDuration, kDialupDurationRange);
  Clamp(DialupFailedWait, kDialupFailedWaitRange);
  // A 0 becomes -1 before the clamp, so both 0 and -1 end as 1024.
  if (MaxReceiver == 0) MaxReceiver = -1;
  Clamp(MaxReceiver, kMaxReceiverRange);
  if (OutgoingSMTPPort == 0) OutgoingSMTPPort = 25;
  // The unsigned test catches 0 through 1023 and every negative value; the default 0 therefore
  // reads back as -1.
  if (uint32_t(MaxMailSize) < 1024) MaxMailSize = -1;
  // Negative values count as 730 or more here. The same limit is checked again further down.
  if (MaxExpiryDay == 0 || uint32_t(MaxExpiryDay) >= 730) MaxExpiryDay = -1;
  // A DNSAddress of -1 can never carry the explicit-DNS flag.
  if (DNSAddress == -1) SystemFlags = int32_t(uint32_t(SystemFlags) & ~kSysFlagExplicitDns);
  // With no scanner path, the plug-in type is reset to 0.
  if (DropBlank(VirusScannerPath)) VirusScannerPlugInType = 0;
  Drop(PostMasterUser);
  Drop(PostMasterHost);
  // An empty address leaves both texts null and clears the flag. Otherwise both are rebuilt from
  // the parsed address's parts.
  if (PostmasterAddress.IsEmpty()) {
    PostMasterFlag = 0;
  } else {
    PostMasterUser = Dup(PostmasterAddress.LocalPart());
    PostMasterHost = Dup(PostmasterAddress.Host());
  }
  // A blank secret copy mailbox is dropped and its flag cleared.
  if (DropBlank(SecretCCmailbox)) SystemFlags = int32_t(uint32_t(SystemFlags) & ~kSysFlagSecretCopy);
  if (uint32_t(MaxExpiryDay) >= 730) MaxExpiryDay = -1;
  if (uint32_t(MaxMailSize) >= 0x7FFFFFFFu) MaxMailSize = -1;
  // A blank domain name becomes "localhost"; any other is lower-cased in place.
  if (IsBlank(DomainName)) {
    Drop(DomainName);
    DomainName = Dup("localhost");
  } else {
    LowerCaseInPlace(DomainName);
  }
  DropBlank(OutgoingSMTP);
  // Smart host authentication needs both texts: if either is blank, both are dropped and the flag
  // is cleared.
  if (IsBlank(SmartHostUsername) || IsBlank(SmartHostPassword)) {
    Drop(SmartHostUsername);
    Drop(SmartHostPassword);
    SystemFlags = int32_t(uint32_t(SystemFlags) & ~kSysFlagSmartHostAuth);
  }
}

void VirtualAgentParameters::ApplyToProcess() const {
  // TCPTimeOut is only clamped to 60000..3600000 once Validate has run on this record.
  DefaultSocketTimeout.store(uint32_t(TCPTimeOut));
  SetTraceMasks(uint32_t(TraceClass), uint32_t(TraceLogLevel));
  SetTraceLogEnabled(EnableTraceLog != 0);
}
