// ComClient: the client side of our local object RPC. ComProxy creates an object by ProgID (the
// class and its LocalServer32 program are looked up in HKEY_CLASSES_ROOT), which starts a fresh
// server process with one end of a socket pair on kComLinkFd, calls the object's members by
// dispatch id with typed arguments, and releases it. One proxy serves one object; several threads
// may call through it at once (each call waits for its own reply).
#pragma once

#include <sys/types.h>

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

  bool IsCreated() const { return link_ != nullptr; }
  // The server process, 0 when none.
  pid_t ServerProcessId() const;

 private:
  std::unique_ptr<ComClientLink> link_;
  uint32_t handle_ = 0;
  std::string iid_;
};
