// AdminCommand: the command codes of the administration link, shared by the engine's session
// (ProControl) and the console's client (ServerStub). A request is the 16-bit code followed at once
// by the command's arguments; both ends agree on each command's layout.
#pragma once
#include <cstdint>

namespace AdminCommand {
enum : uint16_t {
  ListMailboxes = 0,
  AddMailbox = 1,
  DeleteMailbox = 2,
  SetMailboxPassword = 3,
  SetMailboxForwarding = 4,
  ClearMailbox = 5,
  ToggleWindowsAccount = 6,
  SetMailboxSizeLimit = 7,
  SetMailboxFlags = 8,
  UpdateMailbox = 9,
  ListBlocklistServices = 10,
  ListMailingLists = 30,
  AddMailingList = 31,
  DeleteMailingList = 32,
  RenameMailingList = 33,
  SetMailingListPassword = 34,
  SetMailingListFlags = 35,
  SetMailingListDocuments = 36,
  UpdateMailingList = 37,
  ListMailingListMembers = 40,
  AddMailingListMember = 41,
  DeleteMailingListMember = 42,
  ListPOP3Robots = 50,
  AddPOP3Robot = 51,
  DeletePOP3Robot = 52,
  SetPOP3RobotPassword = 53,
  SetPOP3RobotForwarding = 54,
  SetPOP3RobotFlags = 55,
  ListMailboxAliases = 60,
  AddMailboxAlias = 61,
  DeleteMailboxAlias = 62,
  UpdateMailboxAlias = 63,
  ListWindowsUsers = 70,
  GetServerSettings = 71,
  SetServerSettings = 72,
  ListDialupEntries = 73,
  AddAutoResponder = 80,
  ListAutoResponders = 81,
  DeleteAutoResponder = 82,
  UpdateAutoResponder = 83,
  AddDocument = 90,
  ListDocuments = 91,
  DeleteDocument = 92,
  ListExternalModules = 100,
  AddExternalModule = 101,
  DeleteExternalModule = 102,
  UpdateExternalModule = 103,
  GetIPFilterLists = 110,
  SetIPFilterLists = 111,
  GetClassifiedDomains = 112,
  SetClassifiedDomains = 113,
  GetHeaderRules = 114,
  SetHeaderRules = 115,
  ChangeAdminPassword = 120,
  ListVirtualHosts = 130,
  AddVirtualHost = 131,
  DeleteVirtualHost = 132,
  UpdateVirtualHost = 133,
  ListVirtualMailboxes = 134,
  UpdateVirtualMailbox = 135,
  DeleteVirtualMailbox = 136,
  AddVirtualMailbox = 137,
  ListOutboundJobs = 140,
  CancelOutboundJob = 141,
  // One page of the outbound jobs in JOBID order: int32 0 from the first job, or 1 and int32 JOBID
  // for the jobs after that one; the answer is a record list of at most AdminLink::kJobsPageSize
  // jobs, a shorter one being the last.
  ListOutboundJobsPage = 142,
  RemailMailbox = 200,
  EndSession = 9999,
};
}  // namespace AdminCommand

// Protocol constants of the administration link.
namespace AdminLink {
constexpr uint32_t kProtocolVersion = 0x300;
constexpr uint32_t kServerFlagNT = 0x8000;
// The most jobs one page of ListOutboundJobsPage carries.
constexpr uint32_t kJobsPageSize = 500;
constexpr uint16_t kDefaultPort = 2417;
constexpr uint32_t kLoginAnswerSize = 32;      // sealed: challenge (LE) + MD5 of the password
constexpr uint32_t kLoginPlainSize = 20;
constexpr uint32_t kPasswordChangeSize = 48;   // sealed: MD5 current + MD5 new
constexpr uint32_t kPasswordChangePlainSize = 32;
// Status words.
constexpr uint16_t kStatusOk = 0;
constexpr uint16_t kStatusFailed = 1;
constexpr uint16_t kStatusWrongPassword = 2;
// The operation failed on the server's tables (a database that cannot be read or written), not on
// what was asked: the server's trace log says why.
constexpr uint16_t kStatusTableError = 3;
// Login only: the password is right but another administration session is open; the status is
// followed by that session's peer address (4 bytes, network order). A client that knows only the
// statuses above sees a refusal.
constexpr uint16_t kStatusSessionOpen = 4;
// The most header rules one request may carry.
constexpr uint32_t kMaxHeaderRules = 65536;
}  // namespace AdminLink
