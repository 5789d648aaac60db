// The bits of the site setting SystemFlags (VirtualAgentParameters::SystemFlags), one name each, for
// every layer that reads them. Bits 1, 3, 6 and 10 are kept and exchanged with the console but change
// nothing in the engine.
#pragma once
#include <cstdint>

constexpr uint32_t kSysFlagChangeWindowsPassword = 0x1;     // bit 0: Windows passwords may be changed
constexpr uint32_t kSysFlagSecretCopy = 0x4;                // bit 2: secret copies to SecretCCmailbox
constexpr uint32_t kSysFlagWindowsAuth = 0x10;              // bit 4: Windows authentication
constexpr uint32_t kSysFlagCheckMailboxSpace = 0x80;        // bit 7: check local mailboxes' free space
constexpr uint32_t kSysFlagExplicitDns = 0x100;             // bit 8: use the DNSAddress setting
constexpr uint32_t kSysFlagSessionAtStart = 0x200;          // bit 9: dial or download at start
constexpr uint32_t kSysFlagSyncWindowsAccounts = 0x800;     // bit 11: mailboxes follow Windows accounts
constexpr uint32_t kSysFlagSmartHostAuth = 0x1000;          // bit 12: AUTH LOGIN to the smart host
constexpr uint32_t kSysFlagExcludeNoMailboxGroup = 0x2000;  // bit 13: NOMAILBOX decides, not HASMAILBOX
constexpr uint32_t kSysFlagNoForeignBounces = 0x4000;       // bit 14: no bounces to non-local senders

// The value of a new site: bits 0, 4, 7, 10 and 11.
constexpr uint32_t kSysFlagsDefault = 0xC91;
