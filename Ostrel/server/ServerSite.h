// ServerSite: the engine's four served classes. CServerSite is IServerSite, through which the
// loader (and any automation client) starts, stops and drives the site of this process; CObjectBag,
// CMailboxInfo and CSendMail are the three small classes registered beside it. Members run on the
// calling RPC thread and reach the site through its server object (E_POINTER before RunService,
// except for the members that do not need it).
#pragma once

#include <string_view>
#include <vector>

#include "platform/com/ComServer.h"

// A served object answering for one interface.
class EngineComObject : public ComObject {
 public:
  explicit EngineComObject(const char* iid) : iid_(iid) {}
  bool Supports(std::string_view iid) const override { return SameGuid(iid, iid_); }

 private:
  const char* iid_;
};

class CServerSite : public EngineComObject {
 public:
  CServerSite();
  HRESULT Invoke(std::string_view iid, int32_t dispId, const ComArgs& in, ComOuts& out) override;
};

// A bag of objects; nothing in the system fills it.
class CObjectBag : public EngineComObject {
 public:
  CObjectBag();
  HRESULT Invoke(std::string_view iid, int32_t dispId, const ComArgs& in, ComOuts& out) override;
};

// Ten properties that hold nothing: puts are accepted, gets answer zero or the empty text.
class CMailboxInfo : public EngineComObject {
 public:
  CMailboxInfo();
  HRESULT Invoke(std::string_view iid, int32_t dispId, const ComArgs& in, ComOuts& out) override;
};

// No members.
class CSendMail : public EngineComObject {
 public:
  CSendMail();
  HRESULT Invoke(std::string_view iid, int32_t dispId, const ComArgs& in, ComOuts& out) override;
};

// The class table the engine serves: the four classes, single use.
std::vector<ComClassEntry> OstrelComClasses();

// The pause before the password-checking members act (ms).
constexpr uint32_t kMailboxMemberPauseMs = 789;
