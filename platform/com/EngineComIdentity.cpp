// EngineComIdentity: the engine's registration data.
#include "platform/com/EngineComIdentity.h"

const ComServerInfo& OstrelComServerInfo() {
  using namespace OstrelCom;
  // Built once, on the first call, and handed by reference to every caller. Each class entry gives
  // its name, CLSID, version-independent ProgID, that ProgID with a .1 suffix, and the IID and
  // name of its interface.
  static const ComServerInfo info{
      kAppId,
      "Quorvex",
      "Ostrel.EXE",
      kLibId,
      "Quorvex Server 3.0 Type Library",
      {
          {"ServerSite Class", CLSID_ServerSite, "Quorvex.ServerSite", "Quorvex.ServerSite.1",
           IID_IServerSite, "IServerSite"},
          {"ObjectBag Class", CLSID_ObjectBag, "Quorvex.ObjectBag", "Quorvex.ObjectBag.1",
           IID_IObjectBag, "IObjectBag"},
          {"MailboxInfo Class", CLSID_MailboxInfo, "Quorvex.MailboxInfo", "Quorvex.MailboxInfo.1",
           IID_IMailboxInfo, "IMailboxInfo"},
          {"SendMail Class", CLSID_SendMail, "Ostrel.SendMail", "Ostrel.SendMail.1",
           IID_ISendMail, "ISendMail"},
      }};
  return info;
}
