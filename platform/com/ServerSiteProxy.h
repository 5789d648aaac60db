// ServerSiteProxy: the client of one engine's "Quorvex.ServerSite" object, with one typed call per
// member of IServerSite. The loader, the tests and the qsite tool drive engines through it. Creating
// the object starts a fresh engine process; releasing it (or destroying the proxy) lets that
// process end after its idle time.
//
// Every call returns the member's HRESULT (E_POINTER before RunService for the members that need
// the site, RPC_E_DISCONNECTED when the engine has gone). Out arguments are written only when the
// engine wrote them; a caller that wants "not written" to show presets them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/com/ComClient.h"

// Dispatch ids of IServerSite.
enum ServerSiteDispId : int32_t {
  kDispVersion = 1,
  kDispProcessID,
  kDispRunService,
  kDispStopService,
  kDispVhServerAdd,
  kDispVhMailboxAdd,
  kDispVhServerLookupToken,
  kDispVhServerDelete,
  kDispVhMailboxDelete,
  kDispVhServerSetForward,
  kDispVhMailboxSetForward,
  kDispVhServerGetForward,
  kDispVhMailboxGetForward,
  kDispMbAdd,
  kDispFlushQueuedJobs,
  kDispMailboxPasswordChange,
  kDispMailboxForwardChange,
  kDispMailboxForwardGet,
  kDispMailboxLogin,
  kDispMailboxLogout,
  kDispMailingListAddMember,
  kDispMailingListRemoveMember,
  kDispSyncWindowsMailboxes,
  kDispLaunchDialing,
};
constexpr int32_t kServerSiteMemberCount = 24;

class ServerSiteProxy {
 public:
  ServerSiteProxy() = default;
  ServerSiteProxy(const ServerSiteProxy&) = delete;
  ServerSiteProxy& operator=(const ServerSiteProxy&) = delete;

  // Creates "Quorvex.ServerSite" as registered in HKEY_CLASSES_ROOT (a new engine process).
  HRESULT Create();
  // The same with the engine program named directly (no registration needed).
  HRESULT CreateFromProgram(const std::string& enginePath);
  // Releases the object; the engine ends after its idle time. Not while other threads call.
  void Release() { proxy_.Release(); }
  bool IsCreated() const { return proxy_.IsCreated(); }
  // The engine process, 0 when none.
  pid_t EngineProcessId() const { return proxy_.ServerProcessId(); }
  // Raw access for tests that call members with unusual arguments.
  ComProxy& Raw() { return proxy_; }

  HRESULT Version(int32_t* version);
  HRESULT ProcessID(int32_t* pid);
  HRESULT RunService(const std::string& serverName, int32_t* retcode);
  HRESULT StopService(int32_t* retcode);
  HRESULT VhServerAdd(const std::string& domainName, int32_t* hostToken, int32_t* retVal);
  HRESULT VhMailboxAdd(int32_t hostToken, const std::string& userName, const std::string& fwdUser,
                       const std::string& fwdHost, int32_t* retVal);
  HRESULT VhServerLookupToken(const std::string& hostName, int32_t* token, int32_t* retVal);
  HRESULT VhServerDelete(int32_t token, int32_t* retVal);
  HRESULT VhMailboxDelete(int32_t token, const std::string& mailBoxName, int32_t* retVal);
  HRESULT VhServerSetForward(int32_t token, const std::string& fwdUser, const std::string& fwdHost,
                             int32_t* retVal);
  HRESULT VhMailboxSetForward(int32_t token, const std::string& mailbox, const std::string& fwdUser,
                              const std::string& fwdHost, int32_t* retVal);
  HRESULT VhServerGetForward(int32_t token, std::string* fwdUser, std::string* fwdHost,
                             int32_t* retVal);
  HRESULT VhMailboxGetForward(int32_t token, const std::string& mailbox, std::string* fwdUser,
                              std::string* fwdHost, int32_t* retVal);
  // The mailbox description travels as no object (the engine ignores it).
  HRESULT MbAdd(int32_t* retVal);
  HRESULT FlushQueuedJobs();
  HRESULT MailboxPasswordChange(const std::string& mailBoxName, const std::string& passwordOld,
                                const std::string& passwordNew, uint32_t* result);
  HRESULT MailboxForwardChange(const std::string& mailBoxName, const std::string& password,
                               uint32_t forwardType, const std::string& forwardMailbox,
                               const std::string& forwardDomain, uint32_t* result);
  HRESULT MailboxForwardGet(const std::string& mailBoxName, const std::string& password,
                            uint32_t* forwardType, std::string* forwardMailbox,
                            std::string* forwardDomain, uint32_t* result);
  // cookie or result null: the engine sees a null out pointer (E_POINTER).
  HRESULT MailboxLogin(const std::string& mailBoxName, const std::string& password,
                       uint32_t* cookie, uint32_t* result);
  HRESULT MailboxLogout(const std::string& mailBoxName, uint32_t cookie, uint32_t* result);
  HRESULT MailingListAddMember(const std::string& listName, const std::string& mailBoxName,
                               const std::string& mailboxDomain, uint32_t* result);
  HRESULT MailingListRemoveMember(const std::string& listName, const std::string& mailBoxName,
                                  const std::string& mailboxDomain, uint32_t* result);
  HRESULT SyncWindowsMailboxes();
  HRESULT LaunchDialing();

 private:
  ComProxy proxy_;
};
