// ServerSiteProxy: typed calls of IServerSite over the object RPC.
#include "platform/com/ServerSiteProxy.h"

#include <initializer_list>
#include <variant>
#include <vector>

#include "platform/com/EngineComIdentity.h"

namespace {

// One out argument of the caller: where to put the value, null for a null out pointer.
using OutRef = std::variant<int32_t*, uint32_t*, std::string*>;

// Visits whichever pointer type the variant holds and tests it for null.
bool IsNull(const OutRef& out) {
  return std::visit([](auto* p) { return p == nullptr; }, out);
}

// A value whose type does not suit the target leaves the caller's variable as it was. An int32_t
// target takes Int32 or UInt32 values through AsInt, and a uint32_t target takes their raw number.
// A string target takes the text of a Text or Empty value.
void Store(const OutRef& out, const ComValue& value) {
  if (auto* p = std::get_if<int32_t*>(&out)) {
    if (value.type == ComType::Int32 || value.type == ComType::UInt32) **p = value.AsInt();
  } else if (auto* p = std::get_if<uint32_t*>(&out)) {
    if (value.type == ComType::Int32 || value.type == ComType::UInt32) **p = value.number;
  } else if (auto* p = std::get_if<std::string*>(&out)) {
    if (value.type == ComType::Text || value.type == ComType::Empty) **p = value.text;
  }
}

// Calls the member. The slots passed end at the first null out pointer: the wire carries a count
// of slots, and a member that needs a missing one answers E_POINTER.
HRESULT Call(ComProxy& proxy, ServerSiteDispId id, const ComArgs& in,
             std::initializer_list<OutRef> outs = {}) {
  // Copied into a vector so the slots can be indexed; refs[i] answers to wire slot i.
  std::vector<OutRef> refs(outs);
  // Only the leading non-null pointers are sent. For VhServerGetForward(token, &user, nullptr,
  // &ret), passed is 1, so only fwdUser's slot travels and ret is never written.
  size_t passed = 0;
  while (passed < refs.size() && !IsNull(refs[passed])) ++passed;
  ComOuts slots(passed);
  // The HRESULT is returned unchanged. Values written into slots are stored even when the HRESULT
  // reports failure.
  HRESULT hr = proxy.Invoke(id, in, slots);
  for (size_t i = 0; i < passed; ++i)
    if (slots.Written(i)) Store(refs[i], *slots[i]);
  return hr;
}

// Shorthands for the three kinds of in argument the members take: a text, a signed 32-bit number
// and an unsigned 32-bit number.
ComValue Text(const std::string& s) { return ComValue::Str(s); }
ComValue Long(int32_t v) { return ComValue::Int(v); }
ComValue ULong(uint32_t v) { return ComValue::UInt(v); }

}  // namespace

HRESULT ServerSiteProxy::Create() {
  // Names the object by its ProgID, while CreateFromProgram below names it by CLSID together with
  // the engine's program path.
  return proxy_.Create(OstrelCom::kServerSiteProgId, OstrelCom::IID_IServerSite);
}

HRESULT ServerSiteProxy::CreateFromProgram(const std::string& enginePath) {
  return proxy_.CreateFromServer(enginePath, OstrelCom::CLSID_ServerSite, OstrelCom::IID_IServerSite);
}

HRESULT ServerSiteProxy::Version(int32_t* version) {
  // Each method below passes its in arguments in declaration order and its out pointers in the
  // order the member writes them. A null version here sends no slot.
  return Call(proxy_, kDispVersion, {}, {version});
}

HRESULT ServerSiteProxy::ProcessID(int32_t* pid) { return Call(proxy_, kDispProcessID, {}, {pid}); }

HRESULT ServerSiteProxy::RunService(const std::string& serverName, int32_t* retcode) {
  // retcode receives the member's result; leaving it null sends the call with no out slot.
  return Call(proxy_, kDispRunService, {Text(serverName)}, {retcode});
}

HRESULT ServerSiteProxy::StopService(int32_t* retcode) {
  return Call(proxy_, kDispStopService, {}, {retcode});
}

HRESULT ServerSiteProxy::VhServerAdd(const std::string& domainName, int32_t* hostToken,
                                     int32_t* retVal) {
  // hostToken comes first among the outs, so a null hostToken also keeps retVal from being sent.
  return Call(proxy_, kDispVhServerAdd, {Text(domainName)}, {hostToken, retVal});
}

HRESULT ServerSiteProxy::VhMailboxAdd(int32_t hostToken, const std::string& userName,
                                      const std::string& fwdUser, const std::string& fwdHost,
                                      int32_t* retVal) {
  // hostToken goes out as a signed Int32, ahead of the three texts.
  return Call(proxy_, kDispVhMailboxAdd, {Long(hostToken), Text(userName), Text(fwdUser), Text(fwdHost)},
              {retVal});
}

HRESULT ServerSiteProxy::VhServerLookupToken(const std::string& hostName, int32_t* token,
                                             int32_t* retVal) {
  // As with VhServerAdd, a null token pointer sends no slots at all.
  return Call(proxy_, kDispVhServerLookupToken, {Text(hostName)}, {token, retVal});
}

HRESULT ServerSiteProxy::VhServerDelete(int32_t token, int32_t* retVal) {
  return Call(proxy_, kDispVhServerDelete, {Long(token)}, {retVal});
}

HRESULT ServerSiteProxy::VhMailboxDelete(int32_t token, const std::string& mailBoxName,
                                         int32_t* retVal) {
  return Call(proxy_, kDispVhMailboxDelete, {Long(token), Text(mailBoxName)}, {retVal});
}

HRESULT ServerSiteProxy::VhServerSetForward(int32_t token, const std::string& fwdUser,
                                            const std::string& fwdHost, int32_t* retVal) {
  return Call(proxy_, kDispVhServerSetForward, {Long(token), Text(fwdUser), Text(fwdHost)}, {retVal});
}

HRESULT ServerSiteProxy::VhMailboxSetForward(int32_t token, const std::string& mailbox,
                                             const std::string& fwdUser, const std::string& fwdHost,
                                             int32_t* retVal) {
  return Call(proxy_, kDispVhMailboxSetForward, {Long(token), Text(mailbox), Text(fwdUser), Text(fwdHost)},
              {retVal});
}

HRESULT ServerSiteProxy::VhServerGetForward(int32_t token, std::string* fwdUser, std::string* fwdHost,
                                            int32_t* retVal) {
  // Three outs in wire order: the two texts, then retVal. A string target is filled only from a
  // Text or Empty value.
  return Call(proxy_, kDispVhServerGetForward, {Long(token)}, {fwdUser, fwdHost, retVal});
}

HRESULT ServerSiteProxy::VhMailboxGetForward(int32_t token, const std::string& mailbox,
                                             std::string* fwdUser, std::string* fwdHost,
                                             int32_t* retVal) {
  return Call(proxy_, kDispVhMailboxGetForward, {Long(token), Text(mailbox)}, {fwdUser, fwdHost, retVal});
}

HRESULT ServerSiteProxy::MbAdd(int32_t* retVal) {
  // Sends one argument with no value, at the position the member table marks 'o'.
  return Call(proxy_, kDispMbAdd, {ComValue{}}, {retVal});
}

// No in arguments and no outs: Call's default empty list sends zero slots.
HRESULT ServerSiteProxy::FlushQueuedJobs() { return Call(proxy_, kDispFlushQueuedJobs, {}); }

HRESULT ServerSiteProxy::MailboxPasswordChange(const std::string& mailBoxName,
                                               const std::string& passwordOld,
                                               const std::string& passwordNew, uint32_t* result) {
  return Call(proxy_, kDispMailboxPasswordChange,
              {Text(mailBoxName), Text(passwordOld), Text(passwordNew)}, {result});
}

HRESULT ServerSiteProxy::MailboxForwardChange(const std::string& mailBoxName,
                                              const std::string& password, uint32_t forwardType,
                                              const std::string& forwardMailbox,
                                              const std::string& forwardDomain, uint32_t* result) {
  // forwardType travels as UInt32 through ULong, third among the five in arguments.
  return Call(proxy_, kDispMailboxForwardChange,
              {Text(mailBoxName), Text(password), ULong(forwardType), Text(forwardMailbox),
               Text(forwardDomain)},
              {result});
}

HRESULT ServerSiteProxy::MailboxForwardGet(const std::string& mailBoxName, const std::string& password,
                                           uint32_t* forwardType, std::string* forwardMailbox,
                                           std::string* forwardDomain, uint32_t* result) {
  // Four outs: forwardType as unsigned, the two texts, then the result. A null forwardType sends
  // none of them.
  return Call(proxy_, kDispMailboxForwardGet, {Text(mailBoxName), Text(password)},
              {forwardType, forwardMailbox, forwardDomain, result});
}

HRESULT ServerSiteProxy::MailboxLogin(const std::string& mailBoxName, const std::string& password,
                                      uint32_t* cookie, uint32_t* result) {
  // cookie comes before result, so a null cookie means no slots are sent and result stays as it
  // was.
  return Call(proxy_, kDispMailboxLogin, {Text(mailBoxName), Text(password)}, {cookie, result});
}

HRESULT ServerSiteProxy::MailboxLogout(const std::string& mailBoxName, uint32_t cookie,
                                       uint32_t* result) {
  // cookie is sent unsigned, after the mailbox name.
  return Call(proxy_, kDispMailboxLogout, {Text(mailBoxName), ULong(cookie)}, {result});
}

HRESULT ServerSiteProxy::MailingListAddMember(const std::string& listName,
                                              const std::string& mailBoxName,
                                              const std::string& mailboxDomain, uint32_t* result) {
  // The list, mailbox and domain go as three texts, and result receives the member's code.
  return Call(proxy_, kDispMailingListAddMember, {Text(listName), Text(mailBoxName), Text(mailboxDomain)},
              {result});
}

HRESULT ServerSiteProxy::MailingListRemoveMember(const std::string& listName,
                                                 const std::string& mailBoxName,
                                                 const std::string& mailboxDomain, uint32_t* result) {
  // Same argument layout as MailingListAddMember, under its own dispatch id.
  return Call(proxy_, kDispMailingListRemoveMember,
              {Text(listName), Text(mailBoxName), Text(mailboxDomain)}, {result});
}

// This member and LaunchDialing take no arguments and give no outs, so only the HRESULT comes
// back.
HRESULT ServerSiteProxy::SyncWindowsMailboxes() { return Call(proxy_, kDispSyncWindowsMailboxes, {}); }

HRESULT ServerSiteProxy::LaunchDialing() { return Call(proxy_, kDispLaunchDialing, {}); }
