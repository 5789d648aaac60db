// ServerSite: the members of IServerSite, IObjectBag, IMailboxInfo and ISendMail.
#include "Ostrel/server/ServerSite.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <string>

#include "POBox.h"
#include "Pause.h"
#include "UserBase.h"
#include "VirtualHostService.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "EMailAddr.h"
#include "Ostrel/server/EngineVersion.h"
#include "POP3LoginControl.h"
#include "Ostrel/server/SiteServer.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/AutoSyncAccounts.h"
#include "Ostrel/services/BackgroundSchedular.h"
#include "Ostrel/services/DialupManager.h"
#include "Ostrel/services/MailingListManager.h"
#include "platform/com/EngineComIdentity.h"
#include "platform/com/ServerSiteMembers.h"
#include "platform/com/ServerSiteProxy.h"

namespace {

// What a member takes in each argument position.
enum class Arg { Number, Text, Any };

// DISP_E_BADPARAMCOUNT for another count (from required to every kind), DISP_E_TYPEMISMATCH for a
// value of another kind (numbers travel signed or unsigned; a null text travels as no value), else
// S_OK.
HRESULT CheckArgs(const ComArgs& in, const std::vector<Arg>& kinds, size_t required) {
  if (in.size() > kinds.size() || in.size() < required) return DISP_E_BADPARAMCOUNT;
  size_t i = 0;
  for (Arg kind : kinds) {
    if (i == in.size()) break;
    ComType type = in[i++].type;
    bool ok = kind == Arg::Any ||
              (kind == Arg::Number && (type == ComType::Int32 || type == ComType::UInt32)) ||
              (kind == Arg::Text && (type == ComType::Text || type == ComType::Empty));
    if (!ok) return DISP_E_TYPEMISMATCH;
  }
  return S_OK;
}

// Every out argument up to count must have been passed (a null out pointer is E_POINTER).
bool HaveOuts(const ComOuts& out, size_t count) { return count == 0 || out.Present(count - 1); }

// The word of SyncWindowsMailboxes that confirms a held synchronisation's deletions.
constexpr const char* kConfirmDeletionsWord = "confirm";

const char* TextArg(const ComArgs& in, size_t i) { return in[i].text.c_str(); }
// A text argument, or null when it is blank (the tables store a blank name as none).
const char* NameArg(const ComArgs& in, size_t i) {
  const std::string& t = in[i].text;
  for (char c : t)
    if (static_cast<unsigned char>(c) > 0x20) return t.c_str();
  return nullptr;
}

ComValue ULongResult(int32_t v) { return ComValue::UInt(static_cast<uint32_t>(v)); }

// POBox::Authenticate as a member result: 0 accepted, -1 error, 1 refused.
int32_t CheckMailboxPassword(VirtualAgent& agent, const char* name, const char* password) {
  int rc = agent.PostOffice().Authenticate(name, password);
  return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}

struct MemberShape {
  std::vector<Arg> args;
  size_t required;  // the arguments that may not be left out
  size_t outs;
};

// Arguments and out arguments of each member, by dispatch id, from the member table.
MemberShape ShapeOf(int32_t dispId) {
  MemberShape shape{{}, 0, 0};
  for (const ServerSiteMember& member : ServerSiteMembers()) {
    if (member.dispId != dispId) continue;
    for (const char* k = member.kinds; *k; ++k) {
      shape.args.push_back(*k == 'n' ? Arg::Number : *k == 't' || *k == 'w' ? Arg::Text : Arg::Any);
      shape.required += *k != 'w';
    }
    shape.outs = member.outs;
  }
  return shape;
}

int32_t NumberArg(const ComArgs& in, size_t i) { return in[i].AsInt(); }

// VhServerAdd, VhServerLookupToken, VhServerDelete, VhMailboxDelete, VhServerSetForward,
// VhMailboxSetForward, VhMailboxGetForward: the virtual-host service's result goes to retVal.
HRESULT VirtualHostMember(VirtualAgent& site, int32_t dispId, const ComArgs& in, ComOuts& out) {
  VirtualHostService& hosts = site.VirtualHosts();
  switch (dispId) {
    case kDispVhServerAdd: {
      VirtualHostItem item;
      if (const char* name = NameArg(in, 0)) item.HOSTNAME = ::strdup(name);
      item.FLAGS = 0;
      int rc = hosts.AddHost(&item);
      out.Set(0, ComValue::Int(item.HOSTTOKEN));
      out.Set(1, ComValue::Int(rc));
      return S_OK;
    }
    case kDispVhServerLookupToken: {
      int32_t token = 0;
      int rc = hosts.LookupHostToken(TextArg(in, 0), &token);
      out.Set(0, ComValue::Int(token));
      out.Set(1, ComValue::Int(rc));
      return S_OK;
    }
    case kDispVhServerDelete:
      out.Set(0, ComValue::Int(hosts.DeleteHost(NumberArg(in, 0))));
      return S_OK;
    case kDispVhMailboxDelete:
      out.Set(0, ComValue::Int(hosts.DeleteMailbox(NumberArg(in, 0), TextArg(in, 1))));
      return S_OK;
    case kDispVhServerSetForward: {
      EMailAddr address(NameArg(in, 1), NameArg(in, 2));
      out.Set(0, ComValue::Int(hosts.SetHostForward(NumberArg(in, 0), address)));
      return S_OK;
    }
    case kDispVhMailboxSetForward: {
      EMailAddr address(NameArg(in, 2), NameArg(in, 3));
      out.Set(0, ComValue::Int(hosts.SetMailboxForward(NumberArg(in, 0), TextArg(in, 1), address)));
      return S_OK;
    }
    case kDispVhMailboxGetForward: {
      EMailAddr address;
      int rc = hosts.GetMailboxForward(NumberArg(in, 0), TextArg(in, 1), address);
      // No address: the texts are written empty rather than left unwritten.
      bool found = !address.IsEmpty();
      out.Set(0, ComValue::Str(found && address.LocalPart() ? address.LocalPart() : ""));
      out.Set(1, ComValue::Str(found && address.Host() ? address.Host() : ""));
      out.Set(2, ComValue::Int(rc));
      return S_OK;
    }
  }
  return DISP_E_MEMBERNOTFOUND;
}

void FlushQueue(VirtualAgent& agent) { agent.Sender().FlushNow(); }

// Adds or removes a list member as the console's user would, not by mail: 0 done, 1 no such list,
// refused or failed.
int32_t MailingListMember(VirtualAgent& site, bool add, const char* list, const EMailAddr& member) {
  MailingListManager& lists = site.MailingLists();
  const int rc = add ? lists.Subscribe(list, member, false) : lists.Unsubscribe(list, member, false);
  return rc == 0 ? 0 : 1;
}

// Members that answer without the server object.
bool NeedsNoSite(int32_t dispId) {
  return dispId == kDispVersion || dispId == kDispProcessID || dispId == kDispRunService ||
         dispId == kDispVhServerGetForward || dispId == kDispMbAdd;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CServerSite

CServerSite::CServerSite() : EngineComObject(OstrelCom::IID_IServerSite) {}

HRESULT CServerSite::Invoke(std::string_view, int32_t dispId, const ComArgs& in, ComOuts& out) {
  if (dispId < 1 || dispId > kServerSiteMemberCount) return DISP_E_MEMBERNOTFOUND;
  MemberShape shape = ShapeOf(dispId);
  if (HRESULT hr = CheckArgs(in, shape.args, shape.required); Failed(hr)) return hr;
  // A member writes its results only through out arguments that were passed.
  if (!HaveOuts(out, shape.outs)) return E_POINTER;

  SmartRef<VirtualAgent> site;
  if (!NeedsNoSite(dispId)) {
    site = SiteAgent();
    if (!site) return E_POINTER;
  }

  switch (dispId) {
    case kDispVersion:
      out.Set(0, ComValue::Int(static_cast<int32_t>(kEngineVersion)));
      return S_OK;

    case kDispProcessID:
      out.Set(0, ComValue::Int(static_cast<int32_t>(::getpid())));
      return S_OK;

    case kDispRunService:
      // A positive result: the site runs without the listeners of that mask.
      out.Set(0, ComValue::Int(std::max(RunSite(TextArg(in, 0)), -1)));
      return S_OK;

    case kDispStopService:
      // The same stop as on SIGTERM or SIGINT: every pause ends at once, then the site stops.
      WakeAllPauses();
      StopSiteServer();
      out.Set(0, ComValue::Int(0));
      return S_OK;

    case kDispVhServerAdd:
    case kDispVhServerLookupToken:
    case kDispVhServerDelete:
    case kDispVhMailboxDelete:
    case kDispVhServerSetForward:
    case kDispVhMailboxSetForward:
    case kDispVhMailboxGetForward:
      return VirtualHostMember(*site, dispId, in, out);

    case kDispVhMailboxAdd:
      // Adds nothing: a virtual mailbox is added through the administration link.
      out.Set(0, ComValue::Int(-1));
      return S_OK;

    case kDispVhServerGetForward:
      // Reads nothing: the host's forward is read through the administration link.
      out.Set(0, ComValue::Str(""));
      out.Set(1, ComValue::Str(""));
      out.Set(2, ComValue::Int(-1));
      return S_OK;

    case kDispMbAdd:
      // Adds nothing: mailboxes are added through the administration link.
      out.Set(0, ComValue::Int(-1));
      return S_OK;

    case kDispFlushQueuedJobs:
      FlushQueue(*site);
      return S_OK;

    case kDispMailboxPasswordChange: {
      SystemPause(kMailboxMemberPauseMs);
      int32_t result = CheckMailboxPassword(*site, TextArg(in, 0), TextArg(in, 1));
      if (result == 0 && site->PostOffice().ChangePassword(TextArg(in, 0), TextArg(in, 2)) != 0)
        result = 2;
      out.Set(0, ULongResult(result));
      return S_OK;
    }

    case kDispMailboxForwardChange: {
      SystemPause(kMailboxMemberPauseMs);
      int mode = static_cast<int>(in[2].number);
      EMailAddr address(NameArg(in, 3), NameArg(in, 4));
      if (mode != 1 && mode != 2) {
        mode = 0;
        address.Clear();
      }
      int32_t result = CheckMailboxPassword(*site, TextArg(in, 0), TextArg(in, 1));
      if (result == 0 && site->PostOffice().SetForwarding(TextArg(in, 0), mode, address) != 0)
        result = 2;
      out.Set(0, ULongResult(result));
      return S_OK;
    }

    case kDispMailboxForwardGet: {
      out.Set(0, ComValue::UInt(0));
      out.Set(1, ComValue::Str(""));
      out.Set(2, ComValue::Str(""));
      out.Set(3, ComValue::UInt(0));
      int32_t result = CheckMailboxPassword(*site, TextArg(in, 0), TextArg(in, 1));
      if (result != 0) {
        out.Set(3, ULongResult(result));
        return S_OK;
      }
      std::string fwdUser, fwdHost;
      int32_t flags = 0;
      if (site->Accounts().GetForwarding(TextArg(in, 0), fwdUser, fwdHost, &flags) != 0) {
        out.Set(3, ULongResult(2));
        return S_OK;
      }
      if ((flags & (kUserForward | kUserForwardKeep)) != 0) {
        out.Set(0, ComValue::UInt((flags & kUserForwardKeep) ? 2 : 1));
        out.Set(1, ComValue::Str(fwdUser));
        out.Set(2, ComValue::Str(fwdHost));
      }
      return S_OK;
    }

    case kDispMailboxLogin: {
      SystemPause(kMailboxMemberPauseMs);
      int32_t userId = 0;
      int rc = site->PostOffice().ResolveUser(TextArg(in, 0), &userId, nullptr);
      int32_t result = rc < 0 ? -1 : (rc > 0 ? 1 : 0);
      if (result == 0) result = CheckMailboxPassword(*site, TextArg(in, 0), TextArg(in, 1));
      if (result == 0) {
        uint32_t cookie = 0;
        if (POP3_Session* holder = site->POP3Logins().Lock(userId, &cookie)) {
          holder->Release();  // another holder keeps the mailbox
          result = 2;
        } else {
          out.Set(0, ComValue::UInt(cookie));
        }
      }
      out.Set(1, ULongResult(result));
      return S_OK;
    }

    case kDispMailboxLogout: {
      SystemPause(kMailboxMemberPauseMs);
      int32_t userId = 0;
      int rc = site->PostOffice().ResolveUser(TextArg(in, 0), &userId, nullptr);
      int32_t result = rc < 0 ? -1 : (rc > 0 ? 1 : 0);
      if (result == 0 && !site->POP3Logins().Unlock(userId, in[1].number)) result = 2;
      out.Set(0, ULongResult(result));
      return S_OK;
    }

    case kDispMailingListAddMember:
    case kDispMailingListRemoveMember: {
      EMailAddr address(NameArg(in, 1), NameArg(in, 2));
      int32_t result = 0;
      if (!address.IsEmpty())
        result = MailingListMember(*site, dispId == kDispMailingListAddMember, TextArg(in, 0), address);
      out.Set(0, ULongResult(result));
      return S_OK;
    }

    case kDispSyncWindowsMailboxes:
      SystemPause(kMailboxMemberPauseMs);
      // The one word it takes lets a pass held for its many deletions run; any other word asks nothing.
      if (!in.empty() && !in[0].text.empty()) {
        if (strcasecmp(in[0].text.c_str(), kConfirmDeletionsWord) != 0) return E_INVALIDARG;
        site->AccountSync().ConfirmDeletions();
      }
      site->Scheduler().TriggerAccountSync();
      return S_OK;

    case kDispLaunchDialing:
      site->Dialup().StartSessionNow();
      return S_OK;
  }
  return DISP_E_MEMBERNOTFOUND;
}

// ---------------------------------------------------------------------------------------------
// CObjectBag

CObjectBag::CObjectBag() : EngineComObject(OstrelCom::IID_IObjectBag) {}

HRESULT CObjectBag::Invoke(std::string_view, int32_t dispId, const ComArgs& in, ComOuts& out) {
  switch (dispId) {
    case 1:  // NumOfItems
      if (HRESULT hr = CheckArgs(in, {}, 0); Failed(hr)) return hr;
      if (!HaveOuts(out, 1)) return E_POINTER;
      out.Set(0, ComValue::Int(0));
      return S_OK;
    case 2:  // Object(index): the bag holds nothing, so no index is valid
      if (HRESULT hr = CheckArgs(in, {Arg::Number}, 1); Failed(hr)) return hr;
      return E_POINTER;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

// ---------------------------------------------------------------------------------------------
// CMailboxInfo

CMailboxInfo::CMailboxInfo() : EngineComObject(OstrelCom::IID_IMailboxInfo) {}

HRESULT CMailboxInfo::Invoke(std::string_view, int32_t dispId, const ComArgs& in, ComOuts& out) {
  // Name, IsSysAccount, Password, Fullname, Forwarding, FwdMailbox, MailboxSize, Expiry, Flags,
  // FwdHostname: texts are 1, 3, 4, 6 and 10.
  if (dispId < 1 || dispId > 10) return DISP_E_MEMBERNOTFOUND;
  bool text = dispId == 1 || dispId == 3 || dispId == 4 || dispId == 6 || dispId == 10;
  if (in.size() == 1 && out.Count() == 0) {  // put
    return CheckArgs(in, {text ? Arg::Text : Arg::Number}, 1);
  }
  if (HRESULT hr = CheckArgs(in, {}, 0); Failed(hr)) return hr;  // get
  if (!HaveOuts(out, 1)) return E_POINTER;
  out.Set(0, text ? ComValue::Str("") : ComValue::Int(0));
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// CSendMail

CSendMail::CSendMail() : EngineComObject(OstrelCom::IID_ISendMail) {}

HRESULT CSendMail::Invoke(std::string_view, int32_t, const ComArgs&, ComOuts&) {
  return DISP_E_MEMBERNOTFOUND;
}

std::vector<ComClassEntry> OstrelComClasses() {
  return {
      {OstrelCom::CLSID_ServerSite, true, [] { return static_cast<ComObject*>(new CServerSite); }},
      {OstrelCom::CLSID_ObjectBag, true, [] { return static_cast<ComObject*>(new CObjectBag); }},
      {OstrelCom::CLSID_MailboxInfo, true, [] { return static_cast<ComObject*>(new CMailboxInfo); }},
      {OstrelCom::CLSID_SendMail, true, [] { return static_cast<ComObject*>(new CSendMail); }},
  };
}
