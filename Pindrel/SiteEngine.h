// SiteEngine: the loader's hold on one running engine process (one site): the members of the
// engine's object that the loader calls, whether the engine is still there, and a relay for any
// other member (the automation interface hands a running site's object out through it).
// EngineFactory makes one; the real one creates "Quorvex.ServerSite" through the object RPC, tests
// give their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/com/ComTypes.h"

namespace pindrel {

// How an engine process ended: its exit status, or the signal that ended it.
struct EngineEnd {
  enum class Kind { Unknown, Exited, Signalled };
  Kind kind = Kind::Unknown;
  int number = 0;  // the exit status or the signal
  bool coreDumped = false;
};

// The end as words: "exited with status 3", "was killed by signal 9 (Killed)", ...
std::string EngineEndText(const EngineEnd& end);

class SiteEngine {
 public:
  virtual ~SiteEngine() = default;
  virtual HRESULT Version(int32_t* version) = 0;
  virtual HRESULT RunService(const std::string& siteName, int32_t* retcode) = 0;
  virtual HRESULT StopService(int32_t* retcode) = 0;
  // Any member of the engine's object by dispatch id.
  virtual HRESULT Invoke(int32_t dispId, const ComArgs& in, ComOuts& out) = 0;
  // false once the engine process has gone.
  virtual bool Alive() = 0;
  virtual pid_t ProcessId() = 0;
  // Once the engine has gone: waits up to waitMs for its process to end (its link closes a moment
  // before), then reads how it ended without reaping it, which stays with the engine's holder.
  virtual EngineEnd WaitForEnd(int /*waitMs*/) { return {}; }
};

// Makes an engine. onGone runs (on some other thread, without blocking) when the engine goes
// away. S_OK with *engine set, or the creation's failure.
using EngineFactory =
    std::function<HRESULT(std::shared_ptr<SiteEngine>* engine, std::function<void()> onGone)>;

// The engine registered as "Quorvex.ServerSite" in the registry store's HKEY_CLASSES_ROOT.
EngineFactory ComEngineFactory();

}  // namespace pindrel
