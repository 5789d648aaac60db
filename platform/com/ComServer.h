// ComServer: the serving side of our local object RPC. A local server program runs RunComServer on
// the link descriptor its client handed it (kComLinkFd). The server creates objects of its class
// table on request, runs every call on a thread of its own (so a long call does not hold up the
// others), answers with the call's HRESULT and the out arguments the member wrote, and releases
// every object when the link ends. The module's lock count (one lock per live object, per call in
// progress and for the open link) feeds the shutdown monitor, which ends the server once the count
// has stayed at zero for the idle time. SIGTERM or SIGINT ends it at once, cleanly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Locks.h"
#include "SmartPointer.h"
#include "platform/com/ComTypes.h"

// The descriptor on which a local server finds its link to the client.
constexpr int kComLinkFd = 3;
// The time the module must stay unlocked before the server ends.
constexpr uint32_t kComIdleMs = 5000;

// An object served to clients. Calls arrive on threads of their own, several at once.
class ComObject : public SmartPointer {
 public:
  // Whether the object answers for the interface (every object answers for IID_IUnknown).
  virtual bool Supports(std::string_view iid) const = 0;
  // Runs member dispId of interface iid with the in arguments; writes out arguments into out
  // (only the slots the client passed exist). DISP_E_MEMBERNOTFOUND for an unknown member.
  virtual HRESULT Invoke(std::string_view iid, int32_t dispId, const ComArgs& in, ComOuts& out) = 0;
};

// One creatable class of a server.
struct ComClassEntry {
  std::string clsid;
  bool singleUse = true;                // one object per server process
  std::function<ComObject*()> create;   // a new object holding one reference, or null
};

// The module: its lock count and the shutdown monitor that watches it.
class ComModule {
 public:
  // Waits for the event for ms milliseconds (QV_INFINITE: without limit); true when it came.
  using WaitFn = std::function<bool(AutoEvent& event, uint32_t ms)>;

  explicit ComModule(uint32_t idleMs = kComIdleMs);
  ~ComModule();
  ComModule(const ComModule&) = delete;
  ComModule& operator=(const ComModule&) = delete;

  int32_t Lock();
  // The unlock that brings the count to zero sets the activity flag and wakes the monitor.
  int32_t Unlock();
  int32_t LockCount() const { return count_.load(); }

  // Starts the monitor thread. quit runs once, on that thread, when the count has fallen to zero
  // and then neither risen nor fallen to zero again for the idle time. wait replaces the real
  // waits (a test seam).
  void StartMonitor(std::function<void()> quit, WaitFn wait = {});
  // Ends the monitor thread (without calling quit) and joins it.
  void StopMonitor();

 private:
  void Monitor();

  const uint32_t idleMs_;
  std::atomic<int32_t> count_{0};
  std::atomic<bool> activity_{false};
  std::atomic<bool> stop_{false};
  AutoEvent event_;
  std::function<void()> quit_;
  WaitFn wait_;
  std::thread thread_;
};

struct ComServerOptions {
  uint32_t idleMs = kComIdleMs;
  ComModule::WaitFn wait;             // the monitor's waits (tests)
  // Runs on SIGTERM or SIGINT before the link closes and the calls in progress are joined: it
  // must make running calls return. Without one, every SystemPause is woken.
  std::function<void()> onTerminate;
};

// Serves the class table on the link until the monitor ends the server or a terminating signal
// comes. Blocks SIGTERM and SIGINT in the calling thread (and so in every thread it starts) and
// restores the mask on return. Returns the exit code: 0.
int RunComServer(int linkFd, const std::vector<ComClassEntry>& classes,
                 const ComServerOptions& options = {});
