// EngineComIdentity: the engine's class identities (type library, AppID, the four classes with
// their interfaces and ProgIDs) as the registration switches and the clients use them.
#pragma once

#include "platform/com/ComRegistration.h"

namespace OstrelCom {
constexpr const char* kAppId = "{15426275-48AE-4051-AC61-8EE5170C4AFE}";
constexpr const char* kLibId = "{513D735E-7AAC-4A54-A2E1-4026B24ADA2C}";
constexpr const char* CLSID_ServerSite = "{4DE9992B-8B24-477A-B0F2-3ED45209F9B0}";
constexpr const char* IID_IServerSite = "{3EFFB0BD-F524-4B92-AB1E-871EEEF97A87}";
constexpr const char* CLSID_ObjectBag = "{654314F2-2D66-47E3-8257-FFE11D50D47E}";
constexpr const char* IID_IObjectBag = "{9EE94BC9-340E-4381-9E1A-198E7EAAADD1}";
constexpr const char* CLSID_MailboxInfo = "{A541D0A9-2DFA-47F7-B3A9-2D4A53BD51E7}";
constexpr const char* IID_IMailboxInfo = "{66538D08-A93F-4676-9C8C-BBE9287AAE75}";
constexpr const char* CLSID_SendMail = "{B0CC04A5-C6CC-4B18-8F9D-A4F9173090B2}";
constexpr const char* IID_ISendMail = "{9C8D0168-0D7A-4484-A680-4E76FE30B9B2}";
constexpr const char* kServerSiteProgId = "Quorvex.ServerSite";
}  // namespace OstrelCom

// The engine's registration data (AppID "Quorvex", key "Ostrel.EXE", library "Quorvex Server 3.0
// Type Library", classes ServerSite, ObjectBag, MailboxInfo, SendMail).
const ComServerInfo& OstrelComServerInfo();
