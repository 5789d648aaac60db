// ComClient: the client side of our local object RPC. ComProxy creates an object by ProgID (the
// class and its LocalServer32 program are looked up in HKEY_CLASSES_ROOT), which starts a fresh
// server process with one end of a socket pair on kComLinkFd, or on a running server's local
// socket (Connect), calls the object's members by dispatch id with typed arguments, and releases
// it. One proxy serves one object; several threads may call through it at once (each call waits
// for its own reply). An object that a member hands out (a ComType::Object value) is reached by a
// second proxy attached to the same link.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/com/ComTypes.h"

class ComClientLink;

class ComProxy {
 public:
  ComProxy();
  ~ComProxy();  // releases the object
  ComProxy(const ComProxy&) = delete;
  ComProxy& operator=(const ComProxy&) = delete;

  // Creates the object registered under progId for interface iid. S_OK; CO_E_CLASSSTRING when the
  // ProgID or its class is not registered; CO_E_SERVER_EXEC_FAILURE when the server program could
  // not be started or ended before it answered; else the server's answer (E_NOINTERFACE ...).
  HRESULT Create(const std::string& progId, const std::string& iid);
  // The same with the class and its server program given directly.
  HRESULT CreateFromServer(const std::string& serverPath, const std::string& clsid,
                           const std::string& iid);
  // Creates the object on the server listening on the local socket at socketPath.
  // CO_E_SERVER_EXEC_FAILURE when nothing listens there or the server closes the link.
  HRESULT Connect(const std::string& socketPath, const std::string& clsid, const std::string& iid);
  // Takes over an object that a call through owner handed out (the handle of a ComType::Object
  // out value), for interface iid, on owner's link. The object is released with this proxy.
  HRESULT Attach(const ComProxy& owner, uint32_t handle, const std::string& iid);

  // Calls member dispId with the in arguments; out holds as many slots as the caller passes (its
  // written slots are filled from the reply, the others stay empty). The member's HRESULT, or
  // RPC_E_DISCONNECTED when the server has gone, E_INVALIDARG for an argument that cannot travel,
  // CO_E_OBJNOTCONNECTED before Create.
  HRESULT Invoke(int32_t dispId, const ComArgs& in, ComOuts& out);
  HRESULT Invoke(int32_t dispId, const ComArgs& in = {}) {
    ComOuts none;
    return Invoke(dispId, in, none);
  }

  // Releases the object and lets go of its server (which ends after its idle time). Harmless
  // when nothing was created. Not to be called while other threads call through the proxy.
  void Release();

  // How long a call (and the creation on a Connect) waits for its reply, and a Connect for a place in
  // the queue of a server that accepts no connection: 0 for ever (the default);
  // past it the call answers RPC_E_TIMEOUT and the link is given up (every later call fails).
  // Applies to the link this proxy makes or uses, so also to the proxies attached to it.
  void SetCallTimeout(uint32_t ms);
  // After a failed Connect: the system's reason (errno) the socket could not be reached, else 0.
  int ConnectErrno() const { return connectErrno_; }

  bool IsCreated() const { return link_ != nullptr; }
  // Whether the link to the server is up (false once the server has gone or closed the link).
  bool IsLinkUp() const;
  // The server process, 0 when none (or not started by this proxy).
  pid_t ServerProcessId() const;
  // Runs once, on the link's reader thread, when the link of a later Create goes down (the server
  // ended, or the link was released). It must not block or call through the proxy.
  void SetOnLinkDown(std::function<void()> onDown) { onDown_ = std::move(onDown); }

 private:
  HRESULT CreateOnLink(std::shared_ptr<ComClientLink> link, const std::string& clsid,
                       const std::string& iid);

  std::shared_ptr<ComClientLink> link_;
  std::function<void()> onDown_;
  uint32_t handle_ = 0;
  std::string iid_;
  uint32_t callTimeoutMs_ = 0;
  int connectErrno_ = 0;
};
